#pragma once

// UTF-8 well-formedness, shared by the JSON writer and the JSON decoders. Both treat a byte
// that does not belong to a well-formed sequence the way Go's utf8.DecodeRune does: it stands
// alone and becomes one U+FFFD, so the browser-side text and our own agree byte for byte.

#include <cstddef>
#include <string_view>

namespace kelvra::utf8 {

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The length (1 to 4) of the well-formed sequence that starts at text[at], or 0 when the byte
// there starts none: a stray continuation byte, an overlong form, a surrogate (U+D800 to
// U+DFFF), a code point above U+10FFFF, or a sequence cut short. Requires at < text.size().
inline std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const std::size_t available = text.size() - at;
    const auto byte = [&](std::size_t offset) {
        return static_cast<unsigned char>(text[at + offset]);
    };
    const auto continuation = [&](std::size_t offset, unsigned low, unsigned high) {
        return offset < available && byte(offset) >= low && byte(offset) <= high;
    };
    const unsigned lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;  // continuation byte, or an overlong two-byte form
    if (lead < 0xE0) return continuation(1, 0x80, 0xBF) ? 2 : 0;
    if (lead < 0xF0) {
        // E0 A0..BF excludes overlong forms; ED 80..9F excludes the surrogates.
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead < 0xF5) {
        // F0 90..BF excludes overlong forms; F4 80..8F stops at U+10FFFF.
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) &&
                       continuation(3, 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    return 0;
}

// Appends code point `c` (at most U+10FFFF, not a surrogate) in UTF-8.
inline void appendCodePoint(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace kelvra::utf8
