#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace kelvra::json {
namespace {

using namespace std::string_literals;

std::string asJsonString(std::string_view text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

struct EscapeCase {
    std::string input;
    std::string expected;  // without the quotes
};

TEST(JsonWriter, EscapesStrings) {
    const EscapeCase cases[] = {
        {"", ""},
        {"Video diterima / 123", "Video diterima / 123"},
        {"say \"hi\"", R"(say \"hi\")"},
        {R"(C:\Kelvra\recordings)", R"(C:\\Kelvra\\recordings)"},
        {"<b>a&b</b>", R"(\u003cb\u003ea\u0026b\u003c/b\u003e)"},
        {"\n\r\t\b\f", R"(\n\r\t\b\f)"},
        {"\x00\x01\x1b\x1f"s, R"(\u0000\u0001\u001b\u001f)"},
        {"\x7f", "\x7f"},
        // Well-formed UTF-8 is copied, U+FFFD itself included; the line and paragraph
        // separators are not, their neighbours are.
        {"Kamera Ü € 😀 \xEF\xBF\xBD", "Kamera Ü € 😀 \xEF\xBF\xBD"},
        {"a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
        {"\u2027\u202A", "\u2027\u202A"},
        // Boundaries of well-formedness that are still well-formed.
        {"\xC2\x80 \xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF",
         "\xC2\x80 \xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF"},
        // One \ufffd per byte outside a well-formed sequence.
        {"a\xFF"
         "b",
         R"(a\ufffdb)"},
        {"\x80", R"(\ufffd)"},
        {"\xC0\x80", R"(\ufffd\ufffd)"},                      // overlong NUL
        {"\xC1\xBF", R"(\ufffd\ufffd)"},                      // overlong
        {"\xE0\x9F\xBF", R"(\ufffd\ufffd\ufffd)"},            // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", R"(\ufffd\ufffd\ufffd\ufffd)"},  // overlong four-byte form
        {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate U+D800
        {"\xED\xBF\xBF", R"(\ufffd\ufffd\ufffd)"},            // surrogate U+DFFF
        {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // U+110000
        {"\xF5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        {"\xF8\x88\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},
        {"\xE2\x82", R"(\ufffd\ufffd)"},  // cut short by the end
        {"\xE2\x82x", R"(\ufffd\ufffdx)"},
        {"\xE2\x80\xA8\xE2\x80", R"(\u2028\ufffd\ufffd)"},
        {"ok\xC3", R"(ok\ufffd)"},
        {"\xC3\xA9\xA9<", R"(é\ufffd\u003c)"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(asJsonString(c.input), "\"" + c.expected + "\"")
            << "input: " << testing::PrintToString(c.input);
    }
}

TEST(JsonWriter, AppendsToWhatIsThere) {
    std::string out = "x:";
    appendQuoted(out, "<");
    EXPECT_EQ(out, R"(x:"\u003c")");
}

TEST(JsonWriter, SortsKeysByByteValue) {
    ObjectWriter writer;
    writer.add("version", "1.2");
    writer.add("recording", false);
    writer.add("seq", std::numeric_limits<std::uint64_t>::max());
    writer.add("recFile", R"(recordings\a.mp4)");
    writer.add("ips", std::vector<std::string>{});
    writer.add("live", true);
    writer.add("hosts", std::vector<std::string>{"192.168.1.20", "<x>"});
    writer.add("Zeta", 0u);
    EXPECT_EQ(writer.finish(), R"({"Zeta":0,"hosts":["192.168.1.20","\u003cx\u003e"],"ips":[],"live":true,)"
                               R"("recFile":"recordings\\a.mp4","recording":false,)"
                               R"("seq":18446744073709551615,"version":"1.2"})"
                               "\n");
}

TEST(JsonWriter, EdgeCasesOfTheObject) {
    ObjectWriter writer;
    EXPECT_EQ(writer.finish(), "{}\n");

    // A string literal is a string, not a bool.
    writer.add("file", "");
    EXPECT_EQ(writer.finish(), "{\"file\":\"\"}\n");

    // finish() left the writer empty; a repeated key keeps its last value.
    writer.add("status", "Siap");
    writer.add("mode", std::string("demo"));
    writer.add("status", "Berhenti");
    EXPECT_EQ(writer.finish(), "{\"mode\":\"demo\",\"status\":\"Berhenti\"}\n");

    // Keys are escaped like values.
    writer.add("a<b\xFF", "x");
    EXPECT_EQ(writer.finish(), "{\"a\\u003cb\\ufffd\":\"x\"}\n");
}

// Any bytes give text that a JSON parser accepts, and well-formed text comes back unchanged.
TEST(JsonWriter, OutputParsesBack) {
    std::mt19937 random(20250307);
    const std::string pieces[] = {"a",    "\"", "\\",     "<",      "&",      "\x01", "\x1f",
                                  "\x7f", "é",  "\u2028", "\u2029", "\uFFFD", "😀",    "\U0010FFFF"};
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        std::string text;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) {
            bytes.push_back(static_cast<char>(random() % 256));
            text += pieces[random() % std::size(pieces)];
        }
        const auto parsedBytes = nlohmann::json::parse(asJsonString(bytes), nullptr, false);
        ASSERT_FALSE(parsedBytes.is_discarded()) << testing::PrintToString(bytes);
        const auto parsedText = nlohmann::json::parse(asJsonString(text), nullptr, false);
        ASSERT_FALSE(parsedText.is_discarded()) << testing::PrintToString(text);
        EXPECT_EQ(parsedText.get<std::string>(), text);
    }
}

}  // namespace
}  // namespace kelvra::json
