// Throughput of the frame cutter over a realistic decoder output: back-to-back 1080p JPEG
// pictures of about 90 KB, fed in 32 KiB reads as the decoder pipe delivers them, beside
// memchr over the same bytes and reads. The pictures come from the folder named by
// KELVRA_BENCH_PICTURES (run.sh makes them with FFmpeg).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "pipeline/frame_cutter.h"

namespace {

constexpr std::size_t readSize = 32768;

const std::vector<std::uint8_t>& stream() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> all;
        const char* folder = std::getenv("KELVRA_BENCH_PICTURES");
        if (!folder) {
            std::fprintf(stderr, "cutter_bench: KELVRA_BENCH_PICTURES is not set\n");
            std::exit(2);
        }
        std::vector<std::filesystem::path> paths;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".jpg") paths.push_back(entry.path());
        std::sort(paths.begin(), paths.end());
        for (const auto& path : paths) {
            std::ifstream file(path, std::ios::binary);
            all.insert(all.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        if (all.empty()) {
            std::fprintf(stderr, "cutter_bench: no pictures in %s\n", folder);
            std::exit(2);
        }
        return all;
    }();
    return bytes;
}

void cutter(benchmark::State& state) {
    const auto& bytes = stream();
    std::size_t pictures = 0;
    for (auto _ : state) {
        kelvra::FrameCutter cutter;
        for (std::size_t at = 0; at < bytes.size(); at += readSize) {
            const std::size_t count = std::min(readSize, bytes.size() - at);
            cutter.feed(std::span<const std::uint8_t>(bytes.data() + at, count),
                        [&](kelvra::FramePtr picture) {
                            benchmark::DoNotOptimize(picture->data());
                            ++pictures;
                        });
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["pictures"] =
        benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

// The same reads, each searched with memchr for every D9 byte: the bare search the cutter's
// end-marker scan is built on, without the copies and the marker checks.
void memchrD9(benchmark::State& state) {
    const auto& bytes = stream();
    std::size_t hits = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += readSize) {
            const std::uint8_t* data = bytes.data() + at;
            const std::size_t count = std::min(readSize, bytes.size() - at);
            std::size_t from = 0;
            while (from < count) {
                const void* hit = std::memchr(data + from, 0xD9, count - from);
                if (!hit) break;
                from = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data) + 1;
                ++hits;
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(cutter)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(memchrD9)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
