#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform.h"
#include "app/result.h"
#include "app/state.h"

namespace kelvra {

// The recorder's standard input, fed by a writer thread of its own so that a slow or stopped
// recorder never holds up the frame splitter or anyone waiting for `mu`.
//
// The thread writes the frames in order, byte for byte. When the input is closed it writes
// what is queued, closes the pipe (the recorder then finishes its file by itself) and waits
// for the recorder to end. When a write fails, or the recorder takes nothing for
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

    RecorderInput(platform::PipeWriter pipe, std::shared_ptr<platform::ChildProcess> recorder);
    ~RecorderInput();
    RecorderInput(const RecorderInput&) = delete;
    RecorderInput& operator=(const RecorderInput&) = delete;

    // Queues one frame; never blocks. False once the input has failed.
    bool push(FramePtr frame);
    // No more frames. Returns at once.
    void close();

private:
    struct Shared {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<FramePtr> queue;
        bool closed = false;
        bool failed = false;
    };
    std::shared_ptr<Shared> shared_;
};

// Starts a recording of the live picture. Takes `mu`. Returns the recording's path relative
// to the base folder.
Result<std::string> startRecord();

// Ends the recording, if any: the recorder's input is closed and the recorder left to finish
// its file. `recFile` keeps naming it.
void stopRecordLocked();

// The recorder's arguments for the output file `fullPath`.
std::vector<std::string> recorderArguments(const std::string& fullPath);

// "Kelvra-YYYYMMDD-HHMMSS.mp4", or with "-N" before ".mp4" for the N-th name of that second.
std::string recordingName(const platform::LocalTime& time, int number);

}  // namespace kelvra
