// Lexical path rules, for both systems: the tool lookup joins and cleans paths with them, the
// router cleans request paths, the Windows layer finds where a path's volume ends.

#include "base/paths.h"

#include <gtest/gtest.h>

namespace kelvra::paths {
namespace {

TEST(CleanPath, ResolvesLexically) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a//b/./c/", "/a/b/c"},
        {"a/../../b", "../b"},
        {"/../x", "/x"},
        {"", "."},
        {"./tools/ffmpeg", "tools/ffmpeg"},
        {"a/..", "."},
        {"//", "/"},
        {"/...", "/..."},
    };
    for (auto [input, expected] : cases) {
        EXPECT_EQ(cleanPath(input, '/'), expected) << input;
        EXPECT_EQ(cleanPath(cleanPath(input, '/'), '/'), expected) << "idempotent for " << input;
    }
}

TEST(CleanPath, KeepsWindowsVolumesWhole) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Kelvra\\tools\\ffmpeg.exe", "C:\\Kelvra\\tools\\ffmpeg.exe"},
        {"C:\\Kelvra\\\\tools\\.\\ffmpeg.exe", "C:\\Kelvra\\tools\\ffmpeg.exe"},
        {"C:\\Kelvra\\..\\ffmpeg.exe", "C:\\ffmpeg.exe"},
        {"C:\\..\\..\\ffmpeg.exe", "C:\\ffmpeg.exe"},                     // no climbing above the drive
        {"C:/Kelvra/tools/ffmpeg.exe", "C:\\Kelvra\\tools\\ffmpeg.exe"},  // a root given with '/'
        {"d:Kelvra\\..\\ffmpeg.exe", "d:ffmpeg.exe"},                     // relative to drive D's folder
        {"\\\\server\\share\\Kelvra\\tools\\ffmpeg.exe", "\\\\server\\share\\Kelvra\\tools\\ffmpeg.exe"},
        {"\\\\server\\share\\Kelvra\\..\\..\\ffmpeg.exe", "\\\\server\\share\\ffmpeg.exe"},
        {"//server/share/Kelvra/ffmpeg.exe", "\\\\server\\share\\Kelvra\\ffmpeg.exe"},
        {"\\\\?\\C:\\Kelvra\\..\\ffmpeg.exe", "\\\\?\\C:\\ffmpeg.exe"},
        {"\\Kelvra\\..\\ffmpeg.exe", "\\ffmpeg.exe"},
        {".\\tools\\ffmpeg.exe", "tools\\ffmpeg.exe"},
        {"..\\Kelvra\\ffmpeg.exe", "..\\Kelvra\\ffmpeg.exe"},
        {"C:", "C:"},
    };
    for (auto [input, expected] : cases) EXPECT_EQ(cleanPath(input, '\\'), expected) << input;
}

TEST(WindowsVolume, WhereItEndsAndWhetherThePathIsAbsolute) {
    struct Case {
        const char* path;
        std::size_t volume;
        bool absolute;
    };
    const Case cases[] = {
        {"C:\\Kelvra", 2, true},
        {"c:/Kelvra", 2, true},
        {"C:Kelvra", 2, false},  // the current folder of drive C
        {"C:", 2, false},
        {"\\\\server\\share\\Kelvra", 14, true},
        {"//server/share", 14, true},
        {"\\\\?\\C:\\Kelvra", 6, true},
        {"\\\\.\\pipe\\name", 8, true},
        {"\\Kelvra", 0, false},  // rooted at the current drive
        {"\\\\\\x", 0, false},   // three separators name no share
        {"Kelvra\\tools", 0, false},
        {"1:\\x", 0, false},
        {"", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(volumeLength(c.path), c.volume) << c.path;
        EXPECT_EQ(isAbsoluteWindowsPath(c.path), c.absolute) << c.path;
    }
}

TEST(FolderOf, EverythingBeforeTheLastSeparator) {
    EXPECT_EQ(folderOf("/opt/kelvra/kelvra", '/'), "/opt/kelvra");
    EXPECT_EQ(folderOf("/kelvra", '/'), "/");
    EXPECT_EQ(folderOf("kelvra", '/'), ".");
    EXPECT_EQ(folderOf("", '/'), ".");
    EXPECT_EQ(folderOf("C:\\Program Files\\Kelvra\\kelvra.exe", '\\'), "C:\\Program Files\\Kelvra");
    EXPECT_EQ(folderOf("C:/Kelvra/kelvra.exe", '\\'), "C:/Kelvra");
}

TEST(NameOf, EverythingAfterTheLastSeparator) {
    EXPECT_EQ(nameOf("/opt/kelvra/recordings/Kelvra-1.mp4", '/'), "Kelvra-1.mp4");
    EXPECT_EQ(nameOf("Kelvra-1.mp4", '/'), "Kelvra-1.mp4");
    EXPECT_EQ(nameOf("C:\\Kelvra\\recordings/Kelvra-1.mp4", '\\'), "Kelvra-1.mp4");
    EXPECT_EQ(nameOf("a\\b.mp4", '/'), "a\\b.mp4");
}

}  // namespace
}  // namespace kelvra::paths
