#pragma once

// The timestamps of a recording copied from the ring. The file's clock is continuous: a drop
// between two segments counts as the wall time it lasted (the packets' receive times), and a
// jump in the source's clock inside a segment counts as the wall time between the two packets,
// but at most jumpLimit. Inside a segment the source's own timestamps are kept as they are, so
// pictures keep their spacing and B-frames their order (their times go back a little in
// decoding order: that is not a jump).
//
// Pure code: no I/O, no clock of its own. Used by one thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "pipeline/nut_reader.h"

namespace kelvra {

class CopyTimeline {
public:
    // A step of a stream's clock, forward beyond the wall time that passed or backward, of more
    // than this is a jump of the source's clock; it counts as the wall time, at most this.
    static constexpr std::chrono::milliseconds jumpLimit{500};
    // The least time between the last packet before a break and the first after it.
    static constexpr std::chrono::milliseconds breakStep{20};

    struct StreamClock {
        nut::Rational timeBase;  // of the file's stream
        bool reorders = false;   // pictures: times may go back a little in decoding order
    };
    explicit CopyTimeline(std::vector<StreamClock> streams);

    // What is read next does not follow what was read (another segment, or packets lost): the
    // next packet starts the wall time after the last one placed, at least breakStep. That wall
    // time ends when the next packet arrived, or at `firstDue` when it is earlier: when it would
    // have arrived had nothing held it up.
    void restart(std::optional<nut::Clock::time_point> firstDue = std::nullopt);

    // The time of a packet of the file's stream `stream` (its own time `pts` in `timeBase`,
    // received at `received`) in that stream's time base; nullopt when it has no place: before
    // the file's start, or sound that would repeat time already written.
    std::optional<std::int64_t> place(std::uint32_t stream, std::int64_t pts, nut::Rational timeBase,
                                      nut::Clock::time_point received);

private:
    struct Stream {
        StreamClock clock;
        std::int64_t offset = 0;   // added to the packet's time, in the stream's time base
        bool seen = false;         // a packet placed since the last restart
        std::int64_t highest = 0;  // the highest time placed, in the stream's time base
        bool any = false;          // a packet placed at all
        nut::Clock::time_point received;
    };

    std::vector<Stream> streams_;
    bool restarting_ = true;
    std::optional<nut::Clock::time_point> firstDue_;
    bool started_ = false;              // a packet placed: later restarts follow it
    std::int64_t endMicroseconds_ = 0;  // the latest time placed in any stream
    nut::Clock::time_point lastReceived_;
};

// `value` in `from` units as `to` units, rounded to the nearest.
std::int64_t rescale(std::int64_t value, nut::Rational from, nut::Rational to);

}  // namespace kelvra
