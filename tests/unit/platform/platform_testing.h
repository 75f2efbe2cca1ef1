#pragma once

// What the platform tests share: the child program they start, a bounded wait for it, and
// folders and environment variables that are put back when a test ends.

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace kelvra::platform {

// Generous: the machines that run these tests are slow and busy, and Wine adds its own delays.
inline constexpr std::chrono::seconds patience{120};

inline std::filesystem::path fromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string toUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The folder of the running test program.
inline std::filesystem::path ownFolder() {
    auto path = executablePath();
    EXPECT_TRUE(path.ok());
    return fromUtf8(path ? path.value() : std::string()).parent_path();
}

// test_child (see test_child.cpp), which the build puts beside the test programs.
inline std::string childProgram() {
    return toUtf8(ownFolder() / ("test_child" + std::string(executableSuffix)));
}

// Waits on another thread, so that a wait that never returns fails the test instead of hanging.
inline Status waitWithPatience(const std::shared_ptr<ChildProcess>& process) {
    auto waited = std::async(std::launch::async, [process] { return process->wait(); });
    if (waited.wait_for(patience) != std::future_status::ready) {
        ADD_FAILURE() << "the wait did not return";
        process->kill();
    }
    return waited.get();
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        static int counter = 0;
#ifdef _WIN32
        const unsigned long process = ::GetCurrentProcessId();
#else
        const unsigned long process = static_cast<unsigned long>(::getpid());
#endif
        path_ = std::filesystem::temp_directory_path() /
                ("kelvra-test-" + std::to_string(process) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(path_);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const {
        return path_;
    }

private:
    std::filesystem::path path_;
};

// Makes `folder` the working folder for the scope, and puts the old one back.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const std::filesystem::path& folder)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~ScopedWorkingFolder() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

private:
    std::filesystem::path previous_;
};

// Sets (or, with nullopt, removes) an environment variable of this process for the scope, and
// puts the old value back. Written with the system's own calls, not with the code under test.
class ScopedVariable {
public:
    ScopedVariable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        old_ = read(name_);
        write(name_, value);
    }
    ~ScopedVariable() { write(name_, old_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
#ifdef _WIN32
    static std::wstring wide(const std::string& text) {
        const std::u8string utf8(text.begin(), text.end());
        return std::filesystem::path(utf8).wstring();
    }
    static std::optional<std::string> read(const std::string& name) {
        const std::wstring wideName = wide(name);
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
        if (length == 0)
            return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
        std::wstring value(length, L'\0');
        value.resize(::GetEnvironmentVariableW(wideName.c_str(), value.data(), length));
        return toUtf8(std::filesystem::path(value));
    }
    static void write(const std::string& name, const std::optional<std::string>& value) {
        ::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
    }
#else
    static std::optional<std::string> read(const std::string& name) {
        const char* value = ::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void write(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
#endif

    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace kelvra::platform
