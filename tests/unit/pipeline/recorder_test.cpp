#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pipeline/recorder.h"

namespace kelvra {
namespace {

using Args = std::vector<std::string>;

bool has(const Args& args, const Args& part) {
    return std::search(args.begin(), args.end(), part.begin(), part.end()) != args.end();
}

// What the recording relies on: pictures from the pipe, H.264 in 4:2:0, a fragmented file (it
// plays whatever ends the recorder), the path last.
TEST(Recorder, RecordsThePipeIntoAFragmentedFile) {
    const Args args = recorderArguments("/r/x.mp4");
    EXPECT_TRUE(has(args, {"-i", "pipe:0"}));
    EXPECT_TRUE(has(args, {"-c:v", "libx264"}));
    EXPECT_TRUE(has(args, {"-pix_fmt", "yuv420p"}));
    EXPECT_TRUE(has(args, {"-movflags", "+frag_keyframe+empty_moov+default_base_moof"}));
    EXPECT_EQ(args.back(), "/r/x.mp4");
}

TEST(Recorder, Names) {
    const LocalTime time{2025, 1, 31, 14, 5, 9};
    struct Case {
        int number;
        const char* name;
    };
    for (const Case& c : {Case{1, "Kelvra-20250131-140509.mp4"}, Case{2, "Kelvra-20250131-140509-2.mp4"},
                          Case{12, "Kelvra-20250131-140509-12.mp4"}})
        EXPECT_EQ(recordingName(time, c.number), c.name);
}

}  // namespace
}  // namespace kelvra
