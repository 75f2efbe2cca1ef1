// The socket waits of the platform layer, on real loopback connections: what a wait reports,
// and that a shutdown by another thread ends a wait at once (the server closes an idle
// connection that way to make room).

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace kelvra::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One loopback connection: the server's end is non-blocking, as the server's own sockets are.
struct Connection {
    Connection() {
        tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        server.non_blocking(true);
    }
    NativeHandle serverHandle() { return static_cast<NativeHandle>(server.native_handle()); }
    // Writes until the client, reading nothing, has no more room.
    void fill() {
        std::vector<char> block(64 * 1024);
        boost::system::error_code error;
        while (!error) server.write_some(asio::buffer(block), error);
        ASSERT_EQ(error, asio::error::would_block);
    }

    asio::io_context context;
    tcp::socket client{context}, server{context};
};

TEST(SocketWait, TellsInputAndRoom) {
    Connection connection;
    const NativeHandle server = connection.serverHandle();
    EXPECT_FALSE(waitSocket(server, SocketWait::Readable, 50ms));
    EXPECT_TRUE(waitSocket(server, SocketWait::Writable, 30s));
    asio::write(connection.client, asio::buffer("x", 1));
    EXPECT_TRUE(waitSocket(server, SocketWait::Readable, 30s));

    connection.fill();
    EXPECT_FALSE(waitSocket(server, SocketWait::Writable, 50ms));
    std::vector<char> block(64 * 1024);
    while (!waitSocket(server, SocketWait::Writable, 10ms)) connection.client.read_some(asio::buffer(block));
}

TEST(SocketWait, BytesTakenGrowWhileThereIsNoRoomYet) {
    Connection connection;
    const NativeHandle server = connection.serverHandle();
    connection.fill();
    const std::optional<std::uint64_t> before = bytesTaken(server);
    if (!before) GTEST_SKIP() << "this system does not tell";
    // A little read, far from what would give room to write again, is seen.
    std::vector<char> block(4096);
    std::optional<std::uint64_t> after = before;
    for (int round = 0; round < 600 && after == before; ++round) {
        connection.client.read_some(asio::buffer(block));
        std::this_thread::sleep_for(50ms);
        after = bytesTaken(server);
    }
    ASSERT_TRUE(after);
    EXPECT_GT(*after, *before);
    EXPECT_FALSE(waitSocket(server, SocketWait::Writable, 0ms)) << "the test read too much to show it";
}

TEST(SocketWait, EndsAtOnceWhenAnotherThreadShutsTheSocketDown) {
    for (SocketWait what : {SocketWait::Readable, SocketWait::Writable}) {
        SCOPED_TRACE(what == SocketWait::Readable ? "readable" : "writable");
        Connection connection;
        const NativeHandle server = connection.serverHandle();
        if (what == SocketWait::Writable) connection.fill();
        // Not woken, the wait would report the minute's end: false.
        auto woken = std::async(std::launch::async, [server, what] { return waitSocket(server, what, 60s); });
        EXPECT_EQ(woken.wait_for(200ms), std::future_status::timeout);
        shutdownSocket(server);
        ASSERT_TRUE(woken.get());

        char byte;
        boost::system::error_code error;
        EXPECT_EQ(connection.server.read_some(asio::buffer(&byte, 1), error), 0u);
        EXPECT_TRUE(error) << "a shut-down socket reads its end";
        std::vector<char> rest(1 << 20);
        boost::system::error_code peerError;
        while (!peerError) connection.client.read_some(asio::buffer(rest), peerError);
        EXPECT_EQ(peerError, asio::error::eof) << "its peer sees the end";
    }
}

}  // namespace
}  // namespace kelvra::platform
