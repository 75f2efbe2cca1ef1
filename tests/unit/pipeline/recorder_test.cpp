#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/recorder.h"

namespace kelvra {
namespace {

using Args = std::vector<std::string>;

TEST(Recorder, ArgumentsAndNames) {
    Args expected = {"-y",
                     "-hide_banner",
                     "-loglevel",
                     "error",
                     "-nostdin",
                     "-f",
                     "image2pipe",
                     "-vcodec",
                     "mjpeg",
                     "-r",
                     "25",
                     "-i",
                     "pipe:0",
                     "-c:v",
                     "libx264",
                     "-preset",
                     "veryfast",
                     "-pix_fmt",
                     "yuv420p",
                     "-g",
                     "50",
                     "-movflags",
                     "+frag_keyframe+empty_moov+default_base_moof",
                     "/r/x.mp4"};
    EXPECT_EQ(recorderArguments("/r/x.mp4"), expected);
    Args finishing = {"-hide_banner", "-loglevel", "error", "-nostdin",     "-i",        "/r/x.mp4",
                      "-map",         "0",         "-c",    "copy",         "-movflags", "+faststart",
                      "-f",           "mp4",       "-y",    "/r/x.mp4.part"};
    EXPECT_EQ(finishingArguments("/r/x.mp4", "/r/x.mp4.part"), finishing);
    LocalTime time{2025, 1, 31, 14, 5, 9};
    EXPECT_EQ(recordingName(time, 1), "Kelvra-20250131-140509.mp4");
    EXPECT_EQ(recordingName(time, 2), "Kelvra-20250131-140509-2.mp4");
    EXPECT_EQ(recordingName(time, 12), "Kelvra-20250131-140509-12.mp4");
}

}  // namespace
}  // namespace kelvra
