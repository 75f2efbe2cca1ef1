#pragma once

// Request-level rules that need no socket: the route table, the clean form of a request path,
// and whose requests are served at all.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace kelvra::http {

using Handler = std::function<Reply(const Request&)>;
using StreamHandler = std::function<void(const Request&, StreamWriter&)>;

// One entry of the route table: a handler that returns its reply, or one that streams.
struct Route {
    std::string path;
    Handler handler;
    StreamHandler stream;
};

// Exact paths; "/" also receives every path that no other route matches.
class Router {
public:
    void add(std::string path, Handler handler);
    void addStream(std::string path, StreamHandler handler);
    const Route* find(std::string_view path) const;

private:
    std::vector<Route> routes_;
};

// A request path in the form the router expects: leading slash, no doubled slashes, no "." or
// ".." segments, a trailing slash kept (it names another path).
std::string cleanPath(std::string_view path);

// A decoded request path written back for a Location header: every byte but the unreserved
// characters (letters, digits, "-", ".", "_", "~") and "/" percent-encoded, "%" itself
// included. What comes back is plain ASCII that names the same path on this server: no control
// character, no "\" that a browser would read as "/" and follow to another host.
std::string escapePath(std::string_view path);

// Whether the Host header names this server: "127.0.0.1:<port>" or "localhost:<port>"
// (letter case of "localhost" ignored).
bool hostAllowed(std::optional<std::string_view> host, std::uint16_t port);

}  // namespace kelvra::http
