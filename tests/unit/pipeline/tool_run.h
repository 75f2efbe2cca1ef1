#pragma once

// Runs FFmpeg's tools for the tests that check our readers and writers against them.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace kelvra::test_tools {

// Runs a tool to its end; its standard output, or an error with what it wrote to its error
// stream.
inline Result<std::string> runTool(const std::string& program, std::vector<std::string> arguments) {
    auto output = std::make_shared<std::string>();
    auto errors = std::make_shared<std::string>();
    platform::ProcessSpec spec;
    spec.program = program;
    spec.arguments = std::move(arguments);
    spec.window = platform::Window::Hidden;
    spec.output = platform::OutputStream::Writer;
    spec.outputWriter = [output](std::string_view chunk) { output->append(chunk); };
    spec.error = platform::ErrorStream::Writer;
    spec.errorWriter = [errors](std::string_view chunk) { errors->append(chunk); };
    Result<platform::StartedProcess> started = platform::startProcess(std::move(spec));
    if (!started) return started.error();
    if (Status ended = started.value().process->wait(); !ended)
        return Error{program + ": " + ended.error().text + "\n" + *errors};
    return *output;
}

inline std::vector<std::uint8_t> load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void save(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A suite's files, made once by FFmpeg into a folder of the suite's own and removed after it.
// `Suite` is the fixture itself, so that each suite has its own tools, folder and failure.
// Each test is skipped where the tools are not on PATH, and fails where making a file failed.
template <typename Suite>
class ToolMadeFiles : public ::testing::Test {
protected:
    // Finds the tools and makes the folder; false where the tools are missing.
    static bool prepare(const std::string& prefix) {
        ffmpeg_ = platform::searchPath("ffmpeg");
        ffprobe_ = platform::searchPath("ffprobe");
        if (ffmpeg_.empty() || ffprobe_.empty()) return false;
        std::random_device random;
        folder_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
        std::filesystem::create_directories(folder_);
        return true;
    }

    // Runs FFmpeg; false, with the reason kept for every test, where it failed.
    // A file of the suite's folder, whole.
    static std::vector<std::uint8_t> file(const std::string& name) { return load(folder_ / name); }

    static bool made(const Result<std::string>& ran) {
        if (!ran) failure_ = ran.error().text;
        return ran.ok();
    }

    static void TearDownTestSuite() {
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    void SetUp() override {
        if (ffmpeg_.empty() || ffprobe_.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are not on PATH";
        ASSERT_EQ(failure_, "");
    }

    static inline std::string ffmpeg_, ffprobe_, failure_;
    static inline std::filesystem::path folder_;
};

}  // namespace kelvra::test_tools
