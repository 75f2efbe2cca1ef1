// Cleaning of Windows paths, as the tool lookup joins them: the volume stays whole.

#include <gtest/gtest.h>

#include "app/tools.h"

namespace kelvra {
namespace {

TEST(CleanFilePath, KeepsWindowsVolumesWhole) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Kelvra\\tools\\ffmpeg.exe", "C:\\Kelvra\\tools\\ffmpeg.exe"},
        {"C:\\Kelvra\\\\tools\\.\\ffmpeg.exe", "C:\\Kelvra\\tools\\ffmpeg.exe"},
        {"C:\\Kelvra\\..\\ffmpeg.exe", "C:\\ffmpeg.exe"},
        {"C:\\..\\..\\ffmpeg.exe", "C:\\ffmpeg.exe"},                    // no climbing above the drive
        {"C:/Kelvra/tools/ffmpeg.exe", "C:\\Kelvra\\tools\\ffmpeg.exe"},  // a root given with '/'
        {"d:Kelvra\\..\\ffmpeg.exe", "d:ffmpeg.exe"},                    // relative to drive D's folder
        {"\\\\server\\share\\Kelvra\\tools\\ffmpeg.exe", "\\\\server\\share\\Kelvra\\tools\\ffmpeg.exe"},
        {"\\\\server\\share\\Kelvra\\..\\..\\ffmpeg.exe", "\\\\server\\share\\ffmpeg.exe"},
        {"//server/share/Kelvra/ffmpeg.exe", "\\\\server\\share\\Kelvra\\ffmpeg.exe"},
        {"\\\\?\\C:\\Kelvra\\..\\ffmpeg.exe", "\\\\?\\C:\\ffmpeg.exe"},
        {"\\Kelvra\\..\\ffmpeg.exe", "\\ffmpeg.exe"},
        {".\\tools\\ffmpeg.exe", "tools\\ffmpeg.exe"},
        {"..\\Kelvra\\ffmpeg.exe", "..\\Kelvra\\ffmpeg.exe"},
    };
    for (auto [input, expected] : cases) EXPECT_EQ(cleanFilePath(input, '\\'), expected) << input;
}

}  // namespace
}  // namespace kelvra
