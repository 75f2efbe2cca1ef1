#pragma once

// The small HTTP interface that handlers see: a request, the reply a handler returns, and the
// writer a streaming handler writes its parts with. Beast and Asio stay inside server.cpp.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    std::string body;  // at most the server's body cap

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

// Appends the header line "name: value" CR LF to `head`: the one place that writes header
// lines. A name or value holding CR, LF or NUL would end the line early and let its rest be
// read as another header or a whole reply of someone else's; it is refused (false, nothing
// appended).
bool appendHeaderLine(std::string& head, std::string_view name, std::string_view value);

// What a streaming handler writes with: the status line and headers first, then parts, each
// pushed to the client as it is written, until the client leaves.
class StreamWriter {
public:
    virtual ~StreamWriter() = default;
    // Sends status 200 with `headers`, at once. False when the connection cannot stream (then
    // nothing more may be written).
    virtual bool begin(const std::vector<Header>& headers) = 0;
    // Writes the pieces as one part and pushes it to the client. False once the client is gone
    // or the write failed.
    virtual bool write(std::span<const std::string_view> pieces) = 0;
    // True when the client has left (checked without waiting).
    virtual bool clientGone() = 0;
};

}  // namespace kelvra::http
