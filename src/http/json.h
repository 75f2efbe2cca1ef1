#pragma once

// The JSON that Kelvra speaks: one writer for the flat objects it sends (the state record, the
// replies of "/action"), and two decoders for the objects it receives (an `actionRequest` from
// the control page, an `updateInfo` from the update service). The decoders are pure functions
// over a byte string and never throw.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::json {

// ---------------------------------------------------------------------------------------------
// Writing

// Appends `text` as a JSON string, quotes included, escaped so that it is safe inside a page:
// '"' and '\' escaped; "<", ">", "&" as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028
// \u2029 (both end a line in older JavaScript); control characters as \n \r \t \b \f or
// \u00xx; each byte that is not part of well-formed UTF-8 as \ufffd. Everything else,
// including DEL and well-formed multi-byte characters, is copied through.
void appendQuoted(std::string& out, std::string_view text);

template <class T>
concept Number = std::unsigned_integral<T> && !std::same_as<T, bool>;

// Builds one flat JSON object: keys sorted by byte value, no spaces, a line feed after the
// closing brace.
//
//     json::ObjectWriter writer;
//     writer.add("status", status);
//     writer.add("live", true);
//     std::string body = writer.finish();
//
// A key added twice keeps its last value.
class ObjectWriter {
public:
    void add(std::string_view key, std::string_view value);
    // Without this, a string literal would pick the bool overload.
    void add(std::string_view key, const char* value) { add(key, std::string_view(value)); }
    template <std::same_as<bool> Bool>
    void add(std::string_view key, Bool value) {
        addLiteral(key, value ? std::string_view("true") : std::string_view("false"));
    }
    template <Number Unsigned>
    void add(std::string_view key, Unsigned value) {
        addNumber(key, static_cast<std::uint64_t>(value));
    }
    // An empty list is written as [], never null.
    void add(std::string_view key, const std::vector<std::string>& values);

    // The finished object; the writer is empty again afterwards.
    std::string finish();

private:
    struct Member {
        std::string key;
        std::size_t begin;  // the encoded value in values_
        std::size_t end;
    };

    void addLiteral(std::string_view key, std::string_view literal);
    void addNumber(std::string_view key, std::uint64_t value);
    void beginMember(std::string_view key);
    void endMember();

    std::vector<Member> members_;
    std::string values_;  // every encoded value, back to back
};

// ---------------------------------------------------------------------------------------------
// Reading
//
// Both decoders read only the first JSON value of their input, after optional whitespace, and
// ignore whatever follows it. Keys are matched to the field names exactly, or else without
// regard to letter case (ASCII letters, plus U+017F "ſ" for s and U+212A KELVIN SIGN for k, as
// Go's encoding/json folds them); a later key overwrites an earlier one; other keys are ignored
// whatever their value. A JSON null leaves a field as it was. Strings are decoded as Go does:
// a byte that is not part of well-formed UTF-8, and a \u escape of an unpaired surrogate,
// become U+FFFD. Nesting deeper than 10000 levels is malformed.

enum class DecodeOutcome {
    Ok,
    Invalid,    // empty, malformed, not of the expected shape, or a field of the wrong type
    Truncated,  // the input ended before the first value did (only whitespace counts too)
};

// `actionRequest`, the body of a POST to "/action".
struct ActionRequest {
    std::string action;
    std::string mode;
    std::string source;
};

struct DecodedAction {
    DecodeOutcome outcome = DecodeOutcome::Invalid;
    ActionRequest request;  // meaningful with DecodeOutcome::Ok
};

// `body` is what the caller read of the request body, at most its first 8192 bytes. The value
// must be an object or null (null leaves every field empty); a field given as a number, a
// boolean, an object or an array makes the request Invalid. Truncated means the value did not
// end within `body`: when the body went on beyond what was passed, the caller answers and
// closes the connection.
//
// A top-level literal that ends exactly at the end of `body` counts as ended.
DecodedAction decodeActionRequest(std::string_view body);

// `updateInfo`, the update service's reply.
struct UpdateInfo {
    bool ok = false;
    std::string version;
    std::string downloadUrl;  // "download_url"
    std::string changelog;
};

// nullopt when the reply counts for nothing: not an object (null included), cut short,
// malformed, or "ok" not a boolean, or "version", "download_url" or "changelog" not a string.
std::optional<UpdateInfo> decodeUpdateInfo(std::string_view body);

}  // namespace kelvra::json
