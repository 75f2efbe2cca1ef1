#include "pipeline/recorder_input.h"

#include "base/task.h"

namespace kelvra {

Result<std::shared_ptr<RecorderInput>> RecorderInput::start() {
    std::shared_ptr<RecorderInput> input(new RecorderInput);
    // Ends once the input is closed or has failed, the pipe is closed and the recorder has
    // exited (or at once when the input is closed before a recorder was attached). Touches only
    // `shared`, the pipe and the recorder, never the program's state.
    Status started = startTask("recording writer", [shared = input->shared_] { write(*shared); });
    if (!started) return started.error();
    return input;
}

RecorderInput::RecorderInput() : shared_(std::make_shared<Shared>()) {}

RecorderInput::~RecorderInput() { close(); }

void RecorderInput::attach(platform::PipeWriter pipe, std::shared_ptr<platform::ChildProcess> recorder) {
    std::lock_guard lock(shared_->lock);
    shared_->pipe = std::move(pipe);
    shared_->recorder = std::move(recorder);
    shared_->attached = true;
    shared_->wake.notify_one();
}

void RecorderInput::write(Shared& shared) {
    std::unique_lock lock(shared.lock);
    shared.wake.wait(lock, [&] { return shared.attached || shared.closed; });
    if (!shared.attached) return;
    platform::PipeWriter pipe = std::move(shared.pipe);
    std::shared_ptr<platform::ChildProcess> recorder = std::move(shared.recorder);
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        shared.wake.wait(lock, [&] { return !shared.queue.empty() || shared.closed || shared.failed; });
        if (shared.failed || shared.queue.empty()) break;
        FramePtr frame = std::move(shared.queue.front());
        shared.queue.pop_front();
        lock.unlock();
        const bool starting = std::chrono::steady_clock::now() - began < startupTime;
        Status written = pipe.writeAll(frame->data(), frame->size(),
                                       starting ? startupStallLimit : stallLimit);
        frame.reset();
        lock.lock();
        if (!written) {
            shared.failed = true;
            shared.queue.clear();
        }
    }
    lock.unlock();
    pipe.close();
    if (recorder) (void)recorder->wait();
}

bool RecorderInput::push(FramePtr frame) {
    std::lock_guard lock(shared_->lock);
    if (shared_->failed || shared_->closed) return false;
    if (shared_->queue.size() >= backlogLimit) {
        // The recorder is far behind the live picture; end the recording with what it has.
        shared_->failed = true;
        shared_->queue.clear();
        shared_->wake.notify_one();
        return false;
    }
    shared_->queue.push_back(std::move(frame));
    shared_->wake.notify_one();
    return true;
}

void RecorderInput::close() {
    std::lock_guard lock(shared_->lock);
    shared_->closed = true;
    shared_->wake.notify_one();
}

}  // namespace kelvra
