#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::utf8 {
namespace {

TEST(Utf8, DecodeTakesOnlyWellFormedSequences) {
    struct Case {
        std::string text;
        char32_t codePoint;
        std::size_t length;
    };
    const Case cases[] = {
        {"a", U'a', 1},
        {"\xC2\xA0", 0xA0, 2},
        {"\xE3\x80\x80", 0x3000, 3},
        {"\xF0\x9F\x9A\x81", 0x1F681, 4},
        {"\xC0\xA0", 0xFFFD, 1},          // an overlong space
        {"\xE0\x80\xA0", 0xFFFD, 1},      // an overlong space, three bytes
        {"\xED\xA0\x80", 0xFFFD, 1},      // a surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
        {"\xE3\x80", 0xFFFD, 1},          // cut short
        {"\x80", 0xFFFD, 1},              // a stray continuation byte
    };
    for (const Case& c : cases) {
        const Decoded decoded = decode(c.text, 0);
        EXPECT_EQ(decoded.codePoint, c.codePoint) << c.text;
        EXPECT_EQ(decoded.length, c.length) << c.text;
    }
}

TEST(Utf8, BlankMeansOnlyUnicodeWhiteSpace) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {" \t\r\n\v\f", true},
        {"\xC2\x85\xC2\xA0\xE2\x80\xA8\xE3\x80\x80", true},  // NEL, NBSP, LINE SEPARATOR, ideographic
        {" x ", false},
        {"\xC2\xA0x", false},
        {"\xC0\xA0", false},  // an overlong form of a space is not a space
        {"\xE0\x80\xA0", false},
        {"\xE2\x80\x8B", false},  // ZERO WIDTH SPACE is not white space
    };
    for (const auto& [text, blank] : cases) EXPECT_EQ(isBlank(text), blank) << text;
}

}  // namespace
}  // namespace kelvra::utf8
