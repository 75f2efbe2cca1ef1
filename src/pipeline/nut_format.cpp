#include "pipeline/nut_format.h"

namespace kelvra::nut {

namespace {

constexpr std::array<std::uint32_t, 256> crcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) c = (c << 1) ^ ((c & 0x80000000u) ? 0x04C11DB7u : 0);
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> table = crcTable();

// A longer number is not NUT: FFmpeg writes at most ten bytes for 64 bits, and a reader that
// took any count of leading 0x80 bytes could be kept busy by them.
constexpr std::size_t longestV = 16;

}  // namespace

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[(crc >> 24) ^ bytes[i]];
    return crc;
}

bool WireReader::v(std::uint64_t& out) {
    if (state_ != State::Ok) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0;; ++i) {
        if (at_ + i >= bytes_.size()) {
            state_ = State::Short;
            return false;
        }
        if (i >= longestV || (value >> 57) != 0) {
            state_ = State::Bad;
            return false;
        }
        const std::uint8_t byte = bytes_[at_ + i];
        value = (value << 7) | (byte & 0x7F);
        if (!(byte & 0x80)) {
            at_ += i + 1;
            out = value;
            return true;
        }
    }
}

bool WireReader::s(std::int64_t& out) {
    std::uint64_t value = 0;
    if (!v(value)) return false;
    // 0, 1, -1, 2, -2, …; the largest values wrap as FFmpeg's do rather than overflow.
    const std::uint64_t plusOne = value + 1;
    const std::uint64_t magnitude = plusOne >> 1;
    out = (plusOne & 1) ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

bool WireReader::u32(std::uint32_t& out) {
    std::span<const std::uint8_t> four;
    if (!bytes(4, four)) return false;
    out = std::uint32_t{four[0]} << 24 | std::uint32_t{four[1]} << 16 | std::uint32_t{four[2]} << 8 | four[3];
    return true;
}

bool WireReader::bytes(std::size_t count, std::span<const std::uint8_t>& out) {
    if (state_ != State::Ok) return false;
    if (count > remaining()) {
        state_ = State::Short;
        return false;
    }
    out = bytes_.subspan(at_, count);
    at_ += count;
    return true;
}

bool WireReader::skip(std::size_t count) {
    std::span<const std::uint8_t> ignored;
    return bytes(count, ignored);
}

void putV(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (std::size_t i = lengthOfV(value) - 1; i > 0; --i)
        out.push_back(static_cast<std::uint8_t>(0x80 | ((value >> (7 * i)) & 0x7F)));
    out.push_back(static_cast<std::uint8_t>(value & 0x7F));
}

void putS(std::vector<std::uint8_t>& out, std::int64_t value) {
    const std::uint64_t magnitude =
        value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    putV(out, 2 * magnitude - (value > 0 ? 1 : 0));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putU64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace kelvra::nut
