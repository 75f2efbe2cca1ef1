#pragma once

// Writes a NUT stream that FFmpeg's demuxer reads (`ffmpeg -f nut -i pipe:0`): the header of a
// set of streams as NutReader reported them, then their packets, unchanged. This is how the
// copied stream kept in memory reaches a decoder or a recorder.
//
// Pure code: bytes are appended to the caller's buffer, which the caller writes to the pipe.
// One writer per output stream, used by one thread at a time.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "pipeline/nut_reader.h"

namespace kelvra::nut {

class NutWriter {
public:
    // A syncpoint comes at most this many bytes before a frame (FFmpeg's own choice).
    static constexpr std::uint64_t maxDistance = 32767;

    // A writer for `header`'s streams, with the stream's beginning (the NUT ID string, the main
    // header, a stream header per stream and an info packet with each stream's frame
    // rate) appended to `out`. An Error, and nothing appended, when FFmpeg could not read the
    // header back: no streams or more than 256, a time base that is not positive, a codec tag
    // that is not 2 or 4 bytes, a picture without a size, sound without a rate or channels.
    static Result<NutWriter> create(const Header& header, std::vector<std::uint8_t>& out);

    // Appends `packet` to `out`: a syncpoint first before every key picture of the first video
    // stream (of the first stream when there is no video), before the first packet, and where
    // the frame would otherwise start more than maxDistance bytes after the last one; then the
    // frame: its header with stream, full timestamp, size and checksum, and the payload as is.
    // An Error, and nothing appended, for a packet the header does not allow: an unknown
    // stream, another time base, a negative time, a payload over NutReader::maxPacketBytes.
    Status writePacket(const Packet& packet, std::vector<std::uint8_t>& out);
    // The same for a packet given by its parts: a copy that moves a packet to another stream
    // or time writes it without copying its payload.
    Status writePacket(std::uint32_t stream, std::int64_t pts, Rational timeBase, bool key,
                       std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

    // Bytes written so far, the header included.
    std::uint64_t position() const { return position_; }

private:
    NutWriter() = default;
    void putPacket(std::uint64_t startcode, const std::vector<std::uint8_t>& body,
                   std::vector<std::uint8_t>& out);

    struct Stream {
        Rational timeBase;
        std::uint64_t timeBaseId = 0;
    };
    std::vector<Stream> streams_;
    std::size_t timeBaseCount_ = 0;
    std::uint32_t keyStream_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t lastSyncpoint_ = 0;
    bool synced_ = false;
    std::uint64_t keySyncpoint_ = 0;  // the syncpoint before the last key picture
    std::vector<std::uint8_t> scratch_;
};

}  // namespace kelvra::nut
