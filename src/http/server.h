#pragma once

// The HTTP/1.1 server: one listener on the loopback interface, one task per connection.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/routing.h"

namespace kelvra::http {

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
    // Accepts connections until the listener fails; each connection gets a task of its own.
    // Returns the failure.
    Error serve(const Router& router);

private:
    std::unique_ptr<Impl> impl_;
};

// Binds a listener on `host:port` (port 0: the system chooses).
Result<Listener> listen(const std::string& host, std::uint16_t port);

}  // namespace kelvra::http
