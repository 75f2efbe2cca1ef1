#pragma once

// The JSON that Kelvra writes: the flat objects it sends (the state record, the replies of
// "/action"). The objects it receives are read by json_decode.h.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::json {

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

}  // namespace kelvra::json
