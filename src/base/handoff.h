#pragma once

// A value handed to a background task that was started before the value existed. Tasks that
// follow a process are started first and given the process once it runs: a task that cannot
// start then fails the start before anything runs, and no process is ever left without the task
// that collects it.

#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>

#include "base/thread_safety.h"

namespace kelvra {

template <class T>
class Handoff {
    struct State {
        Mutex lock;
        std::condition_variable ready;
        std::optional<T> value GUARDED_BY(lock);
        bool settled GUARDED_BY(lock) = false;
    };

public:
    // The task's side: take() blocks until the value is given, or until the giver is gone
    // without giving (then nullopt, and the task ends).
    class Receiver {
    public:
        std::optional<T> take() {
            MutexLock guard(state_->lock);
            while (!state_->settled) guard.wait(state_->ready);
            return std::move(state_->value);
        }

    private:
        friend class Handoff;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Handoff() = default;
    ~Handoff() { settle(std::nullopt); }
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    Receiver receiver() const { return Receiver(state_); }
    void give(T value) { settle(std::move(value)); }

private:
    void settle(std::optional<T> value) {
        MutexLock guard(state_->lock);

        if (state_->settled) return;
        state_->value = std::move(value);
        state_->settled = true;
        state_->ready.notify_all();
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelvra
