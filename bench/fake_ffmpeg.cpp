// A stand-in for the decoder: writes real JPEG pictures to standard output at a steady rate,
// each stamped (stamp.h) with the monotonic time at which it was written, so that a client
// can measure how long a picture takes from the decoder to its screen. Placed as
// <root>/tools/ffmpeg it is the program that Kelvra starts; its arguments are ignored.
//
// Environment:
//   KELVRA_BENCH_PICTURES  folder of *.jpg pictures, sent in name order, round and round
//   KELVRA_BENCH_FPS       pictures a second (default 25)
//   KELVRA_BENCH_LOG       optional file that receives "sequence index realtime-ns" per
//                          picture (the browser bench matches shown pictures by index)
//
// It ends when its output is closed. Every 250 pictures it reports on standard error how many
// writes took longer than a millisecond (a write that waits for the reader would make the
// stamp early).

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stamp.h"

namespace {

std::uint64_t nowNs(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// One picture with room for the stamp segment right after its start marker.
std::vector<std::uint8_t> loadPicture(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return {};
    std::vector<std::uint8_t> stamped;
    stamped.reserve(bytes.size() + bench::stampSegment);
    stamped.insert(stamped.end(), bytes.begin(), bytes.begin() + 2);
    stamped.resize(2 + bench::stampSegment);
    stamped.insert(stamped.end(), bytes.begin() + 2, bytes.end());
    return stamped;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t count = ::write(fd, data, size);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

int main() {
    const char* folder = std::getenv("KELVRA_BENCH_PICTURES");
    if (!folder) {
        std::fprintf(stderr, "fake ffmpeg: KELVRA_BENCH_PICTURES is not set\n");
        return 1;
    }
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".jpg") paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<std::vector<std::uint8_t>> pictures;
    for (const auto& path : paths)
        if (auto picture = loadPicture(path); !picture.empty()) pictures.push_back(std::move(picture));
    if (pictures.empty()) {
        std::fprintf(stderr, "fake ffmpeg: no JPEG pictures in %s\n", folder);
        return 1;
    }
    double fps = 25;
    if (const char* text = std::getenv("KELVRA_BENCH_FPS")) fps = std::max(1.0, std::atof(text));
    std::FILE* log = nullptr;
    if (const char* path = std::getenv("KELVRA_BENCH_LOG")) log = std::fopen(path, "w");

    ::signal(SIGPIPE, SIG_IGN);
    // A pipe that takes the largest picture in one go, so the write does not wait for the
    // reader and the stamp is the moment the last byte went in.
    ::fcntl(1, F_SETPIPE_SZ, 1 << 20);

    const auto period = static_cast<std::uint64_t>(1e9 / fps);
    std::uint64_t next = nowNs(CLOCK_MONOTONIC);
    std::uint64_t slowWrites = 0;
    std::uint64_t longestWriteNs = 0;
    for (std::uint64_t sequence = 1;; ++sequence) {
        timespec due{static_cast<time_t>(next / 1'000'000'000ULL),
                     static_cast<long>(next % 1'000'000'000ULL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {}
        const unsigned index = static_cast<unsigned>((sequence - 1) % pictures.size());
        auto& picture = pictures[index];
        const std::uint64_t stamp = nowNs(CLOCK_MONOTONIC);
        const std::uint64_t wallStamp = nowNs(CLOCK_REALTIME);
        bench::writeStamp(picture.data() + 2, {stamp, sequence, index});
        if (!writeAll(1, picture.data(), picture.size())) return 0;
        const std::uint64_t took = nowNs(CLOCK_MONOTONIC) - stamp;
        longestWriteNs = std::max(longestWriteNs, took);
        if (took > 1'000'000) ++slowWrites;
        if (log) {
            std::fprintf(log, "%llu %u %llu\n", static_cast<unsigned long long>(sequence), index,
                         static_cast<unsigned long long>(wallStamp));
            std::fflush(log);
        }
        if (sequence % 250 == 0) {
            std::fprintf(stderr, "fake ffmpeg: %llu pictures, %llu writes over 1 ms, longest %.2f ms\n",
                         static_cast<unsigned long long>(sequence),
                         static_cast<unsigned long long>(slowWrites),
                         static_cast<double>(longestWriteNs) / 1e6);
        }
        // A late picture is not made up for with a burst: the schedule starts again from now.
        next += period;
        const std::uint64_t now = nowNs(CLOCK_MONOTONIC);
        if (now > next + period) next = now;
    }
}
