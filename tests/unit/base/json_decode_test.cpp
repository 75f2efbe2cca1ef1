#include "base/json_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::json {
namespace {

struct ActionCase {
    std::string body;
    DecodeOutcome outcome;
    std::string action = {};
    std::string mode = {};
    std::string source = {};
    bool reconnect = true;
};

std::string outcomeName(DecodeOutcome outcome) {
    switch (outcome) {
        case DecodeOutcome::Ok:
            return "Ok";
        case DecodeOutcome::Invalid:
            return "Invalid";
        case DecodeOutcome::Truncated:
            return "Truncated";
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
    EXPECT_EQ(decoded.request.reconnect, c.reconnect) << "body: " << shown;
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
        {R"({"x":1e400,"y":[{"z":[true,false,null,-0.5E-3,"\u0041"]}],"action":"stop"})", Ok, "stop"},
        {R"({"":"","actions":"start","actio":"start","action":"stop"})", Ok, "stop"},
        // "reconnect": a boolean, true when missing or null.
        {R"({"action":"start","mode":"rtmp","source":"","reconnect":false})", Ok, "start", "rtmp", "", false},
        {R"({"action":"start","reconnect":true})", Ok, "start"},
        {R"({"action":"start","reconnect":null})", Ok, "start"},
        {R"({"action":"start","Reconnect":false})", Ok, "start", "", "", false},
        {R"({"action":"start","reconnect":"false"})", Invalid},
        {R"({"action":"start","reconnect":0})", Invalid},
    };
    for (const ActionCase& c : cases) expectDecodes(c);
}

TEST(ActionRequest, KeyMatching) {
    const ActionCase cases[] = {
        {R"({"Action":"stop"})", Ok, "stop"},
        {R"({"ACTION":"stop","MoDe":"demo","SOURCE":"x"})", Ok, "stop", "demo", "x"},
        {R"({"act\u0069on":"stop"})", Ok, "stop"},  // keys are compared after unescaping
        {"{\"\xC5\xBF"
         "ource\":\"x\"}",
         Ok, "", "", "x"},  // U+017F long s
        {"{\"\xC5\xBF"
         "OURCE\":\"x\"}",
         Ok, "", "", "x"},
        {"{\"a\xC3\xA7tion\":\"stop\"}", Ok},  // no other letter folds to c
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
        {"{\"source\":\"a\xFF"
         "b\xC0\x80\"}",
         Ok, "", "", "a\uFFFDb\uFFFD\uFFFD"},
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
        return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"action\":\"stop\"}";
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
