#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/frame.h"
#include "base/result.h"
#include "platform/platform.h"

namespace kelvra {

// The recorder's standard input, fed by a writer task of its own so that a slow or stopped
// recorder never holds up the frame splitter or anyone waiting for `mu`.
//
// The task writes the frames in order, byte for byte. When the input is closed it writes
// what is queued, closes the pipe (the recorder then finishes its file by itself), waits for
// the recorder to end and, when it ended well, finishes the recording (see attach()). When a write fails, or the recorder takes nothing for
// `stallLimit`, or more than `backlogLimit` frames pile up, the input counts as failed:
// push() reports it and the pipe is closed at once, so the recorder still finishes the file
// with every frame it took.
//
// A starting FFmpeg reads a few megabytes to probe its input and then sets up the encoder
// before it reads on; on a busy machine that pause lasts seconds. So during its first
// `startupTime` the recorder may pause for up to `startupStallLimit`.
class RecorderInput {
public:
    static constexpr std::chrono::milliseconds stallLimit{2000};
    static constexpr std::chrono::milliseconds startupStallLimit{15000};
    static constexpr std::chrono::milliseconds startupTime{15000};
    static constexpr std::size_t backlogLimit = 500;  // twenty seconds of pictures

    // Starts the writer task first, so that a recorder is never started without one; fails
    // when no task can be had.
    static Result<std::shared_ptr<RecorderInput>> start();
    ~RecorderInput();
    RecorderInput(const RecorderInput&) = delete;
    RecorderInput& operator=(const RecorderInput&) = delete;

    // Hands the recorder's input pipe and process to the writer task, which begins writing.
    // `finish` runs on the writer task once the recorder has ended well (exit status 0).
    void attach(platform::PipeWriter pipe, std::shared_ptr<platform::ChildProcess> recorder,
                std::function<void()> finish);
    // Queues one frame; never blocks. False once the input takes no more frames: it has failed,
    // or the recorder has fallen `backlogLimit` frames behind (failure() tells which).
    bool push(FramePtr frame);
    // No more frames. Returns at once; what is queued is still written.
    void close();
    // Why the input took no more frames, in the program's language; empty while it takes them.
    std::string failure() const;

    // Blocks until every recording of the process has written what it was given and its
    // recorder has finished, or until `deadline`. False when the deadline came first.
    static bool awaitAllFinished(std::chrono::steady_clock::time_point deadline);

private:
    struct Shared {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<FramePtr> queue;
        platform::PipeWriter pipe;  // until the writer task takes them
        std::shared_ptr<platform::ChildProcess> recorder;
        std::function<void()> finish;
        bool attached = false;
        bool closed = false;    // by close(): write the queue, then end
        bool stopping = false;  // fallen behind: write the queue, then end
        bool failed = false;    // a write failed or stalled: the queue is dropped
        std::string failure;    // why stopping or failed
    };

    RecorderInput();
    // The writer task.
    static void write(Shared& shared);

    std::shared_ptr<Shared> shared_;
};

}  // namespace kelvra
