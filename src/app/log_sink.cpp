#include "app/log_sink.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace kelvra {

namespace {

// A sink never holds more than this; a longer line is written as it is.
constexpr std::size_t holdLimit = 4096;
constexpr std::size_t recentLength = 64;
// A typed password shorter than this is not looked for on its own (it is still hidden inside
// an address).
constexpr std::size_t shortestSecret = 3;

// FFmpeg's words for a source with no video in it.
constexpr std::string_view noVideoMessage = "Stream map '0:v:0' matches no streams";

constexpr std::string_view schemeMark = "://";
constexpr std::string_view mask = "***";

bool endsLine(char c) {
    return c == '\n' || c == '\r';
}

// A host name, an IPv4 address or a bracketed IPv6 address begins with one of these.
bool beginsHost(char c) {
    return text::isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '[';
}

// Where the part of an address that may hold a user and a password ends: at the end of the
// line, or where the next address begins.
std::size_t userPartLimit(std::string_view text, std::size_t begin) {
    std::size_t end = begin;
    while (end < text.size() && !endsLine(text[end])) ++end;
    const std::size_t next = text.substr(begin, end - begin).find(schemeMark);
    return next == std::string_view::npos ? end : begin + next;
}

struct Password {
    std::size_t begin;  // the first byte of the password
    std::size_t end;    // the "@" after it
};

// The password of the address whose "://" ends at `begin`, if it has one: from the first ":"
// after the user to the last "@" that is followed by a host.
std::optional<Password> passwordAt(std::string_view text, std::size_t begin) {
    const std::size_t limit = userPartLimit(text, begin);
    for (std::size_t at = limit; at > begin; --at) {
        const std::size_t sign = at - 1;
        if (text[sign] != '@' || sign + 1 >= limit || !beginsHost(text[sign + 1])) continue;
        const std::size_t colon = text.substr(begin, sign - begin).find(':');
        if (colon == std::string_view::npos) return std::nullopt;  // a user without a password
        return Password{begin + colon + 1, sign};
    }
    return std::nullopt;
}

std::string hideAddresses(std::string_view text) {
    std::string result;
    std::size_t copied = 0;
    for (std::size_t mark = text.find(schemeMark); mark != std::string_view::npos;
         mark = text.find(schemeMark, mark + schemeMark.size())) {
        const std::size_t begin = mark + schemeMark.size();
        if (begin < copied) continue;  // inside a password already hidden
        const std::optional<Password> password = passwordAt(text, begin);
        if (!password) continue;
        result.append(text.substr(copied, password->begin - copied));
        result.append(mask);
        copied = password->end;
    }
    result.append(text.substr(copied));
    return result;
}

std::string hideEach(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.size() < shortestSecret) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + mask.size()))
            text.replace(at, secret.size(), mask);
    }
    return text;
}

// Where the written part of `text` must end: before an address whose line has not ended yet
// (its password may still be coming), before a ":" or ":/" at the very end that may begin one,
// and before an end that may be the start of a secret.
std::size_t safeEnd(std::string_view text, const std::vector<std::string>& secrets) {
    std::size_t end = text.size();
    const std::size_t mark = text.rfind(schemeMark);
    if (mark != std::string_view::npos && userPartLimit(text, mark + schemeMark.size()) == text.size())
        end = mark;
    else if (text.ends_with(":/"))
        end = text.size() - 2;
    else if (text.ends_with(":"))
        end = text.size() - 1;
    for (const std::string& secret : secrets) {
        if (secret.size() < shortestSecret) continue;
        // The longest end of `text` that begins the secret stays behind.
        for (std::size_t length = std::min(secret.size() - 1, text.size()); length > 0; --length) {
            if (text.substr(text.size() - length) == std::string_view(secret).substr(0, length)) {
                end = std::min(end, text.size() - length);
                break;
            }
        }
    }
    return end;
}

std::string percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const int high = at + 2 < text.size() && text[at] == '%' ? text::hexDigitValue(text[at + 1]) : -1;
        const int low = high >= 0 ? text::hexDigitValue(text[at + 2]) : -1;
        if (low < 0) {
            decoded += text[at];
            continue;
        }
        decoded += static_cast<char>(high * 16 + low);
        at += 2;
    }
    return decoded;
}

}  // namespace

std::string hideSecrets(std::string_view text, const std::vector<std::string>& secrets) {
    return hideEach(hideAddresses(text), secrets);
}

std::vector<std::string> passwordsIn(std::string_view source) {
    std::vector<std::string> found;
    const std::size_t mark = source.find(schemeMark);
    if (mark == std::string_view::npos) return found;
    const std::optional<Password> password = passwordAt(source, mark + schemeMark.size());
    if (!password) return found;
    const std::string raw(source.substr(password->begin, password->end - password->begin));
    if (raw.size() >= shortestSecret) found.push_back(raw);
    const std::string decoded = percentDecoded(raw);
    if (decoded != raw && decoded.size() >= shortestSecret) found.push_back(decoded);
    return found;
}

namespace {

// `line` with every hexadecimal number (FFmpeg's "[tcp @ 0x55d0c8a4e2c0]") cut to "0x": the
// same message from another process reads the same.
std::string withoutAddresses(std::string_view line) {
    std::string result;
    for (std::size_t at = 0; at < line.size(); ++at) {
        result += line[at];
        if (line[at] == '0' && at + 1 < line.size() && line[at + 1] == 'x') {
            result += 'x';
            at += 2;
            while (at < line.size() && text::hexDigitValue(line[at]) >= 0) ++at;
            --at;
        }
    }
    return result;
}

// A streak remembers at most this many lines; a flood of different ones is logged as it comes.
constexpr std::size_t streakMemory = 64;

}  // namespace

bool RepeatedLines::firstTime(std::string_view line) {
    std::string key = withoutAddresses(line);
    MutexLock lock(lock_);
    if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) return false;
    if (seen_.size() < streakMemory) seen_.push_back(std::move(key));
    return true;
}

void RepeatedLines::forget() {
    MutexLock lock(lock_);
    seen_.clear();
}

LogWriter::LogWriter(std::uint64_t g, std::vector<std::string> secrets,
                     std::shared_ptr<RepeatedLines> repeats)
    : g_(g), held_(std::make_shared<Held>()) {
    held_->secrets = std::move(secrets);
    held_->repeats = std::move(repeats);
}

void LogWriter::operator()(std::string_view chunk) const {
    Held& held = *held_;
    held.pending.append(chunk);
    const bool last = chunk.empty();
    const std::size_t end =
        last || held.pending.size() > holdLimit ? held.pending.size() : safeEnd(held.pending, held.secrets);
    std::string text = hideSecrets(std::string_view(held.pending).substr(0, end), held.secrets);
    held.pending.erase(0, end);

    std::string around = held.recent + text;
    if (around.find(noVideoMessage) != std::string::npos) held.noVideo = true;
    held.recent = around.substr(around.size() > recentLength ? around.size() - recentLength : 0);
    if (held.repeats) {
        // Whole lines only, each once per streak.
        held.line += text;
        text.clear();
        std::size_t from = 0;
        for (std::size_t end = held.line.find('\n'); end != std::string::npos;
             end = held.line.find('\n', from)) {
            const std::string_view line = std::string_view(held.line).substr(from, end + 1 - from);
            if (held.repeats->firstTime(line)) text += line;
            from = end + 1;
        }
        held.line.erase(0, from);
        if (last || held.line.size() > holdLimit) {
            if (!held.line.empty() && held.repeats->firstTime(held.line)) text += held.line;
            held.line.clear();
        }
    }
    // The program's own words come after FFmpeg's last lines, when the stream ends.
    if (last && held.noVideo) text += texts::noVideoInSource;
    if (!text.empty()) appendToolLog(g_, text);
}

}  // namespace kelvra
