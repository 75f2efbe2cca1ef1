// The MP4 index reader on an hour of recording, as the finishing-copy check reads it: the
// fragmented recording (a moof and an mdat per two seconds), its ordinary copy (moov with the
// tables of every sample), and the recording spread over 9 GB (each mdat grown by a hole of a
// sparse file, as at 20 Mbit/s), each read with pread through the page cache. The files come
// from the folder named by KELVRA_BENCH_RECORDINGS (run.sh makes them with FFmpeg).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pipeline/mp4_index.h"

namespace {

void readIndexOf(benchmark::State& state, const char* name) {
    const char* folder = std::getenv("KELVRA_BENCH_RECORDINGS");
    if (!folder) {
        state.SkipWithError("KELVRA_BENCH_RECORDINGS is not set");
        return;
    }
    const std::string path = std::string(folder) + "/" + name;
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (file < 0 || ::fstat(file, &status) != 0) {
        state.SkipWithError(("cannot open " + path).c_str());
        return;
    }
    std::uint64_t reads = 0, bytes = 0, pictures = 0;
    const kelvra::mp4::ReadAt read = [&](std::uint64_t offset, std::span<std::uint8_t> into) {
        ++reads;
        bytes += into.size();
        return ::pread(file, into.data(), into.size(), static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(into.size());
    };
    for (auto _ : state) {
        auto index = kelvra::mp4::readIndex(read, static_cast<std::uint64_t>(status.st_size));
        if (!index || !index.value().video()) {
            state.SkipWithError(index ? "no video track" : index.error().text.c_str());
            break;
        }
        pictures = index.value().video()->samples;
    }
    ::close(file);
    const double runs = static_cast<double>(state.iterations());
    state.counters["reads"] = static_cast<double>(reads) / runs;
    state.counters["read_kib"] = static_cast<double>(bytes) / runs / 1024;
    state.counters["pictures"] = static_cast<double>(pictures);
    state.counters["file_mib"] = static_cast<double>(status.st_size) / (1024 * 1024);
}

}  // namespace

BENCHMARK_CAPTURE(readIndexOf, fragmented, "hour.mp4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readIndexOf, copy, "hour-copy.mp4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readIndexOf, fragmented_9gb, "hour-9gb.mp4")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
