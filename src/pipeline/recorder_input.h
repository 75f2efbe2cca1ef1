#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/frame.h"
#include "base/result.h"
#include "base/thread_safety.h"
#include "platform/platform.h"

namespace kelvra {

// The recorder's standard input, fed by a writer task of its own so that a slow or stopped
// recorder never holds up the picture reader or anyone waiting for `mu`.
//
// The task writes the frames in order, each whole, byte for byte, with the time each was pushed
// (matroska_pictures.h), so the file follows the clock whenever the recorder reads them. When
// the input is closed it writes what is queued, closes the pipe (the recorder then finishes its
// file by itself), waits for the recorder to end and, when it ended well, finishes the
// recording (see attach()).
//
// A recorder pauses: a starting FFmpeg probes its input and sets up its encoder, a USB stick or
// an SD card stalls while it flushes, a busy laptop gives it no time. None of that ends the
// recording: the frames queue up meanwhile, and once `backlogLimit` are queued the oldest queued
// frame goes for each new one (the file follows the clock, so it shows a jump, not an end).
// Only a recorder that takes nothing at all for `givenUpAfter`, or that has gone, ends it: the
// input then counts as failed, push() reports it and the pipe is closed at once, so the recorder
// still finishes the file with every frame it took.
class RecorderInput {
public:
    static constexpr std::chrono::seconds givenUpAfter{20};
    static constexpr std::size_t backlogLimit = 500;  // twenty seconds of pictures

    // What push() did with a frame.
    enum class Pushed {
        Queued,
        QueuedDroppingOldest,  // the first time the backlog made the oldest frame go
        Refused,               // the input takes no more frames (failure() tells why)
    };

    // Starts the writer task first, so that a recorder is never started without one; fails
    // when no task can be had. The recording of `file` counts as unfinished (the end of the
    // program waits for it) until the task has ended.
    static Result<std::shared_ptr<RecorderInput>> start(const std::string& file);
    ~RecorderInput();
    RecorderInput(const RecorderInput&) = delete;
    RecorderInput& operator=(const RecorderInput&) = delete;

    // Hands the recorder's input pipe and process to the writer task, which begins writing.
    // `finish` runs on the writer task once the recorder has ended well (exit status 0).
    void attach(platform::PipeWriter pipe, std::shared_ptr<platform::ChildProcess> recorder,
                std::function<void()> finish) EXCLUDES(shared_->lock);
    // Queues one frame; never blocks.
    Pushed push(FramePtr frame) EXCLUDES(shared_->lock);
    // No more frames. Returns at once; what is queued is still written.
    void close() EXCLUDES(shared_->lock);
    // Why the input took no more frames, in the program's language; empty while it takes them.
    std::string failure() const EXCLUDES(shared_->lock);

private:
    // Shared by the input and its writer task. Lock order: `mu` may be held while `lock` is
    // taken, never the other way round.
    struct Shared {
        Mutex lock;
        std::condition_variable wake;
        struct Queued {
            FramePtr frame;
            std::chrono::steady_clock::time_point arrived;
        };
        std::deque<Queued> queue GUARDED_BY(lock);
        platform::PipeWriter pipe GUARDED_BY(lock);  // until the writer task takes them
        std::shared_ptr<platform::ChildProcess> recorder GUARDED_BY(lock);
        std::function<void()> finish GUARDED_BY(lock);
        bool attached GUARDED_BY(lock) = false;
        bool closed GUARDED_BY(lock) = false;   // by close(): write the queue, then end
        bool failed GUARDED_BY(lock) = false;   // a write failed or stalled: the queue is dropped
        bool dropped GUARDED_BY(lock) = false;  // the backlog has made frames go
        std::string failure GUARDED_BY(lock);   // why it failed
    };

    RecorderInput();
    // The writer task.
    static void write(Shared& shared) EXCLUDES(shared.lock);

    std::shared_ptr<Shared> shared_;
};

// Where the picture reader hands each published picture to the running recording, without
// taking `mu`: the recording's input is attached and detached under `mu` (startRecord,
// stopRecordLocked), and the reader takes only this feed's own lock. Lock order: `mu`, then
// this lock, then the input's own.
class RecordingFeed {
public:
    void attach(std::shared_ptr<RecorderInput> input) EXCLUDES(lock_);
    void detach() EXCLUDES(lock_);
    struct Pushed {
        RecorderInput::Pushed what = RecorderInput::Pushed::Queued;
        std::shared_ptr<RecorderInput> input;  // the input that took or refused it; null if none
    };
    // Hands `picture` to the attached input, if any; an input that refused it is detached.
    Pushed push(const FramePtr& picture) EXCLUDES(lock_);

private:
    Mutex lock_;
    std::shared_ptr<RecorderInput> input_ GUARDED_BY(lock_);
};

extern RecordingFeed recordingFeed;

}  // namespace kelvra
