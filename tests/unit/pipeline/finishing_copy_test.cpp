#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pipeline/finishing_copy.h"

namespace kelvra {
namespace {

using Args = std::vector<std::string>;

bool has(const Args& args, const Args& part) {
    return std::search(args.begin(), args.end(), part.begin(), part.end()) != args.end();
}

// Every stream copied unchanged into an ordinary file beside the recording, and an FFmpeg that
// fails when the file cannot be written whole (5.1 exits 0 on a failed index without -xerror).
// What the copy does on the disk is tested with real FFmpeg in tests/integration/test_faults.py.
TEST(FinishingCopy, AStreamCopyWithItsIndexInFrontThatFailsOnAnyError) {
    const Args args = finishingArguments("/r/x.mp4", "/r/x.mp4.part");
    EXPECT_TRUE(has(args, {"-i", "/r/x.mp4"}));
    EXPECT_TRUE(has(args, {"-map", "0", "-c", "copy"}));
    EXPECT_TRUE(has(args, {"-movflags", "+faststart"}));
    EXPECT_TRUE(has(args, {"-xerror"}));
    EXPECT_EQ(args.back(), "/r/x.mp4.part");
}

}  // namespace
}  // namespace kelvra
