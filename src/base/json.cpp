#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.h"
#include "base/utf8.h"

namespace kelvra::json {

namespace {

// ASCII bytes copied through as they are. "<", ">" and "&" are not: a record put into a page's
// script must not be able to close the script element or start an entity.
constexpr std::array<bool, 128> plainTable = [] {
    std::array<bool, 128> table{};
    for (int c = 0x20; c < 128; ++c) table[c] = true;
    for (char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = false;
    return table;
}();

void appendEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        default:
            break;
    }
    out += "\\u00";
    out.push_back(text::lowerHexDigits[c >> 4]);
    out.push_back(text::lowerHexDigits[c & 0xF]);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t plainStart = 0;  // bytes from here up to `at` are copied in one go
    std::size_t at = 0;
    const auto flushPlain = [&] { out.append(text.substr(plainStart, at - plainStart)); };
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (plainTable[c]) {
                ++at;
                continue;
            }
            flushPlain();
            appendEscape(out, c);
            plainStart = ++at;
            continue;
        }
        const std::size_t length = utf8::sequenceLength(text, at);
        if (length == 0) {
            flushPlain();
            out += "\\ufffd";
            plainStart = ++at;
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xA8) {
            flushPlain();
            out += static_cast<unsigned char>(text[at + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            at += 3;
            plainStart = at;
            continue;
        }
        at += length;
    }
    flushPlain();
    out.push_back('"');
}

void ObjectWriter::beginMember(std::string_view key) {
    members_.push_back({std::string(key), values_.size(), 0});
}

void ObjectWriter::endMember() {
    members_.back().end = values_.size();
}

void ObjectWriter::add(std::string_view key, std::string_view value) {
    beginMember(key);
    appendQuoted(values_, value);
    endMember();
}

void ObjectWriter::add(std::string_view key, const std::vector<std::string>& values) {
    beginMember(key);
    values_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) values_.push_back(',');
        appendQuoted(values_, values[i]);
    }
    values_.push_back(']');
    endMember();
}

void ObjectWriter::addLiteral(std::string_view key, std::string_view literal) {
    beginMember(key);
    values_.append(literal);
    endMember();
}

void ObjectWriter::addNumber(std::string_view key, std::uint64_t value) {
    std::array<char, 20> digits;  // 18446744073709551615 has twenty
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)error;  // twenty digits always suffice
    addLiteral(key, std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

std::string ObjectWriter::finish() {
    // std::string compares as unsigned char, so this is byte-value order. Stable, so that of
    // two members with one key the later one comes last and wins below.
    std::stable_sort(members_.begin(), members_.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    std::string out;
    out.reserve(values_.size() + members_.size() * 24 + 3);
    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        const Member& member = members_[i];
        if (i + 1 < members_.size() && members_[i + 1].key == member.key) continue;
        if (!first) out.push_back(',');
        first = false;
        appendQuoted(out, member.key);
        out.push_back(':');
        out.append(values_, member.begin, member.end - member.begin);
    }
    out += "}\n";
    members_.clear();
    values_.clear();
    return out;
}

}  // namespace kelvra::json
