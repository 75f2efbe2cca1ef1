// The JSON writer on any values: its output always parses as JSON (nlohmann, strict), with
// the keys sorted by byte value, the last value of a repeated key, every well-formed string
// back unchanged, and each byte that is not part of well-formed UTF-8 back as U+FFFD. Nothing
// that could end a script element or a line in a page ("<", ">", "&", U+2028, U+2029, control
// characters) appears raw.
//
// Input: a series of members, each a selector byte (key and value kind) and its value's
// bytes: a length byte and that many bytes for a string, one byte for a boolean, eight for a
// number, a count and strings for a list.

#include <map>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "check.h"
#include "base/json.h"

namespace {

using kelvra::fuzz::require;
using Value = std::variant<std::string, bool, std::uint64_t, std::vector<std::string>>;

// Keys are the program's own constants, so well-formed; a few need escaping all the same.
constexpr std::string_view keys[] = {"log",   "Log", "recFile",  "recording", "seq",  "a<b>&c",
                                     "\"q\"", "",    "\xC3\xA9", "z",         "\x7F", "ips"};

// Decodes one code point at `at` the long way; its length, or 0 when the bytes there are not
// well-formed UTF-8 (cut short, a bad continuation, overlong, a surrogate, beyond U+10FFFF).
std::size_t wellFormedLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length;
    char32_t value;
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0)
        length = 2, value = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0)
        length = 3, value = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0)
        length = 4, value = lead & 0x07;
    else
        return 0;
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        value = value << 6 | (next & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
    return length;
}

// `text` as a reader of the output must see it.
std::string readable(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = wellFormedLength(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string text() {
        const std::size_t wanted = byte();
        const std::size_t length = std::min(wanted, size_ - at_);
        std::string out(reinterpret_cast<const char*>(data_ + at_), length);
        at_ += length;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

void requireEscaped(std::string_view json) {
    for (std::size_t at = 0; at < json.size(); ++at) {
        const auto c = static_cast<unsigned char>(json[at]);
        require(c >= 0x20 && c != '<' && c != '>' && c != '&', "no raw control character, <, > or &");
        require(json.substr(at, 3) != "\xE2\x80\xA8" && json.substr(at, 3) != "\xE2\x80\xA9",
                "no raw line or paragraph separator");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    kelvra::json::ObjectWriter writer;
    std::map<std::string, Value> expected;  // std::string orders by byte value
    std::vector<std::string> quotedInputs;
    while (!input.empty()) {
        const std::uint8_t selector = input.byte();
        const std::string key(keys[(selector >> 2) % std::size(keys)]);
        switch (selector & 3) {
            case 0: {
                std::string value = input.text();
                writer.add(key, value);
                quotedInputs.push_back(value);
                expected[key] = std::move(value);
                break;
            }
            case 1: {
                const bool value = input.byte() & 1;
                writer.add(key, value);
                expected[key] = value;
                break;
            }
            case 2: {
                std::uint64_t value = 0;
                for (int i = 0; i < 8; ++i) value = value << 8 | input.byte();
                writer.add(key, value);
                expected[key] = value;
                break;
            }
            default: {
                std::vector<std::string> values(input.byte() % 5);
                for (std::string& value : values) value = input.text();
                writer.add(key, values);
                expected[key] = std::move(values);
                break;
            }
        }
    }
    const std::string out = writer.finish();
    require(out.size() >= 3 && out.substr(out.size() - 2) == "}\n", "the object ends with } and a line feed");
    requireEscaped(std::string_view(out).substr(0, out.size() - 1));

    nlohmann::ordered_json parsed;
    try {
        parsed = nlohmann::ordered_json::parse(out.substr(0, out.size() - 1));
    } catch (const std::exception&) {
        require(false, "the output parses as JSON");
    }
    require(parsed.is_object() && parsed.size() == expected.size(), "one member per key");
    auto member = parsed.begin();
    for (const auto& [key, value] : expected) {
        require(member.key() == key, "keys come sorted by byte value");
        if (auto* text = std::get_if<std::string>(&value)) {
            require(member->is_string() && member->get<std::string>() == readable(*text),
                    "a string comes back as written, bad bytes as U+FFFD");
        } else if (auto* flag = std::get_if<bool>(&value)) {
            require(member->is_boolean() && member->get<bool>() == *flag, "a boolean comes back");
        } else if (auto* number = std::get_if<std::uint64_t>(&value)) {
            require(member->is_number_unsigned() && member->get<std::uint64_t>() == *number,
                    "a number comes back exactly");
        } else {
            const auto& list = std::get<std::vector<std::string>>(value);
            require(member->is_array() && member->size() == list.size(), "a list keeps its length");
            for (std::size_t i = 0; i < list.size(); ++i)
                require((*member)[i].get<std::string>() == readable(list[i]), "a list's strings come back");
        }
        ++member;
    }

    // A well-formed string round-trips byte for byte, also on its own and after other text.
    for (const std::string& text : quotedInputs) {
        std::string quoted = "x";
        kelvra::json::appendQuoted(quoted, text);
        require(quoted.front() == 'x', "appendQuoted keeps what was there");
        requireEscaped(std::string_view(quoted).substr(1));
        std::string back;
        try {
            back = nlohmann::json::parse(quoted.substr(1)).get<std::string>();
        } catch (const std::exception&) {
            require(false, "a quoted string parses as a JSON string");
        }
        if (readable(text) == text)
            require(back == text, "a well-formed string round-trips");
        else
            require(back == readable(text), "bad bytes come back as U+FFFD, one per byte");
    }
    return 0;
}
