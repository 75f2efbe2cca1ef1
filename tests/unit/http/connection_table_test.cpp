// Who makes room when the server is at its connection limit: the connection that has waited
// longest for a request, never one that is serving; nobody when all are serving. On real
// loopback connections, since making room shuts the chosen one's socket down.

#include "http/connection_table.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace kelvra::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Seats = std::vector<std::unique_ptr<ConnectionTable::Seat>>;

// Connections over loopback, with the client ends to see which server end was shut down.
class Connections {
public:
    explicit Connections(int count) : acceptor_(context_, {asio::ip::address_v4::loopback(), 0}) {
        for (int number = 0; number < count; ++number) {
            clients_.emplace_back(context_).connect(acceptor_.local_endpoint());
            servers_.emplace_back(context_);
            acceptor_.accept(servers_.back());
        }
    }
    platform::NativeHandle server(int number) {
        return static_cast<platform::NativeHandle>(servers_[number].native_handle());
    }
    // What the client end sees within `wait`: the end once the server's end was shut down.
    platform::SocketEvent client(int number, std::chrono::milliseconds wait) {
        return platform::waitReadable(static_cast<platform::NativeHandle>(clients_[number].native_handle()),
                                      wait);
    }

private:
    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::vector<tcp::socket> clients_, servers_;
};

struct Case {
    const char* name;
    std::function<void(Seats&)> before;  // on three seated connections, the limit
    bool admitted;
    std::optional<int> madeRoom;  // the one closed to make room
};

TEST(ConnectionTable, AtTheLimitTheLongestWaitingMakesRoomNeverOneServing) {
    using namespace std::chrono_literals;
    const std::vector<Case> cases{
        {"all wait: the first admitted", [](Seats&) {}, true, 0},
        {"waiting counts from the last request",
         [](Seats& seats) {
             seats[0]->serve();
             std::this_thread::sleep_for(2ms);  // a clock tick apart from the others
             seats[0]->await();
         },
         true, 1},
        {"serving ones are passed over",
         [](Seats& seats) {
             seats[0]->serve();
             seats[1]->serve();
         },
         true, 2},
        {"all serving: no room",
         [](Seats& seats) {
             for (auto& seat : seats) seat->serve();
         },
         false, std::nullopt},
        {"a seat given back is room", [](Seats& seats) { seats[1]->leave(); }, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connections connections(4);
        auto table = std::make_shared<ConnectionTable>(3);
        Seats seats;
        for (int number = 0; number < 3; ++number) {
            seats.push_back(table->admit(connections.server(number)));
            ASSERT_TRUE(seats.back());
        }
        c.before(seats);
        auto newest = table->admit(connections.server(3));
        EXPECT_EQ(newest != nullptr, c.admitted);
        for (int number = 0; number < 4; ++number) {
            if (c.madeRoom == number) {
                EXPECT_EQ(connections.client(number, 30s), platform::SocketEvent::Closed) << number;
            } else {
                EXPECT_EQ(connections.client(number, 0ms), platform::SocketEvent::Timeout) << number;
            }
        }
        if (c.madeRoom) {
            EXPECT_FALSE(seats[*c.madeRoom]->serve()) << "its request stays unanswered";
        }
    }
}

}  // namespace
}  // namespace kelvra::http
