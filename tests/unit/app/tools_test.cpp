#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/state.h"
#include "app/tools.h"

namespace kelvra {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// A base folder with tool files in it; restores the base folder and PATH afterwards.
class ToolLookup : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kelvra-tools-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "tools");
        savedRoot_ = appState.root;
        appState.root = root_.string();
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        ::setenv("PATH", "/nonexistent", 1);
    }
    void TearDown() override {
        appState.root = savedRoot_;
        ::setenv("PATH", savedPath_.c_str(), 1);
        fs::remove_all(root_);
    }
    void program(const fs::path& path) {
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    fs::path root_;
    std::string savedRoot_, savedPath_;
};

TEST_F(ToolLookup, PrefersToolsFolderThenRootThenAbsolutePath) {
    EXPECT_EQ(tool("ffmpeg"), "");
    fs::create_directories(root_ / "elsewhere");
    program(root_ / "elsewhere" / "ffmpeg");
    ::setenv("PATH", ("relative/dir::" + (root_ / "elsewhere").string()).c_str(), 1);
    EXPECT_EQ(tool("ffmpeg"), (root_ / "elsewhere" / "ffmpeg").string());
    program(root_ / "ffmpeg");
    EXPECT_EQ(tool("ffmpeg"), (root_ / "ffmpeg").string());
    program(root_ / "tools" / "ffmpeg");
    EXPECT_EQ(tool("ffmpeg"), (root_ / "tools" / "ffmpeg").string());
    fs::remove(root_ / "tools" / "ffmpeg");
    fs::create_directory(root_ / "tools" / "ffmpeg");  // a folder of that name does not count
    EXPECT_EQ(tool("ffmpeg"), (root_ / "ffmpeg").string());
}

TEST_F(ToolLookup, NeverRunsAProgramFromTheWorkingFolder) {
    fs::path previous = fs::current_path();
    fs::create_directories(root_ / "work");
    program(root_ / "work" / "ffmpeg");
    fs::current_path(root_ / "work");
    for (const char* path : {"", ".", "work", ":", "./"}) {
        ::setenv("PATH", path, 1);
        EXPECT_EQ(tool("ffmpeg"), "") << "PATH=" << path;
    }
    fs::current_path(previous);
}
#endif

}  // namespace
}  // namespace kelvra
