// The HTTP/1.1 server: one listener, one thread per connection, synchronous Beast parsing.
// Replies are written by hand so that every byte on the wire is ours to decide. Every read and
// write has a time limit, so that no client can hold a connection's thread by saying or taking
// nothing.

#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "app/texts.h"
#include "base/task.h"
#include "base/text.h"
#include "http/connection_table.h"
#include "platform/platform.h"

namespace kelvra::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A request body beyond this is refused with 413; the largest body we need is 8 KiB.
constexpr std::uint64_t bodyCap = 1 << 20;
constexpr std::uint32_t headerCap = 64 * 1024;
// At most this many connections are served at once (a task each). Pages, OBS sources and
// second screens need a few dozen at the most. At the limit, the connection that has waited
// longest for a request makes room for a new one; only when every connection is serving a
// request (a stream, most likely) is a new one answered 503 and closed.
constexpr std::size_t connectionLimit = 512;

// A request's header and body must arrive whole within this, counted from its first byte (for
// a connection's first request, from the connection's start): a client that trickles its bytes
// holds a connection no longer than one that sends nothing.
constexpr std::chrono::seconds requestLimit(10);
// A kept-alive connection whose next request does not begin within this is closed.
constexpr std::chrono::seconds idleLimit(30);
// A write of which the client takes nothing for this long ends the connection. Any progress
// starts the limit again, so a slow client that reads a large picture bit by bit is never cut.
constexpr std::chrono::seconds sendLimit(10);
// How often a write that waits for room looks whether the client has taken anything.
constexpr std::chrono::milliseconds progressCheck(1000);

// The connection's socket as Beast's and Asio's synchronous algorithms see it (SyncReadStream,
// SyncWriteStream), with the time limits that those lack: the socket is non-blocking and every
// wait for it is a platform::waitSocket up to a deadline. A read fails with
// beast::error::timeout at the read deadline, however its bytes trickle in; a write_some fails
// so once the client has taken nothing for sendLimit.
class TimedSocket {
public:
    TimedSocket(tcp::socket socket, Clock::time_point readDeadline)
        : socket_(std::move(socket)), readDeadline_(readDeadline) {
        beast::error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    tcp::socket& socket() { return socket_; }
    platform::NativeHandle handle() { return static_cast<platform::NativeHandle>(socket_.native_handle()); }

    // Every read from now on fails once `deadline` has passed.
    void readBy(Clock::time_point deadline) { readDeadline_ = deadline; }

    // Waits up to `limit` for input (or the client's end, or a shutdown); false when the limit
    // passed first.
    bool awaitInput(Clock::duration limit) {
        return waitUntil(platform::SocketWait::Readable, Clock::now() + limit);
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& error) {
        for (;;) {
            const std::size_t count = socket_.read_some(buffers, error);
            if (error != asio::error::would_block) return count;
            if (!waitUntil(platform::SocketWait::Readable, readDeadline_)) {
                error = beast::error::timeout;
                return 0;
            }
        }
    }

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, beast::error_code& error) {
        std::size_t count = socket_.write_some(buffers, error);
        if (error != asio::error::would_block) return count;
        // The system offers room again only once a good part of what it queued has gone (on
        // Linux a third of a send buffer that may have grown to megabytes; on Windows all but
        // its backlog), which a slow client can take longer than sendLimit to take. So every
        // byte that the client takes meanwhile counts as progress too, looked at once a
        // progressCheck.
        Clock::time_point deadline = Clock::now() + sendLimit;
        std::optional<std::uint64_t> taken = platform::bytesTaken(handle());
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                error = beast::error::timeout;
                return 0;
            }
            if (platform::waitSocket(handle(), platform::SocketWait::Writable,
                                     std::min(left, progressCheck))) {
                count = socket_.write_some(buffers, error);
                if (error != asio::error::would_block) return count;
                continue;
            }
            const std::optional<std::uint64_t> takenNow = platform::bytesTaken(handle());
            if (taken && takenNow && *takenNow > *taken) deadline = Clock::now() + sendLimit;
            taken = takenNow;
        }
    }

    // The throwing forms that the stream concepts ask for; the server itself uses the ones above.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code error;
        const std::size_t count = read_some(buffers, error);
        if (error) throw boost::system::system_error(error);
        return count;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        beast::error_code error;
        const std::size_t count = write_some(buffers, error);
        if (error) throw boost::system::system_error(error);
        return count;
    }

private:
    bool waitUntil(platform::SocketWait what, Clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            if (platform::waitSocket(handle(), what, left)) return true;
        }
    }

    tcp::socket socket_;
    Clock::time_point readDeadline_;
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

// Whether any of a request had arrived when its reading failed.
enum class Received { Nothing, Part };

class Connection final : public StreamWriter {
public:
    // A connection that is served holds a seat; one that is refused at once holds none.
    Connection(tcp::socket socket, std::uint16_t port, std::unique_ptr<ConnectionTable::Seat> seat)
        : socket_(std::move(socket), Clock::now() + requestLimit), port_(port), seat_(std::move(seat)) {}

    // Answers 503 without reading the request or waiting for the client, and closes: for a
    // connection that is not going to be served.
    void refuse() {
        beast::error_code ignored;
        const Reply refusal = errorReply(503, texts::serviceUnavailable);
        const std::string head = *replyHead(refusal, true);
        std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(refusal.body.bytes())};
        socket_.socket().write_some(pieces, ignored);
        shutdown();
    }

    // Serves requests until the client leaves, a limit ends the connection, or the connection
    // is closed to make room while it waits for a request.
    void run(const Router& router) {
        beast::flat_buffer buffer;
        for (;;) {
            beast::http::request_parser<beast::http::string_body> parser;
            parser.body_limit(bodyCap);
            parser.header_limit(headerCap);
            beast::error_code error;
            beast::http::read_header(socket_, buffer, parser, error);
            if (error) return refuseUnreadable(error, heard(parser, buffer));
            auto& message = parser.get();
            if (beast::iequals(message[beast::http::field::expect], "100-continue")) {
                static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
                asio::write(socket_, asio::buffer(proceed), error);
                if (error) return shutdown();
            }
            beast::http::read(socket_, buffer, parser, error);
            if (error) return refuseUnreadable(error, Received::Part);
            // Closed to make room a moment ago: the client sees its connection end, as with any
            // kept-alive connection that a server closes.
            if (!seat_->serve()) return shutdown();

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

            seat_->await();
            // A pipelined request is in the buffer already; otherwise the next one must begin
            // within idleLimit, and is then read whole within requestLimit.
            if (buffer.size() == 0 && !socket_.awaitInput(idleLimit)) return shutdown();
            socket_.readBy(Clock::now() + requestLimit);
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
        switch (platform::waitReadable(socket_.handle(), std::chrono::milliseconds(0))) {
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

    static Received heard(const beast::http::request_parser<beast::http::string_body>& parser,
                          const beast::flat_buffer& buffer) {
        return parser.got_some() || buffer.size() > 0 ? Received::Part : Received::Nothing;
    }

    void refuseUnreadable(const beast::error_code& error, Received received) {
        // A client that hung up needs no answer; a request we cannot read gets one and the
        // connection ends, since where its next request would begin is unknown.
        if (error == beast::http::error::end_of_stream || error == asio::error::eof ||
            error == asio::error::connection_reset)
            return shutdown();
        // A connection on which nothing came within its limit just ends, as a kept-alive one
        // does; a request cut off by its limit is told why.
        if (error == beast::error::timeout && received == Received::Nothing) return shutdown();
        head_ = false;
        if (error == beast::error::timeout)
            reply(closing(errorReply(408, texts::requestTimeout)));
        else if (error == beast::http::error::body_limit)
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
        tcp::socket& socket = socket_.socket();
        beast::error_code error;
        std::size_t available = socket.available(error);
        if (error) return false;
        while (available > 0) {
            std::size_t count =
                socket.read_some(asio::buffer(scratch.data(), std::min(available, scratch.size())), error);
            if (error == asio::error::would_block) return true;
            if (error || count == 0) return false;
            available -= std::min(available, count);
        }
        return true;
    }

    void shutdown() {
        // The seat goes first: once the socket is closed its handle may be another's.
        if (seat_) seat_->leave();
        beast::error_code ignored;
        socket_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        socket_.socket().close(ignored);
    }

    TimedSocket socket_;
    std::uint16_t port_;
    // None for a connection that is refused. Declared after the socket, so that it is given
    // back before the socket closes.
    std::unique_ptr<ConnectionTable::Seat> seat_;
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
    std::shared_ptr<ConnectionTable> connections = std::make_shared<ConnectionTable>(connectionLimit);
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
        auto seat = impl_->connections->admit(static_cast<platform::NativeHandle>(socket.native_handle()));
        if (!seat) {
            Connection(std::move(socket), boundPort, nullptr).refuse();
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), boundPort, std::move(seat));
        // Each connection task ends when its client leaves, a write fails, a time limit passes
        // or the connection is closed to make room; it touches the shared state only through
        // the handlers. A connection whose task cannot start (the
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
