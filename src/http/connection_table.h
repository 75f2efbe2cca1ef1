#pragma once

// The connections being served and what each is doing, so that idle ones never crowd out a
// fresh request: at the limit, the connection that has waited longest for a request makes room
// for a new one; only when every connection is busy serving a request is the new one turned
// away.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "base/thread_safety.h"
#include "platform/platform.h"

namespace kelvra::http {

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    using Clock = std::chrono::steady_clock;

    // A connection's place in the table, used by the connection's own task only. It is given
    // back by leave() or on destruction; the table outlives it.
    class Seat {
    public:
        Seat(std::shared_ptr<ConnectionTable> table, std::uint64_t number)
            : table_(std::move(table)), number_(number) {}
        ~Seat() { leave(); }
        Seat(const Seat&) = delete;
        Seat& operator=(const Seat&) = delete;

        // The connection has a whole request and begins to serve it: from now on it is never
        // closed to make room. False when it was closed to make room already; its request then
        // stays unanswered.
        bool serve() { return table_->serve(number_); }
        // The connection waits for its next request from now on, and may be closed to make room.
        void await() { table_->await(number_); }
        // Gives the place back. Called before the socket is closed, so that the table never
        // shuts down a handle that is no longer this connection's.
        void leave() {
            if (left_) return;
            left_ = true;
            table_->leave(number_);
        }

    private:
        std::shared_ptr<ConnectionTable> table_;
        std::uint64_t number_;
        bool left_ = false;
    };

    // Create with std::make_shared: seats share the table.
    explicit ConnectionTable(std::size_t limit) : limit_(limit) {}

    // A place for a new connection on `socket`, waiting for its first request; nullptr when every
    // place is held by a connection that is serving. At the limit, the waiting connection that
    // has waited longest loses its place: its socket is shut down (platform::shutdownSocket), so
    // that its task wakes, reads the end and ends, and the new connection takes the place at once.
    std::unique_ptr<Seat> admit(platform::NativeHandle socket) EXCLUDES(lock_);

private:
    struct Entry {
        platform::NativeHandle socket;
        Clock::time_point waitingSince;
        bool serving = false;
    };

    bool serve(std::uint64_t number) EXCLUDES(lock_);
    void await(std::uint64_t number) EXCLUDES(lock_);
    void leave(std::uint64_t number) EXCLUDES(lock_);

    const std::size_t limit_;
    Mutex lock_;
    // By admission order, so that of two that began to wait at the same moment the older goes.
    std::map<std::uint64_t, Entry> entries_ GUARDED_BY(lock_);
    std::uint64_t next_ GUARDED_BY(lock_) = 0;
};

}  // namespace kelvra::http
