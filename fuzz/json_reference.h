#pragma once

// A second opinion on the request decoders: nlohmann/json reads the first JSON value through
// its SAX interface (which keeps the order and the repeats of an object's keys), and the
// documented key rules pick the fields. nlohmann is stricter than our decoders in three
// places, which `comparable` leaves out: it refuses bytes that are not UTF-8 and escaped
// unpaired surrogates inside strings (both become U+FFFD for us), and it skips a byte-order
// mark (for us a value cannot begin with one).

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace kelvra::fuzz {

enum class Kind { String, Null, Boolean, Other };

struct Member {
    std::string key;
    Kind kind = Kind::Other;
    std::string text;   // with Kind::String
    bool flag = false;  // with Kind::Boolean
};

struct TopValue {
    enum class Shape { Object, Null, Other } shape = Shape::Other;
    std::vector<Member> members;  // of an object, in order, repeats kept
};

class FirstValueReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    TopValue top;

    bool null() override { return scalar(Kind::Null); }
    bool boolean(bool value) override {
        if (depth_ == 1) current_.flag = value;
        return scalar(Kind::Boolean);
    }
    bool number_integer(number_integer_t) override { return scalar(Kind::Other); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
    bool string(string_t& value) override {
        if (depth_ == 1) current_.text = value;
        return scalar(Kind::String);
    }
    bool binary(binary_t&) override { return scalar(Kind::Other); }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& value) override {
        if (depth_ == 1) {
            current_ = Member{};
            current_.key = value;
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool scalar(Kind kind) {
        if (depth_ == 0) {
            top.shape = kind == Kind::Null ? TopValue::Shape::Null : TopValue::Shape::Other;
        } else if (depth_ == 1) {
            current_.kind = kind;
            top.members.push_back(current_);
        }
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0) {
            top.shape = object ? TopValue::Shape::Object : TopValue::Shape::Other;
        } else if (depth_ == 1) {
            current_.kind = Kind::Other;
            top.members.push_back(current_);
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    Member current_;
};

// The first value of `input`, or nullopt when nlohmann finds it malformed or cut short.
inline std::optional<TopValue> readFirstValue(std::string_view input) {
    FirstValueReader reader;
    try {
        if (!nlohmann::json::sax_parse(input.begin(), input.end(), &reader,
                                       nlohmann::json::input_format_t::json, /*strict=*/false))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return reader.top;
}

// Whether nlohmann's opinion counts for `input` (see the top of this file). Deep nesting is
// left out too: our decoders stop at 10000 levels.
inline bool comparable(std::string_view input) {
    if (input.substr(0, 3) == "\xEF\xBB\xBF") return false;
    std::size_t open = 0;
    for (std::size_t at = 0; at < input.size(); ++at) {
        const char c = input[at];
        if (c == '[' || c == '{') ++open;
        if (static_cast<unsigned char>(c) >= 0x80 && utf8::sequenceLength(input, at) == 0) return false;
        if (c == '\\' && at + 2 < input.size() && input[at + 1] == 'u' &&
            (input[at + 2] == 'd' || input[at + 2] == 'D'))
            return false;
    }
    return open < 9000;
}

// Letter case folded as the decoders document it: ASCII letters, and U+017F and U+212A for
// "s" and "k". `name` is lower-case ASCII.
inline bool foldsTo(std::string_view key, std::string_view name) {
    std::string folded;
    for (std::size_t at = 0; at < key.size();) {
        if (key.substr(at, 2) == "\xC5\xBF") {
            folded += 's';
            at += 2;
        } else if (key.substr(at, 3) == "\xE2\x84\xAA") {
            folded += 'k';
            at += 3;
        } else {
            char c = key[at++];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            folded += c;
        }
    }
    return folded == name;
}

// The field that `key` fills of `names`: an exact match, else one without regard to case.
inline std::optional<std::size_t> fieldOf(std::string_view key, const std::vector<std::string_view>& names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (key == names[i]) return i;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (foldsTo(key, names[i])) return i;
    return std::nullopt;
}

}  // namespace kelvra::fuzz
