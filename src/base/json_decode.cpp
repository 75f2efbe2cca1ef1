// The two decoders of json_decode.h, over one small scanner of our own. Its rules are those of Go's
// encoding/json, a lenient and precisely documented set: the same grammar, case-insensitive
// keys, and U+FFFD for bad UTF-8 and unpaired surrogates instead of an error. It also tells a
// value that is malformed from one that the input cut short, which a general-purpose parser
// does not report reliably, and it never throws.

#include "base/json_decode.h"

#include <span>

#include "base/text.h"
#include "base/utf8.h"

namespace kelvra::json {

namespace {

// As deep as Go's decoder goes before it calls the input malformed.
constexpr std::size_t maxDepth = 10000;

enum class Step { Done, Invalid, Truncated };

class Scanner {
public:
    explicit Scanner(std::string_view input) : input_(input) {}

    bool atEnd() const { return at_ == input_.size(); }
    char peek() const { return input_[at_]; }
    void advance() { ++at_; }

    void skipWhitespace() {
        while (!atEnd()) {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++at_;
        }
    }

    // Skips whitespace, then requires `c` and steps over it.
    Step expect(char c) {
        skipWhitespace();
        if (atEnd()) return Step::Truncated;
        if (peek() != c) return Step::Invalid;
        ++at_;
        return Step::Done;
    }

    // At the first letter of "true", "false" or "null".
    Step literal(std::string_view word) {
        for (char c : word) {
            if (atEnd()) return Step::Truncated;
            if (peek() != c) return Step::Invalid;
            ++at_;
        }
        return Step::Done;
    }

    // At '-' or a digit: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    Step number() {
        if (peek() == '-') ++at_;
        if (atEnd()) return Step::Truncated;
        if (peek() == '0') {
            ++at_;
        } else if (Step step = digits(); step != Step::Done) {
            return step;
        }
        if (!atEnd() && peek() == '.') {
            ++at_;
            if (Step step = digits(); step != Step::Done) return step;
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) ++at_;
            if (Step step = digits(); step != Step::Done) return step;
        }
        return Step::Done;
    }

    // At the opening quote. Decodes into `out` unless it is null.
    Step string(std::string* out) {
        ++at_;
        for (;;) {
            std::size_t plainStart = at_;
            while (!atEnd()) {
                const auto c = static_cast<unsigned char>(peek());
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++at_;
            }
            if (out) out->append(input_.substr(plainStart, at_ - plainStart));
            if (atEnd()) return Step::Truncated;
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++at_;
                return Step::Done;
            }
            if (c < 0x20) return Step::Invalid;
            if (c == '\\') {
                if (Step step = escape(out); step != Step::Done) return step;
                continue;
            }
            const std::size_t length = utf8::sequenceLength(input_, at_);
            if (out) {
                if (length == 0) {
                    out->append(utf8::replacementCharacter);
                } else {
                    out->append(input_.substr(at_, length));
                }
            }
            at_ += length == 0 ? 1 : length;
        }
    }

    // Skips one value of any kind. `depth` counts the containers already open around it.
    // Iterative, so that deep nesting costs heap, not stack.
    Step value(std::size_t depth) {
        std::string open;  // '{' or '[' per container opened here
        for (;;) {
            // A value starts here.
            skipWhitespace();
            if (atEnd()) return Step::Truncated;
            const char c = peek();
            Step step = Step::Done;
            if (c == '{' || c == '[') {
                if (depth + open.size() + 1 > maxDepth) return Step::Invalid;
                ++at_;
                skipWhitespace();
                if (atEnd()) return Step::Truncated;
                if (peek() == (c == '{' ? '}' : ']')) {
                    ++at_;
                } else {
                    open.push_back(c);
                    if (c == '{' && (step = memberName(nullptr)) != Step::Done) return step;
                    continue;
                }
            } else if (c == '"') {
                step = string(nullptr);
            } else if (c == 't') {
                step = literal("true");
            } else if (c == 'f') {
                step = literal("false");
            } else if (c == 'n') {
                step = literal("null");
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                step = number();
            } else {
                return Step::Invalid;
            }
            if (step != Step::Done) return step;

            // A value ended here: close containers until one goes on with a comma.
            for (;;) {
                if (open.empty()) return Step::Done;
                skipWhitespace();
                if (atEnd()) return Step::Truncated;
                const char next = peek();
                ++at_;
                if (next == (open.back() == '{' ? '}' : ']')) {
                    open.pop_back();
                    continue;
                }
                if (next != ',') return Step::Invalid;
                if (open.back() == '{' && (step = memberName(nullptr)) != Step::Done) return step;
                break;
            }
        }
    }

    // A member's name and its colon, whitespace around them skipped. Decodes into `name`
    // unless it is null.
    Step memberName(std::string* name) {
        skipWhitespace();
        if (atEnd()) return Step::Truncated;
        if (peek() != '"') return Step::Invalid;
        if (Step step = string(name); step != Step::Done) return step;
        return expect(':');
    }

private:
    Step digits() {
        if (atEnd()) return Step::Truncated;
        if (peek() < '0' || peek() > '9') return Step::Invalid;
        while (!atEnd() && peek() >= '0' && peek() <= '9') ++at_;
        return Step::Done;
    }

    // Four hex digits after "\u"; -1 when they are not.
    static int hexQuad(std::string_view digits) {
        int value = 0;
        for (char c : digits) {
            const int digit = text::hexDigitValue(c);
            if (digit < 0) return -1;
            value = value * 16 + digit;
        }
        return value;
    }

    // At the backslash.
    Step escape(std::string* out) {
        ++at_;
        if (atEnd()) return Step::Truncated;
        const char c = peek();
        ++at_;
        char plain = 0;
        switch (c) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u':
                break;
            default:
                return Step::Invalid;
        }
        if (plain != 0) {
            if (out) out->push_back(plain);
            return Step::Done;
        }
        // Each digit is checked as it comes, so that a cut-short escape reads as cut short.
        for (std::size_t i = 0; i < 4; ++i) {
            if (at_ + i >= input_.size()) return Step::Truncated;
            if (hexQuad(input_.substr(at_ + i, 1)) < 0) return Step::Invalid;
        }
        char32_t unit = static_cast<char32_t>(hexQuad(input_.substr(at_, 4)));
        at_ += 4;
        if (unit >= 0xD800 && unit < 0xE000) {
            // A high surrogate directly followed by an escaped low one is one character; any
            // other surrogate is U+FFFD, and what follows is read on its own.
            const std::string_view rest = input_.substr(at_);
            const int low =
                rest.size() >= 6 && rest[0] == '\\' && rest[1] == 'u' ? hexQuad(rest.substr(2, 4)) : -1;
            if (unit < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                at_ += 6;
            } else {
                unit = 0xFFFD;
            }
        }
        if (out) utf8::appendCodePoint(*out, unit);
        return Step::Done;
    }

    std::string_view input_;
    std::size_t at_ = 0;
};

// Letter case ignored as Go's encoding/json ignores it. `name` is lower-case ASCII.
bool foldEqual(std::string_view key, std::string_view name) {
    constexpr std::string_view longS = "\xC5\xBF";       // U+017F LATIN SMALL LETTER LONG S
    constexpr std::string_view kelvin = "\xE2\x84\xAA";  // U+212A KELVIN SIGN
    std::size_t at = 0;
    for (char wanted : name) {
        if (at == key.size()) return false;
        if (text::lowerAscii(key[at]) == wanted) {
            ++at;
        } else if (wanted == 's' && key.substr(at, longS.size()) == longS) {
            at += longS.size();
        } else if (wanted == 'k' && key.substr(at, kelvin.size()) == kelvin) {
            at += kelvin.size();
        } else {
            return false;
        }
    }
    return at == key.size();
}

struct Field {
    std::string_view name;
    std::string* text = nullptr;  // a string field, or
    bool* flag = nullptr;         // a boolean field
};

// An exact match wins over a match without regard to case. (No two names here fold alike, so
// this only matters to whoever adds one that does.)
const Field* findField(std::span<const Field> fields, std::string_view key) {
    for (const Field& field : fields) {
        if (key == field.name) return &field;
    }
    for (const Field& field : fields) {
        if (foldEqual(key, field.name)) return &field;
    }
    return nullptr;
}

enum class TopValue { Object, Null, Invalid, Truncated };

TopValue toTopValue(Step step) {
    return step == Step::Truncated ? TopValue::Truncated : TopValue::Invalid;
}

// Reads the first value of `input` into `fields`. A value of the wrong type for a field is
// noted and the scan goes on, so that a value that is also cut short reads as cut short.
TopValue decodeObject(std::string_view input, std::span<const Field> fields) {
    Scanner scanner(input);
    scanner.skipWhitespace();
    if (scanner.atEnd()) return input.empty() ? TopValue::Invalid : TopValue::Truncated;
    if (scanner.peek() == 'n') {
        const Step step = scanner.literal("null");
        return step == Step::Done ? TopValue::Null : toTopValue(step);
    }
    if (scanner.peek() != '{') {
        const Step step = scanner.value(0);
        return step == Step::Truncated ? TopValue::Truncated : TopValue::Invalid;
    }
    scanner.advance();
    scanner.skipWhitespace();
    if (scanner.atEnd()) return TopValue::Truncated;
    bool wrongType = false;
    if (scanner.peek() != '}') {
        for (;;) {
            std::string key;
            if (Step step = scanner.memberName(&key); step != Step::Done) return toTopValue(step);
            scanner.skipWhitespace();
            if (scanner.atEnd()) return TopValue::Truncated;
            const Field* field = findField(fields, key);
            const char c = scanner.peek();
            Step step;
            if (field && c == 'n') {
                step = scanner.literal("null");  // leaves the field as it is
            } else if (field && field->text && c == '"') {
                field->text->clear();
                step = scanner.string(field->text);
            } else if (field && field->flag && (c == 't' || c == 'f')) {
                *field->flag = c == 't';
                step = scanner.literal(c == 't' ? "true" : "false");
            } else {
                wrongType = wrongType || field != nullptr;
                step = scanner.value(1);
            }
            if (step != Step::Done) return toTopValue(step);
            scanner.skipWhitespace();
            if (scanner.atEnd()) return TopValue::Truncated;
            const char next = scanner.peek();
            scanner.advance();
            if (next == '}') break;
            if (next != ',') return TopValue::Invalid;
        }
    } else {
        scanner.advance();
    }
    return wrongType ? TopValue::Invalid : TopValue::Object;
}

}  // namespace

DecodedAction decodeActionRequest(std::string_view body) {
    DecodedAction decoded;
    ActionRequest& request = decoded.request;
    const Field fields[] = {
        {"action", &request.action, nullptr},
        {"mode", &request.mode, nullptr},
        {"source", &request.source, nullptr},
        {"reconnect", nullptr, &request.reconnect},
    };
    switch (decodeObject(body, fields)) {
        case TopValue::Object:
        case TopValue::Null:
            decoded.outcome = DecodeOutcome::Ok;
            return decoded;
        case TopValue::Truncated:
            return {DecodeOutcome::Truncated, {}};
        case TopValue::Invalid:
            break;
    }
    return {DecodeOutcome::Invalid, {}};
}

std::optional<UpdateInfo> decodeUpdateInfo(std::string_view body) {
    UpdateInfo info;
    const Field fields[] = {
        {"ok", nullptr, &info.ok},
        {"version", &info.version, nullptr},
        {"download_url", &info.downloadUrl, nullptr},
        {"changelog", &info.changelog, nullptr},
    };
    if (decodeObject(body, fields) != TopValue::Object) return std::nullopt;
    return info;
}

}  // namespace kelvra::json
