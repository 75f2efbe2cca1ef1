#include "pipeline/copy_timeline.h"

#include <algorithm>

namespace kelvra {

namespace {

using Microseconds = std::chrono::microseconds;

constexpr nut::Rational microsecond{1, 1000000};

std::int64_t microseconds(nut::Clock::duration duration) {
    return std::chrono::duration_cast<Microseconds>(duration).count();
}

}  // namespace

std::int64_t rescale(std::int64_t value, nut::Rational from, nut::Rational to) {
    if (from == to) return value;
    // value * from / to, in 128 bits: a 90 kHz clock of days times a large numerator fits.
    const __int128 numerator = static_cast<__int128>(value) * from.num * to.den;
    const __int128 denominator = static_cast<__int128>(from.den) * to.num;
    const __int128 half = denominator / 2;
    const __int128 rounded =
        numerator >= 0 ? (numerator + half) / denominator : (numerator - half) / denominator;
    return static_cast<std::int64_t>(rounded);
}

CopyTimeline::CopyTimeline(std::vector<StreamClock> streams) {
    for (const StreamClock& clock : streams) {
        Stream stream;
        stream.clock = clock;
        streams_.push_back(stream);
    }
}

void CopyTimeline::restart(std::optional<nut::Clock::time_point> firstDue) {
    restarting_ = true;
    firstDue_ = firstDue;
    for (Stream& stream : streams_) stream.seen = false;
}

std::optional<std::int64_t> CopyTimeline::place(std::uint32_t index, std::int64_t pts, nut::Rational timeBase,
                                                nut::Clock::time_point received) {
    if (index >= streams_.size()) return std::nullopt;
    Stream& stream = streams_[index];
    const nut::Rational base = stream.clock.timeBase;
    const std::int64_t own = rescale(pts, timeBase, base);

    if (restarting_) {
        // The first packet after a break sets where the segment's clock lands in the file's:
        // one offset for all its streams, so that sound stays with its pictures.
        std::int64_t target = 0;
        const nut::Clock::time_point arrived = firstDue_ ? std::min(*firstDue_, received) : received;
        if (started_)
            target =
                endMicroseconds_ + std::max(microseconds(arrived - lastReceived_), microseconds(breakStep));
        const std::int64_t offset = target - rescale(pts, timeBase, microsecond);
        for (Stream& each : streams_) each.offset = rescale(offset, microsecond, each.clock.timeBase);
        restarting_ = false;
    } else if (stream.seen) {
        // A jump of the source's clock: measured against the wall time since this stream's
        // last packet, from the highest time of the stream so far.
        const std::int64_t step = rescale(own + stream.offset - stream.highest, base, microsecond);
        const std::int64_t wall = microseconds(received - stream.received);
        const std::int64_t limit = microseconds(jumpLimit);
        if (step < -limit || step - std::max<std::int64_t>(wall, 0) > limit) {
            const std::int64_t counted = std::max<std::int64_t>(
                rescale(std::clamp<std::int64_t>(wall, 0, limit), microsecond, base), 1);
            stream.offset = stream.highest + counted - own;
        }
    }

    const std::int64_t placed = own + stream.offset;
    if (placed < 0) return std::nullopt;
    // Sound never goes back: what would overlap the time already written is left out.
    if (!stream.clock.reorders && stream.any && placed <= stream.highest) return std::nullopt;
    stream.highest = stream.any ? std::max(stream.highest, placed) : placed;
    stream.any = true;
    stream.seen = true;
    stream.received = received;
    started_ = true;
    lastReceived_ = std::max(lastReceived_, received);
    endMicroseconds_ = std::max(endMicroseconds_, rescale(placed, base, microsecond));
    return placed;
}

}  // namespace kelvra
