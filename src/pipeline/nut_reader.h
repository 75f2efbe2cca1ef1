#pragma once

// An incremental reader of the NUT stream that FFmpeg's muxer writes into a pipe (the stream
// copy of the ingest: its first video and first audio stream, never decoded). Bytes come in
// pieces of any size; what they complete comes out at once: the header of a stream, then its
// packets with their timestamps, key marks and payloads.
//
// Pure code: no I/O, no threads, no clock of its own. One reader per byte stream, used by one
// thread at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kelvra::nut {

using Clock = std::chrono::steady_clock;

struct Rational {
    std::int64_t num = 0;
    std::int64_t den = 1;
    bool operator==(const Rational&) const = default;
};

enum class StreamKind { Video = 0, Audio = 1, Subtitle = 2, Data = 3 };

// One stream as its stream header declares it: all a writer needs to declare it again.
struct StreamInfo {
    StreamKind kind = StreamKind::Video;
    std::string fourcc;             // the codec tag, 2 or 4 bytes as written ("H264", "HEVC", "mp4a"…)
    Rational timeBase;              // of its timestamps, in lowest terms
    std::uint32_t decodeDelay = 0;  // pictures held back for reordering (B-frames); FFmpeg's video_delay
    std::vector<std::uint8_t> extradata;         // the codec's global header (SPS/PPS, AudioSpecificConfig)
    std::uint32_t width = 0, height = 0;         // video
    Rational sampleAspect{0, 0};                 // video; 0/0 when unknown
    std::uint32_t sampleRate = 0, channels = 0;  // audio
    Rational frameRate{0, 0};  // from the stream's info packet (r_frame_rate); 0/0 when none

    bool operator==(const StreamInfo&) const = default;
};

struct Header {
    std::vector<StreamInfo> streams;

    // The first video stream, or -1.
    int videoStream() const;
    bool operator==(const Header&) const = default;
};
using HeaderPtr = std::shared_ptr<const Header>;

struct Packet {
    std::uint32_t stream = 0;  // index into Header::streams
    std::int64_t pts = 0;      // in timeBase units
    Rational timeBase;         // the stream's
    bool key = false;
    std::vector<std::uint8_t> payload;  // whole, with the elided first bytes put back
    Clock::time_point received;         // as given to the feed() that completed it
};
using PacketPtr = std::shared_ptr<const Packet>;

// What feed() completed: a header (the stream's first, or one that starts a new stream in the
// same bytes: FFmpeg restarted), or a packet of the last header reported.
using ReaderOutput = std::variant<HeaderPtr, Packet>;

struct ReaderStats {
    std::uint64_t bytes = 0;    // fed in all
    std::uint64_t headers = 0;  // reported
    std::uint64_t packets = 0;  // reported
    // Damage: each time the bytes stopped making sense (a checksum that does not match, a
    // frame code that cannot be, a size beyond the limits) and the reader went looking for the
    // next startcode; and the bytes it passed over doing so (garbage, lost frames).
    std::uint64_t resyncs = 0;
    std::uint64_t skippedBytes = 0;
    std::string lastProblem;  // the latest damage, for the log
};

class NutReader {
public:
    // A packet's payload above this is damage, not a picture; so is a header packet above
    // maxHeaderBytes. Memory stays below about the largest packet plus these buffers.
    static constexpr std::uint64_t maxPacketBytes = 64ull << 20;
    static constexpr std::uint64_t maxHeaderBytes = 4ull << 20;

    NutReader();
    ~NutReader();
    NutReader(NutReader&&) noexcept;
    NutReader& operator=(NutReader&&) noexcept;

    // Reads `bytes`, the next piece of the stream, and returns what they completed, in stream
    // order. Packets of a stream come only after its header, which comes out with the stream's
    // first syncpoint (its info packets read by then). Headers that FFmpeg repeats inside
    // one stream (every few MB and at its end) are read and checked but not reported again.
    // Damage never ends the reading: the bytes up to the next main header or syncpoint are
    // passed over (counted in stats()) and the packets after it come out as before.
    std::vector<ReaderOutput> feed(std::span<const std::uint8_t> bytes, Clock::time_point received);

    // At the end of the bytes: an Error when the stream did not end cleanly, saying how (no
    // NUT header at all; cut inside a header or a frame; damage that was never recovered).
    Status finish() const;

    const ReaderStats& stats() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelvra::nut
