#include "http/routing.h"

#include "base/paths.h"
#include "base/text.h"

namespace kelvra::http {

void Router::add(std::string path, Handler handler) {
    routes_.push_back({std::move(path), std::move(handler), {}});
}

void Router::addStream(std::string path, StreamHandler handler) {
    routes_.push_back({std::move(path), {}, std::move(handler)});
}

const Route* Router::find(std::string_view path) const {
    const Route* fallback = nullptr;
    for (const Route& route : routes_) {
        if (route.path == path) return &route;
        if (route.path == "/") fallback = &route;
    }
    return fallback;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string rooted(1, '/');  // (not "/" + ...: GCC 12 warns falsely about that form)
    rooted += path;
    std::string clean = paths::cleanPath(rooted, '/');
    if (path.back() == '/' && clean != "/") clean += '/';
    return clean;
}

std::string escapePath(std::string_view path) {
    std::string escaped;
    escaped.reserve(path.size());
    for (char c : path) {
        const bool unreserved = text::isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                                c == '_' || c == '~' || c == '/';
        if (unreserved) {
            escaped += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        escaped += '%';
        escaped += text::upperHexDigits[byte >> 4];
        escaped += text::upperHexDigits[byte & 0xF];
    }
    return escaped;
}

bool hostAllowed(std::optional<std::string_view> host, std::uint16_t port) {
    if (!host) return false;
    std::string suffix(1, ':');
    suffix += std::to_string(port);
    if (host->size() <= suffix.size() || host->substr(host->size() - suffix.size()) != suffix) return false;
    const std::string_view name = host->substr(0, host->size() - suffix.size());
    return name == "127.0.0.1" || text::equalsIgnoringCase(name, "localhost");
}

}  // namespace kelvra::http
