// Request-level rules that need no socket: routing, path cleaning, the Host check, error form.

#include <vector>

#include "http/server.h"

namespace kelvra::http {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const Header& entry : headers)
        if (equalsIgnoringCase(entry.name, name)) return std::string_view(entry.value);
    return std::nullopt;
}

Body Body::text(std::string text) {
    auto owner = std::make_shared<const std::string>(std::move(text));
    std::string_view bytes(*owner);
    return shared(std::move(owner), bytes);
}

Reply errorReply(int status, std::string_view message) {
    Reply reply;
    reply.status = status;
    reply.set("Content-Type", std::string(textPlain));
    reply.set("X-Content-Type-Options", "nosniff");
    reply.body = Body::text(std::string(message) + "\n");
    return reply;
}

void Router::add(std::string path, Handler handler) {
    routes_.push_back({std::move(path), std::move(handler)});
}

const Handler* Router::find(std::string_view path) const {
    const Handler* fallback = nullptr;
    for (const Route& route : routes_) {
        if (route.path == path) return &route.handler;
        if (route.path == "/") fallback = &route.handler;
    }
    return fallback;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    // Split into segments, resolving "." and ".." and dropping empty ones; ".." never climbs
    // above the root.
    std::vector<std::string_view> segments;
    std::size_t position = 0;
    while (position <= path.size()) {
        std::size_t end = path.find('/', position);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(position, end - position);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        position = end + 1;
    }
    std::string clean;
    for (std::string_view segment : segments) {
        clean += '/';
        clean += segment;
    }
    if (clean.empty()) return "/";
    // A trailing slash names another path ("/monitor/" is not "/monitor"), so it stays.
    if (path.back() == '/') clean += '/';
    return clean;
}

bool hostAllowed(std::optional<std::string_view> host, std::uint16_t port) {
    if (!host) return false;
    std::string suffix = std::to_string(port);
    suffix.insert(suffix.begin(), ':');
    if (host->size() <= suffix.size() || host->substr(host->size() - suffix.size()) != suffix)
        return false;
    std::string_view name = host->substr(0, host->size() - suffix.size());
    return name == "127.0.0.1" || equalsIgnoringCase(name, "localhost");
}

}  // namespace kelvra::http
