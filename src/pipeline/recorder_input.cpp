#include "pipeline/recorder_input.h"

#include <algorithm>
#include <optional>

#include "app/texts.h"
#include "base/task.h"
#include "pipeline/matroska_pictures.h"
#include "pipeline/unfinished_recordings.h"

namespace kelvra {

Result<std::shared_ptr<RecorderInput>> RecorderInput::start(const std::string& file) {
    std::shared_ptr<RecorderInput> input(new RecorderInput);
    unfinished::begin(file);
    // Ends once the queue is written (or dropped after a failed write), the pipe is closed and
    // the recorder has exited; at once when the input is closed before a recorder was attached.
    // Touches only `shared`, the pipe, the recorder and the count of unfinished recordings,
    // never the program's state.
    Status started = startTask("recording writer", [shared = input->shared_, file] {
        write(*shared);
        unfinished::end(file);
    });
    if (!started) {
        unfinished::end(file);
        return started.error();
    }
    return input;
}

RecorderInput::RecorderInput() : shared_(std::make_shared<Shared>()) {}

RecorderInput::~RecorderInput() {
    close();
}

void RecorderInput::attach(platform::PipeWriter pipe, std::shared_ptr<platform::ChildProcess> recorder,
                           std::function<void()> finish) {
    MutexLock lock(shared_->lock);
    shared_->pipe = std::move(pipe);
    shared_->recorder = std::move(recorder);
    shared_->finish = std::move(finish);
    shared_->attached = true;
    shared_->wake.notify_one();
}

void RecorderInput::write(Shared& shared) {
    MutexLock lock(shared.lock);
    while (!shared.attached && !shared.closed) lock.wait(shared.wake);
    if (!shared.attached) return;
    platform::PipeWriter pipe = std::move(shared.pipe);
    std::shared_ptr<platform::ChildProcess> recorder = std::move(shared.recorder);
    std::function<void()> finish = std::move(shared.finish);
    std::optional<std::chrono::steady_clock::time_point> first;
    std::chrono::milliseconds previous{-1};
    for (;;) {
        while (shared.queue.empty() && !shared.closed && !shared.failed) lock.wait(shared.wake);
        if (shared.failed || shared.queue.empty()) break;
        Shared::Queued queued = std::move(shared.queue.front());
        shared.queue.pop_front();
        lock.unlock();
        std::string head;
        if (!first) {
            first = queued.arrived;
            head = matroskaStart();
        }
        // Two pictures never share a time: the recorder would keep only one of them.
        previous = std::max(previous + std::chrono::milliseconds(1),
                            std::chrono::duration_cast<std::chrono::milliseconds>(queued.arrived - *first));
        head += matroskaPictureHead(queued.frame->size(), previous);
        // The frame goes whole: a pause of the recorder, however long up to the limit, only
        // delays the rest of it.
        Status written = pipe.writeAll(head.data(), head.size(), givenUpAfter);
        if (written) written = pipe.writeAll(queued.frame->data(), queued.frame->size(), givenUpAfter);
        queued.frame.reset();
        lock.lock();
        if (!written) {
            // A recorder that takes nothing cannot be given the rest either.
            shared.failed = true;
            shared.queue.clear();
            shared.failure = written.error().is(ErrorKind::Stalled) ? texts::recordingEnd::recorderStalled
                                                                    : texts::recordingEnd::recorderGone;
        }
    }
    lock.unlock();
    // The recorder finishes its file once its input ends.
    pipe.close();
    if (recorder && recorder->wait() && finish) finish();
}

RecorderInput::Pushed RecorderInput::push(FramePtr frame) {
    MutexLock lock(shared_->lock);
    if (shared_->failed || shared_->closed) return Pushed::Refused;
    Pushed pushed = Pushed::Queued;
    if (shared_->queue.size() >= backlogLimit) {
        shared_->queue.pop_front();
        if (!shared_->dropped) pushed = Pushed::QueuedDroppingOldest;
        shared_->dropped = true;
    }
    shared_->queue.push_back({std::move(frame), std::chrono::steady_clock::now()});
    shared_->wake.notify_one();
    return pushed;
}

void RecorderInput::close() {
    MutexLock lock(shared_->lock);
    shared_->closed = true;
    shared_->wake.notify_one();
}

std::string RecorderInput::failure() const {
    MutexLock lock(shared_->lock);
    return shared_->failure;
}

RecordingFeed recordingFeed;

void RecordingFeed::attach(std::shared_ptr<RecorderInput> input) {
    MutexLock lock(lock_);
    input_ = std::move(input);
}

void RecordingFeed::detach() {
    MutexLock lock(lock_);
    input_.reset();
}

RecordingFeed::Pushed RecordingFeed::push(const FramePtr& picture) {
    MutexLock lock(lock_);
    if (!input_) return {};
    Pushed pushed{input_->push(picture), input_};
    if (pushed.what == RecorderInput::Pushed::Refused) input_.reset();
    return pushed;
}

}  // namespace kelvra
