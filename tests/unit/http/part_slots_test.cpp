// The pacing of a stream connection, on a clock of our own: which frame leaves when, for given
// arrival times.

#include "http/part_slots.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvra::http {
namespace {

using Clock = PartSlots::Clock;
using std::chrono::milliseconds;

struct Sent {
    int frame;  // arrival time of the frame, in ms: it names the frame
    int at;     // when it left, in ms
    bool operator==(const Sent&) const = default;
};

// The stream handler's decision, made at every millisecond: the newest frame that has arrived
// and has not been sent leaves as soon as its slot is open. (The handler wakes at each arrival
// and at each slot's opening, which are whole milliseconds here, so it decides at the same
// moments.)
std::vector<Sent> pace(const std::vector<int>& arrivals) {
    const Clock::time_point zero{};
    PartSlots slots;
    std::vector<Sent> sent;
    int lastSent = -1;
    for (int now = 0; now <= arrivals.back() + 200; ++now) {
        int newest = -1;
        for (int arrival : arrivals)
            if (arrival <= now) newest = arrival;
        if (newest < 0 || newest == lastSent) continue;
        const Clock::time_point arrived = zero + milliseconds(newest);
        if (zero + milliseconds(now) < slots.openFor(arrived)) continue;
        slots.take(zero + milliseconds(now), arrived);
        sent.push_back({newest, now});
        lastSent = newest;
    }
    return sent;
}

TEST(PartSlots, ArrivalsToSendTimes) {
    struct Case {
        const char* name;
        std::vector<int> arrivals;
        std::vector<Sent> expected;
    };
    const Case cases[] = {
        {"a steady 25 a second leaves as it arrives",
         {0, 40, 80, 120, 160},
         {{0, 0}, {40, 40}, {80, 80}, {120, 120}, {160, 160}}},
        {"a frame up to half a slot late still leaves at once",
         {0, 40, 99, 120, 160},
         {{0, 0}, {40, 40}, {99, 99}, {120, 120}, {160, 160}}},
        {"two frames close together: the second waits for the half-slot gap", {0, 5}, {{0, 0}, {5, 20}}},
        {"a frame that would wait again is skipped for the newer one",
         {0, 5, 40, 80},
         {{0, 0}, {5, 20}, {80, 80}}},
        {"a lone late frame after a pause leaves at once", {0, 1000}, {{0, 0}, {1000, 1000}}},
    };
    for (const Case& c : cases) EXPECT_EQ(pace(c.arrivals), c.expected) << c.name;
}

TEST(PartSlots, AFastSourceGetsAtMostOnePartPerSlot) {
    std::vector<int> arrivals;
    for (int t = 0; t <= 2000; t += 10) arrivals.push_back(t);  // 100 a second
    const std::vector<Sent> sent = pace(arrivals);
    // 25 a second, give or take the first part.
    EXPECT_GE(sent.size(), 49u);
    EXPECT_LE(sent.size(), 52u);
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GE(sent[i].at - sent[i - 1].at, 20) << "part " << i;
        EXPECT_GT(sent[i].frame, sent[i - 1].frame) << "part " << i;
        EXPECT_LE(sent[i].at - sent[i].frame, 40) << "no frame waits longer than a slot";
    }
}

}  // namespace
}  // namespace kelvra::http
