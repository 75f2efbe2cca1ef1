#pragma once

// The newest picture of the current run, handed from the reader that publishes it to the
// clients that show it (the frame, snapshot and stream requests, and the state's liveness).
//
// It has a lock of its own, held only for a moment by either side: a client never waits behind
// a process start, a file creation or anything else that holds `mu`, and neither does the
// reader. Lock order: `mu` may be held while this lock is taken (a stop clears the picture
// under `mu`), never the other way round.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>

#include "base/frame.h"
#include "base/thread_safety.h"

namespace kelvra {

class LivePicture {
public:
    using Clock = std::chrono::steady_clock;

    struct Latest {
        FramePtr frame;         // empty: no picture
        std::uint64_t seq = 0;  // pictures published since the program started; never reset
        std::optional<Clock::time_point> arrivedAt;  // unset until the run's first picture
    };

    enum class Published {
        Refused,  // run `g` has been stopped or replaced: nothing changed
        First,    // the first picture since the picture was cleared
        Next,
    };
    // Publishes `picture` as the newest one if it belongs to run `g`, the run this board takes
    // pictures from, and wakes every waiting client.
    Published publish(FramePtr picture, std::uint64_t g) EXCLUDES(lock_);

    Latest latest() const EXCLUDES(lock_);

    // Waits until `limit` has passed or a picture whose number differs from `seen` is there,
    // and returns what is newest then (its frame empty when nothing new came in time).
    Latest awaitNewer(std::uint64_t seen, Clock::duration limit) const EXCLUDES(lock_);

    // Drops the picture. With `Forget::ArrivalTime` the time of the last picture goes too (the
    // run has stopped); with `Forget::PictureOnly` it stays (the source has ended or dropped, and
    // the state tells how long ago the picture came).
    enum class Forget { PictureOnly, ArrivalTime };
    void clear(Forget what) EXCLUDES(lock_);

    // From now on only pictures of run `g` are taken (a stop moves it on); the picture and the
    // time of the last one go.
    void takeFrom(std::uint64_t g) EXCLUDES(lock_);

private:
    mutable Mutex lock_;
    mutable std::condition_variable arrived_;
    FramePtr frame_ GUARDED_BY(lock_);
    std::uint64_t seq_ GUARDED_BY(lock_) = 0;
    std::optional<Clock::time_point> arrivedAt_ GUARDED_BY(lock_);
    std::uint64_t run_ GUARDED_BY(lock_) = 0;
};

// The one board of the program.
extern LivePicture livePicture;

}  // namespace kelvra
