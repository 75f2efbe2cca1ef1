// The NUT writer and reader at the rates of the copied stream: 4K pictures of about 400 KB
// (a key picture every 50) and sound packets between them, written packet by packet into a
// buffer that is emptied after each (as into a pipe), and read back in pieces of 64 KiB (a
// pipe's reads). Bytes per second are the stream's bytes.

#include <benchmark/benchmark.h>

#include <vector>

#include "pipeline/nut_reader.h"
#include "pipeline/nut_writer.h"

namespace {

namespace nut = kelvra::nut;

nut::Header header() {
    nut::Header header;
    nut::StreamInfo video;
    video.kind = nut::StreamKind::Video;
    video.fourcc = "H264";
    video.timeBase = {1, 90000};
    video.width = 3840;
    video.height = 2160;
    video.frameRate = {25, 1};
    video.decodeDelay = 2;
    video.extradata.assign(40, 7);
    nut::StreamInfo audio;
    audio.kind = nut::StreamKind::Audio;
    audio.fourcc = std::string("\xFF\0\0\0", 4);
    audio.timeBase = {1, 48000};
    audio.sampleRate = 48000;
    audio.channels = 2;
    header.streams = {video, audio};
    return header;
}

// A second of the stream: 25 pictures, 47 sound packets.
std::vector<nut::Packet> second(std::int64_t index, std::size_t pictureBytes) {
    std::vector<nut::Packet> packets;
    for (int i = 0; i < 25; ++i) {
        const std::int64_t picture = index * 25 + i;
        packets.push_back({0,
                           picture * 3600,
                           {1, 90000},
                           picture % 50 == 0,
                           std::vector<std::uint8_t>(i == 0 ? pictureBytes * 4 : pictureBytes, 0x5A),
                           {}});
        for (int j = 0; j < 2 && packets.size() < 72; ++j)
            packets.push_back(
                {1, (picture * 2 + j) * 1024, {1, 48000}, true, std::vector<std::uint8_t>(600, 0x21), {}});
    }
    return packets;
}

void write(benchmark::State& state) {
    const std::vector<nut::Packet> packets = second(0, static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> out;
    auto writer = nut::NutWriter::create(header(), out);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        for (const nut::Packet& packet : packets) {
            out.clear();
            if (!writer.value().writePacket(packet, out).ok()) state.SkipWithError("writePacket failed");
            bytes += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void read(benchmark::State& state) {
    std::vector<std::uint8_t> stream;
    auto writer = nut::NutWriter::create(header(), stream);
    for (std::int64_t s = 0; s < 8; ++s)
        for (const nut::Packet& packet : second(s, static_cast<std::size_t>(state.range(0))))
            (void)writer.value().writePacket(packet, stream);
    const std::size_t piece = 65536;
    std::uint64_t packets = 0;
    for (auto _ : state) {
        nut::NutReader reader;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            auto outputs = reader.feed(std::span(stream.data() + at, std::min(piece, stream.size() - at)),
                                       nut::Clock::now());
            packets += outputs.size();
            benchmark::DoNotOptimize(outputs.data());
        }
        if (reader.stats().resyncs != 0) state.SkipWithError(reader.stats().lastProblem.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
    state.counters["packets"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
}

}  // namespace

// 100 KB pictures: 1080p at about 20 Mbit/s; 400 KB: 4K at about 80 Mbit/s.
BENCHMARK(write)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(read)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
