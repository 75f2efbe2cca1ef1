#pragma once

// The small HTTP interface that handlers see. Beast and Asio stay inside server.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/result.h"

namespace kelvra::http {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;  // the token as sent, letter case kept
    std::string path;    // decoded and clean
    std::string query;   // without '?'
    std::vector<Header> headers;
    std::string body;    // at most the server's body cap

    // The first value of the header `name` (letter case ignored), or nullopt.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Reply bytes with whoever keeps them alive: a string of the handler's, a shared frame, or
// constant data built into the program. Never copied on the way to the socket.
class Body {
public:
    Body() = default;
    static Body text(std::string text);
    static Body fixed(std::string_view bytes) { return Body(nullptr, bytes); }
    template <class Owner>
    static Body shared(std::shared_ptr<Owner> owner, std::string_view bytes) {
        return Body(std::shared_ptr<const void>(std::move(owner)), bytes);
    }
    std::string_view bytes() const { return bytes_; }

private:
    Body(std::shared_ptr<const void> owner, std::string_view bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}
    std::shared_ptr<const void> owner_;
    std::string_view bytes_;
};

struct Reply {
    int status = 200;
    std::vector<Header> headers;  // written in this order; Content-Length is the server's
    Body body;
    bool close = false;  // "Connection: close", and the connection ends after the reply

    Reply& set(std::string name, std::string value) {
        headers.push_back({std::move(name), std::move(value)});
        return *this;
    }
};

inline constexpr std::string_view textPlain = "text/plain; charset=utf-8";

// The plain-text error form: the message and one line feed, typed text, never sniffed.
Reply errorReply(int status, std::string_view message);
inline constexpr std::string_view notFoundText = "404 page not found";

// One request/response exchange on a connection, handed to a handler.
class Exchange {
public:
    virtual ~Exchange() = default;
    virtual const Request& request() const = 0;

    // Sends a complete reply. A handler calls reply() or beginStream(), not both.
    virtual void reply(Reply reply) = 0;

    // Sends status 200 with `headers` and chunked transfer encoding, at once. False when the
    // connection cannot stream (then nothing more may be written).
    virtual bool beginStream(const std::vector<Header>& headers) = 0;
    // Writes the pieces as one chunk and pushes it to the client. False once the client is
    // gone or the write failed.
    virtual bool writeChunk(std::span<const std::string_view> pieces) = 0;
    // True when the client has left (checked without waiting).
    virtual bool clientGone() = 0;
};

using Handler = std::function<void(Exchange&)>;

struct Route {
    std::string path;
    Handler handler;
};

// "/" receives every path that no other route matches.
class Router {
public:
    void add(std::string path, Handler handler);
    const Handler* find(std::string_view path) const;

private:
    std::vector<Route> routes_;
};

// Cleans a request path the way the router expects it: leading slash, no doubled slashes,
// no "." or ".." segments, a trailing slash kept.
std::string cleanPath(std::string_view path);

// Whether the Host header names this server: "127.0.0.1:<port>" or "localhost:<port>"
// (letter case of "localhost" ignored).
bool hostAllowed(std::optional<std::string_view> host, std::uint16_t port);

class Listener {
public:
    struct Impl;
    Listener(std::unique_ptr<Impl> impl);
    ~Listener();
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    // "127.0.0.1:port"
    std::string address() const;
    std::uint16_t port() const;
    // Accepts connections until the listener fails; each connection gets a thread of its own.
    // Returns the failure.
    Error serve(const Router& router);

private:
    std::unique_ptr<Impl> impl_;
};

// Binds a listener on `host:port` (port 0: the system chooses).
Result<Listener> listen(const std::string& host, std::uint16_t port);

}  // namespace kelvra::http
