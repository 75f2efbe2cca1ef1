#include "http/connection_table.h"

namespace kelvra::http {

std::unique_ptr<ConnectionTable::Seat> ConnectionTable::admit(platform::NativeHandle socket) {
    MutexLock lock(lock_);
    if (entries_.size() >= limit_) {
        auto longest = entries_.end();
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (entry->second.serving) continue;
            if (longest == entries_.end() || entry->second.waitingSince < longest->second.waitingSince)
                longest = entry;
        }
        if (longest == entries_.end()) return nullptr;
        // Under the lock: its task cannot close the socket before it has left the table.
        platform::shutdownSocket(longest->second.socket);
        entries_.erase(longest);
    }
    const std::uint64_t number = next_++;
    entries_.emplace(number, Entry{socket, Clock::now(), false});
    return std::make_unique<Seat>(shared_from_this(), number);
}

bool ConnectionTable::serve(std::uint64_t number) {
    MutexLock lock(lock_);
    auto entry = entries_.find(number);
    if (entry == entries_.end()) return false;
    entry->second.serving = true;
    return true;
}

void ConnectionTable::await(std::uint64_t number) {
    MutexLock lock(lock_);
    auto entry = entries_.find(number);
    if (entry == entries_.end()) return;
    entry->second.serving = false;
    entry->second.waitingSince = Clock::now();
}

void ConnectionTable::leave(std::uint64_t number) {
    MutexLock lock(lock_);
    entries_.erase(number);
}

}  // namespace kelvra::http
