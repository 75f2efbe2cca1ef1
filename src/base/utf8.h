#pragma once

// UTF-8, the one definition of well-formed text in the program: the JSON writer, the JSON
// decoders and the checks of typed input all use it. A byte that does not belong to a
// well-formed sequence is treated the way Go's utf8.DecodeRune treats it: it stands alone and
// reads as one U+FFFD, so the browser-side text and our own agree byte for byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvra::utf8 {

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The length (1 to 4) of the well-formed sequence that starts at text[at], or 0 when the byte
// there starts none: a stray continuation byte, an overlong form, a surrogate (U+D800 to
// U+DFFF), a code point above U+10FFFF, or a sequence cut short. Requires at < text.size().
inline std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const std::size_t available = text.size() - at;
    const auto byte = [&](std::size_t offset) { return static_cast<unsigned char>(text[at + offset]); };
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
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF) ? 4
                                                                                                        : 0;
    }
    return 0;
}

struct Decoded {
    char32_t codePoint;
    std::size_t length;  // bytes taken from the text, at least 1
};

// The code point that starts at text[at]; U+FFFD with length 1 for a byte that starts no
// well-formed sequence. Requires at < text.size().
inline Decoded decode(std::string_view text, std::size_t at) {
    const std::size_t length = sequenceLength(text, at);
    const auto byte = [&](std::size_t offset) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[at + offset]));
    };
    switch (length) {
        case 1:
            return {byte(0), 1};
        case 2:
            return {((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F), 2};
        case 3:
            return {((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
        case 4:
            return {((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                        (byte(3) & 0x3F),
                    4};
        default:
            return {0xFFFD, 1};
    }
}

// White space as Unicode defines it (the property White_Space).
inline constexpr bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// True when `text` holds nothing but white space (or nothing at all). A byte that is not
// well-formed UTF-8 is not white space.
inline bool isBlank(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Decoded decoded = decode(text, at);
        if (!isWhiteSpace(decoded.codePoint)) return false;  // U+FFFD for a bad byte is not
        at += decoded.length;
    }
    return true;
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
