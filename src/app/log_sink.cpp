#include "app/log_sink.h"

namespace kelvra {

namespace {

// A sink never holds more than this; a longer address is written as it is.
constexpr std::size_t holdLimit = 4096;
constexpr std::size_t recentLength = 64;

// FFmpeg's words for a source with no video in it.
constexpr std::string_view noVideoMessage = "Stream map '0:v:0' matches no streams";

constexpr std::string_view schemeMark = "://";

// Characters that end the authority part of an address (where a user and password would be).
bool endsAuthority(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' ||
           c == '\'' || c == '<' || c == '>' || c == '\\';
}

std::size_t authorityEnd(std::string_view text, std::size_t from) {
    std::size_t at = from;
    while (at < text.size() && !endsAuthority(text[at])) ++at;
    return at;
}

// Where the written part of `text` must end: before an address whose authority has not ended
// yet, or before a ":" or ":/" at the very end that may begin one.
std::size_t safeEnd(std::string_view text) {
    const std::size_t mark = text.rfind(schemeMark);
    if (mark != std::string_view::npos && authorityEnd(text, mark + schemeMark.size()) == text.size())
        return mark;
    if (text.ends_with(":/")) return text.size() - 2;
    if (text.ends_with(":")) return text.size() - 1;
    return text.size();
}

}  // namespace

std::string hideSecrets(std::string_view text) {
    std::string result;
    std::size_t copied = 0;
    for (std::size_t mark = text.find(schemeMark); mark != std::string_view::npos;
         mark = text.find(schemeMark, mark + schemeMark.size())) {
        const std::size_t begin = mark + schemeMark.size();
        const std::size_t end = authorityEnd(text, begin);
        const std::string_view authority = text.substr(begin, end - begin);
        const std::size_t at = authority.rfind('@');
        if (at == std::string_view::npos) continue;
        const std::size_t colon = authority.substr(0, at).find(':');
        if (colon == std::string_view::npos) continue;  // a user without a password
        result.append(text.substr(copied, begin + colon + 1 - copied));
        result.append("***");
        copied = begin + at;
    }
    result.append(text.substr(copied));
    return result;
}

LogWriter::LogWriter(std::uint64_t g) : g_(g), held_(std::make_shared<Held>()) {}

void LogWriter::operator()(std::string_view chunk) const {
    Held& held = *held_;
    held.pending.append(chunk);
    const bool last = chunk.empty();
    const std::size_t end =
        last || held.pending.size() > holdLimit ? held.pending.size() : safeEnd(held.pending);
    std::string text = hideSecrets(std::string_view(held.pending).substr(0, end));
    held.pending.erase(0, end);

    std::string around = held.recent + text;
    if (around.find(noVideoMessage) != std::string::npos) held.noVideo = true;
    held.recent = around.substr(around.size() > recentLength ? around.size() - recentLength : 0);
    // The program's own words come after FFmpeg's last lines, when the stream ends.
    if (last && held.noVideo) text += texts::noVideoInSource;
    if (!text.empty()) appendLog(g_, text);
}

}  // namespace kelvra
