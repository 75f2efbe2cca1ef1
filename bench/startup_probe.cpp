// Times how long a program takes to show it is ready, from just before it is started:
//
//   startup_probe line RUNS -- PROGRAM ARGS...   to the first line on its standard error
//                                                (Kelvra's address line)
//   startup_probe jpeg RUNS -- PROGRAM ARGS...   to the first byte, and to the first complete
//                                                JPEG picture, on its standard output
//   startup_probe ffmpeg-demo RUNS [FFMPEG]      "jpeg" for FFmpeg with exactly the arguments of
//                                                Kelvra's "demo" decoder
//
// Each run's program is killed once it has answered. Prints one JSON object with the times in
// milliseconds.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline/decoder.h"

extern char** environ;

namespace {

double monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
    double first = -1;    // first line, or first output byte
    double picture = -1;  // first complete picture ("jpeg" only)
};

Timing runOnce(const std::vector<std::string>& command, bool jpeg) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], jpeg ? 1 : 2);
    posix_spawn_file_actions_addopen(&actions, jpeg ? 2 : 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& item : command) argv.push_back(const_cast<char*>(item.c_str()));
    argv.push_back(nullptr);

    Timing timing;
    const double start = monotonicMs();
    pid_t child;
    const int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (failed) {
        ::close(pipeEnds[0]);
        std::fprintf(stderr, "startup_probe: cannot start %s: %s\n", argv[0], std::strerror(failed));
        return {};
    }
    std::vector<unsigned char> buffer(1 << 16);
    unsigned char previous = 0;
    for (;;) {
        ssize_t count = ::read(pipeEnds[0], buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        const double now = monotonicMs();
        if (timing.first < 0 && (jpeg || std::memchr(buffer.data(), '\n', static_cast<std::size_t>(count))))
            timing.first = now - start;
        if (!jpeg && timing.first >= 0) break;
        for (ssize_t i = 0; i < count; ++i) {
            if (previous == 0xFF && buffer[static_cast<std::size_t>(i)] == 0xD9) {
                timing.picture = now - start;
                break;
            }
            previous = buffer[static_cast<std::size_t>(i)];
        }
        if (timing.picture >= 0) break;
    }
    ::kill(child, SIGKILL);
    ::close(pipeEnds[0]);
    int status;
    ::waitpid(child, &status, 0);
    return timing;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: startup_probe line|jpeg RUNS -- PROGRAM ARGS... | ffmpeg-demo RUNS [FFMPEG]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int runs = std::atoi(argv[2]);
    std::vector<std::string> command;
    bool jpeg = mode == "jpeg" || mode == "ffmpeg-demo";
    if (mode == "ffmpeg-demo") {
        command.push_back(argc > 3 ? argv[3] : "ffmpeg");
        auto arguments = kelvra::decoderArguments("demo", "", false);
        if (!arguments) return 2;
        for (auto& argument : arguments.value()) command.push_back(argument);
    } else if ((mode == "line" || mode == "jpeg") && argc > 4 && std::string(argv[3]) == "--") {
        for (int i = 4; i < argc; ++i) command.push_back(argv[i]);
    } else {
        std::fprintf(stderr, "startup_probe: bad arguments\n");
        return 2;
    }
    std::printf("{\"first_ms\":[");
    std::vector<Timing> timings;
    for (int i = 0; i < runs; ++i) timings.push_back(runOnce(command, jpeg));
    for (int i = 0; i < runs; ++i)
        std::printf("%s%.3f", i ? "," : "", timings[static_cast<std::size_t>(i)].first);
    std::printf("],\"picture_ms\":[");
    for (int i = 0; i < runs; ++i)
        std::printf("%s%.3f", i ? "," : "", timings[static_cast<std::size_t>(i)].picture);
    std::printf("]}\n");
    return 0;
}
