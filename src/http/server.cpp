// The HTTP/1.1 server: one listener, one thread per connection, synchronous Beast parsing.
// Replies are written by hand so that every byte on the wire is ours to decide.

#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <charconv>
#include <limits>
#include <thread>

#include "app/texts.h"
#include "base/task.h"
#include "base/text.h"
#include "base/thread_safety.h"
#include "platform/platform.h"

namespace kelvra::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A request body beyond this is refused with 413; the largest body we need is 8 KiB.
constexpr std::uint64_t bodyCap = 1 << 20;
constexpr std::uint32_t headerCap = 64 * 1024;
// At most this many connections are served at once (a task each); one more is answered 503
// and closed. Pages, OBS sources and second screens need a few dozen at the most.
constexpr int connectionLimit = 512;

// The number of connections being served, shared by the listener and the connections.
class ConnectionCount {
public:
    bool tryTake() {
        MutexLock guard(lock_);
        if (count_ >= connectionLimit) return false;
        ++count_;
        return true;
    }
    void give() {
        MutexLock guard(lock_);
        --count_;
    }

private:
    Mutex lock_;
    int count_ GUARDED_BY(lock_) = 0;
};

// One place in the count, given back when the connection's last owner goes.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<ConnectionCount> count) : count_(std::move(count)) {}
    ~ConnectionSlot() { count_->give(); }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    std::shared_ptr<ConnectionCount> count_;
};

std::string statusLine(int status) {
    std::string_view reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

// The status line and header block of `reply`, without the body; nullopt when a header would
// break its line (appendHeaderLine). With `closing`, "Connection: close" is added.
std::optional<std::string> replyHead(const Reply& reply, bool closing) {
    std::string head = statusLine(reply.status);
    bool typed = false;
    for (const Header& header : reply.headers) {
        if (!appendHeaderLine(head, header.name, header.value)) return std::nullopt;
        if (text::equalsIgnoringCase(header.name, "Content-Type")) typed = true;
    }
    const std::string_view body = reply.body.bytes();
    // Replies that set no type are text (plain acknowledgements and JSON); say so rather than
    // leave it to the client to guess.
    if (!typed && !body.empty()) appendHeaderLine(head, "Content-Type", textPlain);
    appendHeaderLine(head, "Content-Length", std::to_string(body.size()));
    if (closing) appendHeaderLine(head, "Connection", "close");
    head += "\r\n";
    return head;
}

// Percent-decodes a request path; nullopt for a malformed escape.
std::optional<std::string> decodePath(std::string_view raw) {
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            decoded += raw[i];
            continue;
        }
        if (i + 2 >= raw.size()) return std::nullopt;
        int high = text::hexDigitValue(raw[i + 1]);
        int low = text::hexDigitValue(raw[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

class Connection final : public StreamWriter {
public:
    Connection(tcp::socket socket, std::uint16_t port, std::unique_ptr<ConnectionSlot> slot)
        : socket_(std::move(socket)), port_(port), slot_(std::move(slot)) {}

    // Answers 503 without reading the request or waiting for the client, and closes: for a
    // connection that is not going to be served.
    void refuse() {
        beast::error_code ignored;
        socket_.non_blocking(true, ignored);
        const Reply refusal = errorReply(503, texts::serviceUnavailable);
        const std::string head = *replyHead(refusal, true);
        std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(refusal.body.bytes())};
        socket_.write_some(pieces, ignored);
        shutdown();
    }

    void run(const Router& router) {
        beast::flat_buffer buffer;
        for (;;) {
            beast::http::request_parser<beast::http::string_body> parser;
            parser.body_limit(bodyCap);
            parser.header_limit(headerCap);
            beast::error_code error;
            beast::http::read_header(socket_, buffer, parser, error);
            if (error) return refuseUnreadable(error);
            auto& message = parser.get();
            if (beast::iequals(message[beast::http::field::expect], "100-continue")) {
                static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
                asio::write(socket_, asio::buffer(proceed), error);
                if (error) return;
            }
            beast::http::read(socket_, buffer, parser, error);
            if (error) return refuseUnreadable(error);

            keepAlive_ = message.keep_alive();
            http10_ = message.version() < 11;
            head_ = message.method() == beast::http::verb::head;
            streaming_ = false;

            request_ = Request{};
            request_.method = std::string(message.method_string());
            request_.headers.clear();
            for (const auto& field : message)
                request_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
            request_.body = std::move(message.body());

            dispatch(router, message.target());
            if (streaming_ || !keepAlive_) return shutdown();
        }
    }

    bool begin(const std::vector<Header>& headers) override {
        std::string head = statusLine(200);
        for (const Header& header : headers) {
            if (!appendHeaderLine(head, header.name, header.value)) {
                refuseBrokenHeader();
                return false;
            }
        }
        // HTTP/1.0 has no chunked encoding: the body simply runs until the connection closes.
        chunked_ = !http10_;
        if (chunked_)
            appendHeaderLine(head, "Transfer-Encoding", "chunked");
        else
            appendHeaderLine(head, "Connection", "close");
        head += "\r\n";
        beast::error_code error;
        asio::write(socket_, asio::buffer(head), error);
        return !error && !head_;
    }

    bool write(std::span<const std::string_view> pieces) override {
        std::size_t size = 0;
        for (std::string_view piece : pieces) size += piece.size();
        if (size == 0) return true;
        char sizeText[24];
        auto end = std::to_chars(sizeText, sizeText + sizeof sizeText - 2, size, 16).ptr;
        *end++ = '\r';
        *end++ = '\n';
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(pieces.size() + 2);
        if (chunked_) buffers.push_back(asio::buffer(sizeText, static_cast<std::size_t>(end - sizeText)));
        for (std::string_view piece : pieces) buffers.push_back(asio::buffer(piece));
        if (chunked_) buffers.push_back(asio::buffer("\r\n", 2));
        // Asio's default completion condition sends at most 64 KiB per call, which splits
        // every picture into two or more sends; this one hands the whole part to the kernel.
        auto wholePart = [](const beast::error_code& failed, std::size_t) -> std::size_t {
            return failed ? 0 : std::numeric_limits<std::size_t>::max();
        };
        beast::error_code error;
        asio::write(socket_, buffers, wholePart, error);
        return !error;
    }

    bool clientGone() override {
        switch (platform::waitReadable(socket_.native_handle(), std::chrono::milliseconds(0))) {
            case platform::SocketEvent::Closed:
                return true;
            case platform::SocketEvent::Timeout:
                return false;
            case platform::SocketEvent::Data:
                // A streaming client has nothing more to say; whatever it sends is dropped so
                // that it cannot keep the socket readable forever.
                return !discardInput();
        }
        return false;
    }

private:
    void reply(const Reply& reply) {
        std::optional<std::string> head = replyHead(reply, reply.close);
        if (!head) return refuseBrokenHeader();
        if (reply.close) keepAlive_ = false;
        const std::string_view body = head_ ? std::string_view() : reply.body.bytes();
        std::array<asio::const_buffer, 2> pieces{asio::buffer(*head), asio::buffer(body)};
        beast::error_code error;
        asio::write(socket_, pieces, error);
        if (error) keepAlive_ = false;
    }

    // A reply whose header would have broken its line is never sent; the client gets a plain
    // error instead, and the connection ends.
    void refuseBrokenHeader() { reply(closing(errorReply(500, texts::internalError))); }

    void dispatch(const Router& router, std::string_view target) {
        if (!hostAllowed(request_.header("Host"), port_)) return reply(errorReply(403, texts::forbidden));

        std::string_view rawPath = target;
        std::string_view query;
        if (auto mark = target.find('?'); mark != std::string_view::npos) {
            rawPath = target.substr(0, mark);
            query = target.substr(mark + 1);
        }
        auto path = decodePath(rawPath);
        if (!path || path->empty() || path->front() != '/') return reply(errorReply(400, texts::badRequest));
        request_.query = std::string(query);
        std::string clean = cleanPath(*path);
        if (clean != *path) {
            Reply redirect;
            redirect.status = 301;
            // Written back percent-encoded: the decoded path may hold any byte, and a CR LF or a
            // backslash in a Location header would let a requester forge headers or send the
            // browser to another host.
            std::string location = escapePath(clean);
            if (!query.empty()) location.append("?").append(query);
            redirect.set("Location", std::move(location));
            return reply(redirect);
        }
        request_.path = std::move(clean);
        const Route* route = router.find(request_.path);
        if (!route) return reply(errorReply(404, texts::notFound));
        if (route->stream) {
            // A stream ends with its connection, whether or not it began.
            streaming_ = true;
            return route->stream(request_, *this);
        }
        reply(route->handler(request_));
    }

    void refuseUnreadable(const beast::error_code& error) {
        // A client that hung up needs no answer; a request we cannot read gets one and the
        // connection ends, since where its next request would begin is unknown.
        if (error == beast::http::error::end_of_stream || error == asio::error::eof ||
            error == asio::error::connection_reset)
            return shutdown();
        head_ = false;
        if (error == beast::http::error::body_limit)
            reply(closing(errorReply(413, texts::bodyTooLarge)));
        else if (error == beast::http::error::header_limit)
            reply(closing(errorReply(431, texts::headerTooLarge)));
        else
            reply(closing(errorReply(400, texts::badRequest)));
        shutdown();
    }

    static Reply closing(Reply reply) {
        reply.close = true;
        return reply;
    }

    bool discardInput() {
        std::array<char, 4096> scratch;
        beast::error_code error;
        std::size_t available = socket_.available(error);
        if (error) return false;
        while (available > 0) {
            std::size_t count =
                socket_.read_some(asio::buffer(scratch.data(), std::min(available, scratch.size())), error);
            if (error || count == 0) return false;
            available -= std::min(available, count);
        }
        return true;
    }

    void shutdown() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    std::uint16_t port_;
    std::unique_ptr<ConnectionSlot> slot_;  // none for a connection that is refused
    Request request_;
    bool keepAlive_ = true;
    bool http10_ = false;
    bool head_ = false;
    bool streaming_ = false;
    bool chunked_ = true;
};

}  // namespace

struct Listener::Impl {
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::shared_ptr<ConnectionCount> open = std::make_shared<ConnectionCount>();
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

std::uint16_t Listener::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::string Listener::address() const {
    auto endpoint = impl_->acceptor.local_endpoint();
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

Error Listener::serve(const Router& router) {
    const std::uint16_t boundPort = port();
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        beast::error_code error;
        tcp::socket socket(impl_->context);
        impl_->acceptor.accept(socket, error);
        if (error) {
            // Running out of descriptors or memory passes; wait a little and go on, as a
            // server that must not end over a burst of clients.
            if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
                error == asio::error::no_memory || error == asio::error::connection_aborted ||
                error == asio::error::interrupted) {
                std::this_thread::sleep_for(pause);
                pause = std::min(pause * 2, std::chrono::milliseconds(1000));
                continue;
            }
            return Error{"accept: " + error.message()};
        }
        pause = std::chrono::milliseconds(5);
        socket.set_option(tcp::no_delay(true), error);
        if (!impl_->open->tryTake()) {
            Connection(std::move(socket), boundPort, nullptr).refuse();
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), boundPort,
                                                       std::make_unique<ConnectionSlot>(impl_->open));
        // Each connection task ends when its client leaves or a write fails; it touches the
        // shared state only through the handlers. A connection whose task cannot start (the
        // system's thread limit) is refused like one beyond the limit; the listener goes on.
        Status served = startTask("connection", [connection, &router] { connection->run(router); });
        if (!served) connection->refuse();
    }
}

Result<Listener> listen(const std::string& host, std::uint16_t port) {
    auto impl = std::make_unique<Listener::Impl>();
    beast::error_code error;
    auto address = asio::ip::make_address(host, error);
    if (error) return Error{"listen tcp " + host + ": " + error.message()};
    tcp::endpoint endpoint(address, port);
    std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
    impl->acceptor.open(endpoint.protocol(), error);
    if (error) return Error{where + error.message()};
#ifndef _WIN32
    // Lets a restarted program bind its port while old connections linger in TIME_WAIT. On
    // Windows the same option would let two programs share a port, so it stays off there.
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
    impl->acceptor.bind(endpoint, error);
    if (error) return Error{where + error.message()};
    impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return Error{where + error.message()};
    return Listener(std::move(impl));
}

}  // namespace kelvra::http
