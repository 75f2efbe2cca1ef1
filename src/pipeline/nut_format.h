#pragma once

// The wire pieces that the NUT reader and writer share: startcodes, frame flags, the checksum,
// and the variable-length numbers every field is made of. FFmpeg's docs/nut.txt describes the
// format; libavformat/nutdec.c and nutenc.c are what our FFmpeg actually reads and writes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kelvra::nut {

// Eight bytes, big-endian, each beginning with 'N'.
inline constexpr std::uint64_t mainStartcode = 0x4E4D7A561F5F04ADull;
inline constexpr std::uint64_t streamStartcode = 0x4E5311405BF2F9DBull;
inline constexpr std::uint64_t syncpointStartcode = 0x4E4BE4ADEECA4569ull;
inline constexpr std::uint64_t indexStartcode = 0x4E58DD672F23E64Eull;
inline constexpr std::uint64_t infoStartcode = 0x4E49AB68B596BA78ull;

inline constexpr bool isStartcode(std::uint64_t word) {
    return word == mainStartcode || word == streamStartcode || word == syncpointStartcode ||
           word == indexStartcode || word == infoStartcode;
}

// What a muxer writes once before its first main header, NUL included. A main header right
// after it starts a new stream; one without it repeats the headers of the stream in progress.
inline constexpr std::string_view idString{"nut/multimedia container\0", 25};

// A frame code's flags and the flags a frame header may change.
enum FrameFlag : std::uint32_t {
    flagKey = 1,
    flagEndOfRelevance = 2,
    flagCodedPts = 8,
    flagStreamId = 16,
    flagSizeMsb = 32,
    flagChecksum = 64,
    flagReserved = 128,
    flagSideData = 256,
    flagHeaderIndex = 1024,
    flagMatchTime = 2048,
    flagCoded = 4096,
    flagInvalid = 8192,
};

// A packet header's forward pointer above this carries a checksum of its own.
inline constexpr std::uint64_t headerChecksumThreshold = 4096;
// Frames up to this size may have their first bytes elided into a main header's table.
inline constexpr std::uint64_t elisionLimit = 4096;

// CRC-32 with the polynomial 0x04C11DB7, most significant bit first, starting from 0 and not
// inverted (FFmpeg's AV_CRC_32_IEEE table as nut uses it); written big-endian after the bytes
// it covers, so that the CRC of the bytes and their checksum together is 0.
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size);
inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    return crc32(0, bytes.data(), bytes.size());
}

// Reads the fields of a buffer that may end early. Each read says whether it succeeded;
// `state()` says why not: the bytes ran out (more may come) or a number is too long for 64
// bits (the bytes are not NUT).
class WireReader {
public:
    enum class State { Ok, Short, Bad };

    explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool v(std::uint64_t& out);
    bool s(std::int64_t& out);
    bool u32(std::uint32_t& out);
    bool bytes(std::size_t count, std::span<const std::uint8_t>& out);
    bool skip(std::size_t count);

    State state() const { return state_; }
    std::size_t position() const { return at_; }
    std::size_t remaining() const { return bytes_.size() - at_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    State state_ = State::Ok;
};

// Appends a number the way the reader above reads it.
void putV(std::vector<std::uint8_t>& out, std::uint64_t value);
void putS(std::vector<std::uint8_t>& out, std::int64_t value);
void putU32(std::vector<std::uint8_t>& out, std::uint32_t value);
void putU64(std::vector<std::uint8_t>& out, std::uint64_t value);
inline std::size_t lengthOfV(std::uint64_t value) {
    std::size_t length = 1;
    while (value >>= 7) ++length;
    return length;
}

}  // namespace kelvra::nut
