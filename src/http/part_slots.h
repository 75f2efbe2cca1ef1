#pragma once

// The pacing of one stream connection.

#include <algorithm>
#include <chrono>

namespace kelvra::http {

// A stream connection sends at most one part per 40 ms slot, 25 a second.
inline constexpr std::chrono::milliseconds slotLength{40};

// The 40 ms slots of one stream connection. Each part takes a slot of its own, so the client
// gets at most one part per slot, 25 a second, however fast the decoder runs; two parts are
// never less than half a slot apart.
//
// The slots are laid out around the moments at which frames arrive, so that a source that
// delivers 25 pictures a second lands mid-slot and may be up to 20 ms late without a frame ever
// waiting. A frame that arrives while the previous part's slot still runs waits for its end.
// Since the source fills every slot, such a wait would repeat with each following frame (the
// connection one step behind for good), so when the previous part waited as well, the frame is
// held back for one more slot instead: normally a newer frame arrives meanwhile, finds its slot
// free and goes at once, and the held one is skipped.
class PartSlots {
public:
    using Clock = std::chrono::steady_clock;

    // The earliest moment at which a frame that arrived at `arrived` may leave.
    Clock::time_point openFor(Clock::time_point arrived) const {
        const Clock::time_point slot = waited_ && arrived < end_ ? end_ + slotLength : end_;
        return std::max(slot, sent_ + slotLength / 2);
    }

    // Takes the slot of a part that leaves at `now` (not before openFor()) carrying a frame
    // that arrived at `arrived`. The slot centred on the frame's arrival is taken when it begins
    // after the previous part's slot has ended; otherwise the slot right after that one.
    void take(Clock::time_point now, Clock::time_point arrived) {
        arrived = std::min(arrived, now);
        waited_ = arrived < end_;
        Clock::time_point centred = arrived + slotLength / 2;
        if (now >= centred) centred += ((now - centred) / slotLength + 1) * slotLength;
        end_ = centred - slotLength >= end_ ? centred : end_ + slotLength;
        sent_ = now;
    }

private:
    Clock::time_point end_ = Clock::time_point::min();   // end of the latest part's slot
    Clock::time_point sent_ = Clock::time_point::min();  // when the latest part left
    bool waited_ = false;                                // the latest part's frame had to wait for its slot
};

}  // namespace kelvra::http
