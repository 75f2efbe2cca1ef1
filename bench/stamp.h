#pragma once

// The bench pictures carry a time stamp in a JPEG comment segment (FF FE) placed right after
// the start marker. Its payload is plain ASCII digits and letters, so it can hold no FF D9
// that would end the picture early:
//
//   FF FE 00 32 "kelvra-bench " <20 digits: CLOCK_MONOTONIC ns> " " <10 digits: sequence>
//   " " <3 digits: picture index>
//
// The test-double decoder rewrites the digits in place just before it writes each picture in
// one write into a pipe large enough to take it at once, so the stamp is the moment the
// picture's last byte was written, give or take the copy into the pipe.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace bench {

inline constexpr std::string_view stampTag = "kelvra-bench ";
inline constexpr std::size_t stampPayload = stampTag.size() + 20 + 1 + 10 + 1 + 3;
// Marker, length field and payload.
inline constexpr std::size_t stampSegment = 4 + stampPayload;

struct Stamp {
    std::uint64_t monotonicNs = 0;
    std::uint64_t sequence = 0;
    unsigned index = 0;
};

// Writes the whole segment at `at` (stampSegment bytes).
inline void writeStamp(std::uint8_t* at, const Stamp& stamp) {
    at[0] = 0xFF;
    at[1] = 0xFE;
    const std::size_t length = stampPayload + 2;
    at[2] = static_cast<std::uint8_t>(length >> 8);
    at[3] = static_cast<std::uint8_t>(length & 0xFF);
    char text[stampPayload + 1];
    std::snprintf(text, sizeof text, "%.*s%020llu %010llu %03u", static_cast<int>(stampTag.size()),
                  stampTag.data(), static_cast<unsigned long long>(stamp.monotonicNs),
                  static_cast<unsigned long long>(stamp.sequence % 10'000'000'000ULL), stamp.index % 1000);
    std::memcpy(at + 4, text, stampPayload);
}

inline std::optional<std::uint64_t> digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Finds and reads the stamp among the first bytes of a picture.
inline std::optional<Stamp> readStamp(const std::uint8_t* picture, std::size_t size) {
    std::string_view head(reinterpret_cast<const char*>(picture), size);
    std::size_t at = head.find(stampTag);
    if (at == std::string_view::npos || size - at < stampPayload) return std::nullopt;
    std::string_view payload = head.substr(at + stampTag.size(), stampPayload - stampTag.size());
    auto ns = digits(payload.substr(0, 20));
    auto sequence = digits(payload.substr(21, 10));
    auto index = digits(payload.substr(32, 3));
    if (!ns || !sequence || !index) return std::nullopt;
    return Stamp{*ns, *sequence, static_cast<unsigned>(*index)};
}

}  // namespace bench
