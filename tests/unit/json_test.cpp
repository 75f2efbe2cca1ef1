#include "http/json.h"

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
        {"a\xFF" "b", R"(a\ufffdb)"},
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
        EXPECT_EQ(asJsonString(c.input), "\"" + c.expected + "\"") << "input: " << testing::PrintToString(c.input);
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
    EXPECT_EQ(writer.finish(),
              R"({"Zeta":0,"hosts":["192.168.1.20","\u003cx\u003e"],"ips":[],"live":true,)"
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
    const std::string pieces[] = {"a",  "\"", "\\", "<",    "&",    "\x01", "\x1f",
                                  "\x7f", "é", "\u2028", "\u2029", "\uFFFD", "😀", "\U0010FFFF"};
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

struct ActionCase {
    std::string body;
    DecodeOutcome outcome;
    std::string action = {};
    std::string mode = {};
    std::string source = {};
};

std::string outcomeName(DecodeOutcome outcome) {
    switch (outcome) {
        case DecodeOutcome::Ok: return "Ok";
        case DecodeOutcome::Invalid: return "Invalid";
        case DecodeOutcome::Truncated: return "Truncated";
    }
    return "?";
}

void expectDecodes(const ActionCase& c) {
    const DecodedAction decoded = decodeActionRequest(c.body);
    const std::string shown = c.body.size() > 80 ? c.body.substr(0, 80) + "..." : c.body;
    EXPECT_EQ(outcomeName(decoded.outcome), outcomeName(c.outcome)) << "body: " << shown;
    if (decoded.outcome != DecodeOutcome::Ok || c.outcome != DecodeOutcome::Ok) return;
    EXPECT_EQ(decoded.request.action, c.action) << "body: " << shown;
    EXPECT_EQ(decoded.request.mode, c.mode) << "body: " << shown;
    EXPECT_EQ(decoded.request.source, c.source) << "body: " << shown;
}

constexpr DecodeOutcome Ok = DecodeOutcome::Ok;
constexpr DecodeOutcome Invalid = DecodeOutcome::Invalid;
constexpr DecodeOutcome Truncated = DecodeOutcome::Truncated;

TEST(ActionRequest, Shapes) {
    const ActionCase cases[] = {
        {R"({"action":"start","mode":"network","source":"rtsp://cam/1"})", Ok, "start", "network",
         "rtsp://cam/1"},
        {"null", Ok},
        {" \t\r\n{\"action\":\"stop\"}", Ok, "stop"},
        {"{}", Ok},
        {R"( { "action" : "stop" , "mode" : "" } )", Ok, "stop"},
        // Only the first value counts.
        {R"({"action":"stop"} and then {)", Ok, "stop"},
        {R"({"action":"stop"}{"action":"exit"})", Ok, "stop"},
        {"nullx", Ok},
        {"null {\"action\":\"stop\"}", Ok},
        // Not an object.
        {"", Invalid},
        {"[]", Invalid},
        {R"(["stop"])", Invalid},
        {R"("stop")", Invalid},
        {"1", Invalid},
        {"true", Invalid},
        {"\xEF\xBB\xBF{}", Invalid},  // byte order mark
        {"action=stop", Invalid},
        // Fields of another type.
        {R"({"action":1})", Invalid},
        {R"({"action":true})", Invalid},
        {R"({"action":{"name":"stop"}})", Invalid},
        {R"({"action":["stop"]})", Invalid},
        {R"({"action":"start","mode":0})", Invalid},
        {R"({"source":false,"action":"start"})", Invalid},
        // Null leaves a field as it is.
        {R"({"action":null,"mode":null,"source":null})", Ok},
        {R"({"action":"stop","action":null})", Ok, "stop"},
        // Other keys are ignored whatever they hold.
        {R"({"x":1e400,"y":[{"z":[true,false,null,-0.5E-3,"\u0041"]}],"action":"stop"})", Ok,
         "stop"},
        {R"({"":"","actions":"start","actio":"start","action":"stop"})", Ok, "stop"},
    };
    for (const ActionCase& c : cases) expectDecodes(c);
}

TEST(ActionRequest, KeyMatching) {
    const ActionCase cases[] = {
        {R"({"Action":"stop"})", Ok, "stop"},
        {R"({"ACTION":"stop","MoDe":"demo","SOURCE":"x"})", Ok, "stop", "demo", "x"},
        {R"({"act\u0069on":"stop"})", Ok, "stop"},  // keys are compared after unescaping
        {"{\"\xC5\xBF" "ource\":\"x\"}", Ok, "", "", "x"},      // U+017F long s
        {"{\"\xC5\xBF" "OURCE\":\"x\"}", Ok, "", "", "x"},
        {"{\"a\xC3\xA7tion\":\"stop\"}", Ok},                  // no other letter folds to c
        {R"({"action ":"stop"})", Ok},
        // A later key overwrites an earlier one, whichever spelling either has.
        {R"({"action":"stop","action":"start"})", Ok, "start"},
        {R"({"action":"stop","Action":"start"})", Ok, "start"},
        {R"({"Action":"stop","action":"start"})", Ok, "start"},
        // Values are compared by the caller, not here: a capitalised name stays as sent.
        {R"({"action":"STOP"})", Ok, "STOP"},
    };
    for (const ActionCase& c : cases) expectDecodes(c);
}

TEST(ActionRequest, StringEscapesAndBadBytes) {
    const ActionCase cases[] = {
        {R"({"source":"a\"b\\c\/d\b\f\n\r\t"})", Ok, "", "", "a\"b\\c/d\b\f\n\r\t"},
        {R"({"source":"Kamera \u00dc \u20ac"})", Ok, "", "", "Kamera Ü €"},
        {R"({"source":"Kamera Ü"})", Ok, "", "", "Kamera Ü"},
        {R"({"source":"\ud83d\ude00"})", Ok, "", "", "😀"},
        {R"({"source":"\uD83D\uDE00"})", Ok, "", "", "😀"},
        // Unpaired surrogates and bytes outside well-formed UTF-8 become U+FFFD.
        {R"({"source":"\ud800"})", Ok, "", "", "\uFFFD"},
        {R"({"source":"\ud83dx"})", Ok, "", "", "\uFFFDx"},
        {R"({"source":"\ude00\ud83d\ude00"})", Ok, "", "", "\uFFFD😀"},
        {R"({"source":"\ud83d\ud83d\ude00"})", Ok, "", "", "\uFFFD😀"},
        {R"({"source":"\ud83d\n"})", Ok, "", "", "\uFFFD\n"},
        {"{\"source\":\"a\xFF" "b\xC0\x80\"}", Ok, "", "", "a\uFFFDb\uFFFD\uFFFD"},
        {"{\"source\":\"\xED\xA0\x80\"}", Ok, "", "", "\uFFFD\uFFFD\uFFFD"},
        // Malformed strings.
        {"{\"source\":\"a\nb\"}", Invalid},
        {"{\"source\":\"a\x01\"}", Invalid},
        {R"({"source":"\x41"})", Invalid},
        {R"({"source":"\u00G0"})", Invalid},
        {R"({"source":'x'})", Invalid},
    };
    for (const ActionCase& c : cases) expectDecodes(c);
}

TEST(ActionRequest, Malformed) {
    const ActionCase cases[] = {
        {R"({"action":"stop",})", Invalid},
        {R"({"action" "stop"})", Invalid},
        {R"({action:"stop"})", Invalid},
        {R"({"action":"stop"])", Invalid},
        {R"({"action":"stop";"mode":"demo"})", Invalid},
        {R"({"x":[1,]})", Invalid},
        {R"({"x":[1 2]})", Invalid},
        {R"({"x":{"a"}})", Invalid},
        {R"({"x":01})", Invalid},
        {R"({"x":1.})", Invalid},
        {R"({"x":.5})", Invalid},
        {R"({"x":+1})", Invalid},
        {R"({"x":-})", Invalid},
        {R"({"x":1e})", Invalid},
        {R"({"x":NaN})", Invalid},
        {R"({"x":tru})", Invalid},
        {R"({"x":nulL})", Invalid},
        {"nul!", Invalid},
        // A wrong type followed by a syntax error is still just invalid.
        {R"({"action":1,})", Invalid},
    };
    for (const ActionCase& c : cases) expectDecodes(c);
}

// The value did not end within what the caller passed.
TEST(ActionRequest, CutShort) {
    const ActionCase cases[] = {
        {" ", Truncated},
        {"{", Truncated},
        {"{ ", Truncated},
        {R"({"act)", Truncated},
        {R"({"action")", Truncated},
        {R"({"action":)", Truncated},
        {R"({"action":"sto)", Truncated},
        {R"({"action":"stop")", Truncated},
        {R"({"action":"stop",)", Truncated},
        {R"({"action":"stop", )", Truncated},
        {R"({"action":"\)", Truncated},
        {R"({"action":"\u00)", Truncated},
        {R"({"action":"\ud83d\ude0)", Truncated},
        {"{\"action\":\"\xE2\x82", Truncated},
        {R"({"x":[1,2)", Truncated},
        {R"({"x":{"y":)", Truncated},
        {R"({"x":tr)", Truncated},
        {R"({"x":1)", Truncated},
        {R"({"x":-)", Truncated},
        {R"({"x":1.)", Truncated},
        {R"({"x":1e+)", Truncated},
        {"nu", Truncated},
        {"[1,", Truncated},
        {"\"abc", Truncated},
        // A wrong type earlier does not hide that the value was cut short.
        {R"({"action":1,"source":"abc)", Truncated},
    };
    for (const ActionCase& c : cases) expectDecodes(c);

    // What the handler passes: the first 8192 bytes of a longer body.
    const std::string longBody =
        R"({"action":"start","mode":"network","source":")" + std::string(9000, 'a') + "\"}";
    expectDecodes({longBody.substr(0, 8192), Truncated});
    expectDecodes({longBody, Ok, "start", "network", std::string(9000, 'a')});
}

TEST(ActionRequest, NestingDepth) {
    // The request object is one level; ignored values may add up to 9999 more.
    const auto nested = [](std::size_t depth) {
        return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
               ",\"action\":\"stop\"}";
    };
    expectDecodes({nested(9999), Ok, "stop"});
    expectDecodes({nested(10000), Invalid});
    // Too deep is malformed as soon as it is seen, even when the input then ends.
    expectDecodes({"{\"x\":" + std::string(20000, '['), Invalid});
    expectDecodes({"{\"x\":" + std::string(200, '{'), Invalid});
    expectDecodes({"{\"x\":" + std::string(200, '['), Truncated});
}

}  // namespace
}  // namespace kelvra::json
