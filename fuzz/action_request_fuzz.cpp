// decodeActionRequest on any bytes: it never crashes, it agrees with nlohmann on every input
// both can judge, and it tells a value that the body cut short from one that is malformed:
// the difference decides whether the server may read the connection's next request.

#include <algorithm>

#include "check.h"
#include "base/json_decode.h"
#include "json_reference.h"

namespace {

using kelvra::json::DecodedAction;
using kelvra::json::DecodeOutcome;
using namespace kelvra::fuzz;

bool same(const DecodedAction& a, const DecodedAction& b) {
    return a.outcome == b.outcome && a.request.action == b.request.action &&
           a.request.mode == b.request.mode && a.request.source == b.request.source &&
           a.request.reconnect == b.request.reconnect;
}

// What the documented rules make of nlohmann's reading of the first value.
DecodedAction expectedFrom(const TopValue& top) {
    DecodedAction expected;
    if (top.shape == TopValue::Shape::Other) return expected;  // Invalid
    expected.outcome = DecodeOutcome::Ok;
    std::string* fields[] = {&expected.request.action, &expected.request.mode, &expected.request.source};
    bool wrongType = false;
    for (const Member& member : top.members) {
        auto field = fieldOf(member.key, {"action", "mode", "source", "reconnect"});
        if (!field || member.kind == Kind::Null) continue;
        if (*field == 3 && member.kind == Kind::Boolean)
            expected.request.reconnect = member.flag;
        else if (*field != 3 && member.kind == Kind::String)
            *fields[*field] = member.text;
        else
            wrongType = true;
    }
    if (wrongType) return {};
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = asText(data, size);
    const DecodedAction whole = kelvra::json::decodeActionRequest(body);
    if (whole.outcome != DecodeOutcome::Ok)
        require(whole.request.action.empty() && whole.request.mode.empty() && whole.request.source.empty() &&
                    whole.request.reconnect,
                "a refused request fills no field");
    if (body.empty()) require(whole.outcome == DecodeOutcome::Invalid, "an empty body is invalid");

    if (comparable(body)) {
        auto reference = readFirstValue(body);
        if (reference) {
            require(same(whole, expectedFrom(*reference)), "the decoder agrees with nlohmann");
        } else {
            require(whole.outcome != DecodeOutcome::Ok, "what nlohmann refuses is never accepted");
        }
    }

    // Prefixes: once the value has ended, more bytes change nothing. For an object, also: a
    // value cut short stays cut short in every shorter body, and an error found early is not
    // undone by what follows. (A top-level number that runs to the end of the body counts as
    // ended, so a longer body may find it cut short instead: "0" is invalid, "0." cut short.
    // Neither is an object, so neither is ever accepted.)
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    const bool opensObject = first != std::string_view::npos && body[first] == '{';
    const std::size_t step = std::max<std::size_t>(1, size / 48);
    for (std::size_t length = 1; length < size; length += step) {
        const DecodedAction prefix = kelvra::json::decodeActionRequest(body.substr(0, length));
        if (prefix.outcome == DecodeOutcome::Ok) require(same(prefix, whole), "trailing bytes are ignored");
        if (!opensObject) continue;
        if (prefix.outcome == DecodeOutcome::Invalid)
            require(whole.outcome == DecodeOutcome::Invalid, "an error in the prefix stays an error");
        if (whole.outcome == DecodeOutcome::Truncated)
            require(prefix.outcome == DecodeOutcome::Truncated,
                    "a prefix of a cut-short object is cut short");
    }
    return 0;
}
