// What only the Linux side of the platform layer promises, against the real system (the
// promises both systems share are in platform_contract_test.cpp): what a child inherits (its
// three streams and nothing else, signals at their defaults, the death signal when it is tied
// to the program), that exec failures come back as errors with the child collected, that a
// tied child is not bound to the thread that asked for it, and that the PATH search passes
// over a file without an execute permission.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "platform/platform.h"
#include "platform_testing.h"

namespace kelvra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pid of a child of this program whose command line holds `marker` (any child for an
// empty one), zombies included; 0 when there is none.
pid_t childWith(const std::string& marker) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t end = line.rfind(')');
        if (end == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + end + 1, " %c %d", &state, &parent) != 2) continue;
        if (parent != ::getpid()) continue;
        std::ifstream commandLine(entry.path() / "cmdline");
        std::string arguments((std::istreambuf_iterator<char>(commandLine)), {});
        if (arguments.find(marker) != std::string::npos) return static_cast<pid_t>(std::stoi(name));
    }
    return 0;
}

// The state letter of /proc/<pid>/stat ('S' for sleeping, 'R' for running, ...).
char stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

// The pid of the sleeper child with `marker` once it sleeps. The new command line shows
// during the exec, a moment before the exec closes the descriptors marked close-on-exec; a
// sleeping child is past that.
pid_t awaitSleeperWith(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t pid = childWith(marker);
        if (pid && stateOf(pid) == 'S') return pid;
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string statusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    return {};
}

// A sleeping child with the given streams; `marker` (a number of seconds) tells it apart.
Result<StartedProcess> startSleeper(const std::string& marker, ProcessSpec spec = {}) {
    spec.program = "/bin/sleep";
    spec.arguments = {marker};
    return startProcess(std::move(spec));
}

TEST(ChildStart, OnlyTheThreeStreamsReachTheChild) {
    // Descriptors of ours without close-on-exec, as Asio makes its sockets.
    const int file = ::open("/dev/zero", O_RDONLY);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(socket, 0);

    Captured output;
    ProcessSpec spec;
    spec.output = OutputStream::Writer;
    spec.outputWriter = output.writer();
    auto started = startSleeper("61.25", std::move(spec));
    ::close(file);
    ::close(socket);
    ASSERT_TRUE(started.ok()) << started.error().text;
    const pid_t pid = awaitSleeperWith("61.25");
    ASSERT_NE(pid, 0);

    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::set<std::string> open;
    for (const auto& entry : fs::directory_iterator(fds)) open.insert(entry.path().filename());
    EXPECT_EQ(open, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(fs::read_symlink(fds / "0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fds / "1").string().rfind("pipe:", 0), 0u);
    EXPECT_EQ(fs::read_symlink(fds / "2"), "/dev/null");

    started.value().process->kill();
    Status ended = waitWithPatience(started.value().process);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().text, "signal: killed");
}

TEST(ChildStart, SignalsAreAtTheirDefaultsAndNoneIsBlocked) {
    // As the program has it: SIGPIPE ignored, a handler, a signal blocked in the asking thread.
    struct sigaction ignore {
    }, handler{}, oldPipe{}, oldUser{};
    ignore.sa_handler = SIG_IGN;
    handler.sa_handler = [](int) {};
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    ::sigaction(SIGUSR1, &handler, &oldUser);
    sigset_t blocked, previous;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);

    auto started = startSleeper("62.25");
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::sigaction(SIGUSR1, &oldUser, nullptr);
    ASSERT_TRUE(started.ok()) << started.error().text;
    const pid_t pid = awaitSleeperWith("62.25");
    ASSERT_NE(pid, 0);

    EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
    const unsigned long long ignored = std::stoull(statusField(pid, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE stays ignored";

    started.value().process->kill();
    (void)waitWithPatience(started.value().process);
}

TEST(ChildStart, ATiedChildAsksForSigkillWhenTheProgramEnds) {
    // The child reads its own death signal: 9 (SIGKILL) when tied, 0 when it may outlive us.
    const std::pair<Lifetime, std::string> cases[] = {
        {Lifetime::TiedToProgram, "9"},
        {Lifetime::MayOutliveProgram, "0"},
    };
    for (const auto& [lifetime, expected] : cases) {
        Captured output;
        ProcessSpec spec;
        spec.program = "/usr/bin/python3";
        spec.arguments = {"-c",
                          "import ctypes; s = ctypes.c_int(-1); "
                          "ctypes.CDLL(None).prctl(2, ctypes.byref(s)); print(s.value, end='')"};
        spec.lifetime = lifetime;
        spec.output = OutputStream::Writer;
        spec.outputWriter = output.writer();
        auto started = startProcess(std::move(spec));
        ASSERT_TRUE(started.ok()) << started.error().text;
        EXPECT_TRUE(waitWithPatience(started.value().process).ok());
        EXPECT_EQ(output.get(), expected) << static_cast<int>(lifetime);
    }
}

TEST(ChildStart, ATiedChildOutlivesTheThreadThatStartedIt) {
    // Linux sends the death signal when the forking thread ends; the asking thread ends here,
    // and the child must go on (it echoes what it is sent).
    Result<StartedProcess> started = Error{"not started"};
    std::thread asking([&] {
        ProcessSpec spec;
        spec.program = "/bin/cat";
        spec.input = InputStream::Pipe;
        spec.output = OutputStream::Pipe;
        started = startProcess(std::move(spec));
    });
    asking.join();
    ASSERT_TRUE(started.ok()) << started.error().text;
    StartedProcess& child = started.value();

    ASSERT_TRUE(child.input.writeAll("alive", 5, 30000ms).ok());
    child.input.close();
    std::string echoed;
    char buffer[64];
    for (;;) {
        auto count = child.output.read(buffer, sizeof buffer);
        if (!count || count.value() == 0) break;
        echoed.append(buffer, count.value());
    }
    EXPECT_EQ(echoed, "alive");
    EXPECT_TRUE(waitWithPatience(child.process).ok());
}

// Closes this program's standard streams for its scope, and puts them back.
class WithoutStandardStreams {
public:
    WithoutStandardStreams() {
        for (int fd = 0; fd < 3; ++fd) saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        for (int fd = 0; fd < 3; ++fd) ::close(fd);
    }
    ~WithoutStandardStreams() {
        for (int fd = 0; fd < 3; ++fd) {
            ::dup2(saved_[fd], fd);
            ::close(saved_[fd]);
        }
    }

private:
    int saved_[3];
};

TEST(ChildStart, StreamsArriveWhenTheProgramHasNoStandardStreams) {
    // Started with its standard streams closed, the program gets pipe ends numbered 0, 1 and 2,
    // which must still reach the child each in its own place. Nothing can be reported while
    // the streams are closed, so the outcome is looked at afterwards.
    std::string failure, echoed;
    Captured error;
    {
        WithoutStandardStreams closed;
        ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.arguments = {"-c", "cat; echo done >&2"};
        spec.input = InputStream::Pipe;
        spec.output = OutputStream::Pipe;
        spec.error = ErrorStream::Writer;
        spec.errorWriter = error.writer();
        auto started = startProcess(std::move(spec));
        if (!started) {
            failure = started.error().text;
        } else {
            StartedProcess& child = started.value();
            Status written = child.input.writeAll("through", 7, 30000ms);
            child.input.close();
            char buffer[64];
            for (;;) {
                auto count = child.output.read(buffer, sizeof buffer);
                if (!count || count.value() == 0) break;
                echoed.append(buffer, count.value());
            }
            Status ended = waitWithPatience(child.process);
            if (!written)
                failure = written.error().text;
            else if (!ended)
                failure = ended.error().text;
        }
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(echoed, "through");
    EXPECT_EQ(error.get(), "done\n");
}

TEST(ChildStart, ExecFailuresAreErrors) {
    const fs::path folder = fs::temp_directory_path() / ("kelvra-spawn-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "not-executable") << "#!/bin/sh\n";
    const std::pair<fs::path, const char*> cases[] = {
        {folder / "missing", "No such file or directory"},
        {folder / "not-executable", "Permission denied"},
        {folder, "Permission denied"},
    };
    for (const auto& [program, reason] : cases) {
        ProcessSpec spec;
        spec.program = program;
        auto started = startProcess(std::move(spec));
        ASSERT_FALSE(started.ok()) << program;
        EXPECT_EQ(started.error().text, "fork/exec " + program.string() + ": " + reason);
        // The failed child has been collected: no child of ours is left, not even a zombie.
        EXPECT_EQ(childWith(""), 0) << program;
    }
    fs::remove_all(folder);
}

TEST(PathSearch, AFileWithoutAnExecutePermissionIsPassedOver) {
    TemporaryFolder folder;
    const fs::path first = folder.path() / "first", second = folder.path() / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    std::ofstream(first / "ffmpeg") << "#!/bin/sh\n";
    fs::copy_file(childProgram(), second / "ffmpeg");
    ScopedVariable path("PATH", first.string() + ":" + second.string());
    EXPECT_EQ(searchPath("ffmpeg"), (second / "ffmpeg").string());
}

}  // namespace
}  // namespace kelvra::platform
