#include "pipeline/stream_ring.h"

#include <algorithm>

namespace kelvra {

StreamRing::StreamRing(RingLimits limits) : limits_(limits) {}

Cursor StreamRing::startSegment(nut::HeaderPtr header, FallBehind policy) {
    MutexLock lock(mu_);
    // An older segment left empty by eviction has nothing for any reader.
    std::erase_if(segments_, [](const Segment& segment) { return segment.packets.empty(); });
    Segment segment;
    segment.id = nextSegment_++;
    const int video = header ? header->videoStream() : -1;
    segment.keyStream = video >= 0 ? static_cast<std::uint32_t>(video) : 0;
    segment.header = std::move(header);
    segment.first = nextSequence_;
    segments_.push_back(std::move(segment));
    changed_.notify_all();
    return placeLocked(segments_.back(), segments_.back().first, true, policy);
}

void StreamRing::push(nut::Packet packet) {
    const std::uint64_t size = packet.payload.size() + packetOverhead;
    auto shared = std::make_shared<const nut::Packet>(std::move(packet));
    MutexLock lock(mu_);
    if (segments_.empty()) {
        ++dropped_;
        return;
    }
    Segment& segment = segments_.back();
    const bool key = shared->key && shared->stream == segment.keyStream;
    if (segment.awaitingKey && !key) {
        ++dropped_;
        return;
    }
    segment.awaitingKey = false;
    const std::uint64_t sequence = nextSequence_++;
    if (key) segment.keys.push_back(sequence);
    segment.packets.push_back(std::move(shared));
    bytes_ += size;
    ++packets_;
    evictLocked();
    changed_.notify_all();
}

void StreamRing::endSegment(std::uint64_t segment) {
    MutexLock lock(mu_);
    for (Segment& each : segments_)
        if (each.id == segment) each.ended = true;
    changed_.notify_all();
}

void StreamRing::close() {
    MutexLock lock(mu_);
    closed_ = true;
    changed_.notify_all();
}

std::uint64_t StreamRing::oldestGroupEndLocked(const Segment& segment) const {
    if (segment.keys.empty()) return segment.end();
    if (segment.first < segment.keys.front()) return segment.keys.front();
    if (segment.keys.size() >= 2) return segment.keys[1];
    return segment.end();
}

void StreamRing::popFrontLocked(Segment& segment) {
    bytes_ -= segment.packets.front()->payload.size() + packetOverhead;
    --packets_;
    ++evicted_;
    if (!segment.keys.empty() && segment.keys.front() == segment.first) segment.keys.pop_front();
    segment.packets.pop_front();
    ++segment.first;
}

void StreamRing::evictLocked() {
    for (;;) {
        while (segments_.size() > 1 && segments_.front().packets.empty()) segments_.pop_front();
        Segment& oldest = segments_.front();
        if (oldest.packets.empty()) return;
        const nut::Clock::time_point oldestTime = oldest.packets.front()->received;
        nut::Clock::time_point newestTime = oldestTime;
        for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
            if (it->packets.empty()) continue;
            newestTime = it->packets.back()->received;
            break;
        }
        const bool overBytes = bytes_ > limits_.bytes;
        if (!overBytes && newestTime - oldestTime <= limits_.age) return;
        const std::uint64_t groupEnd = oldestGroupEndLocked(oldest);
        if (&oldest == &segments_.back() && groupEnd == oldest.end()) {
            // The newest group alone: kept past `age`, dropped whole past `bytes`.
            if (!overBytes) return;
            while (!oldest.packets.empty()) popFrontLocked(oldest);
            oldest.keys.clear();
            oldest.awaitingKey = true;
            return;
        }
        while (oldest.first < groupEnd) popFrontLocked(oldest);
    }
}

const StreamRing::Segment* StreamRing::segmentLocked(std::uint64_t id) const {
    for (const Segment& segment : segments_)
        if (segment.id == id) return &segment;
    return nullptr;
}

Cursor StreamRing::placeLocked(const Segment& segment, std::uint64_t next, bool awaitingKey,
                               FallBehind policy) const {
    return Cursor{segment.id, next, awaitingKey, policy};
}

Cursor StreamRing::newestKeyLocked(FallBehind policy) const {
    if (segments_.empty()) return Cursor{0, 0, true, policy};
    const Segment& newest = segments_.back();
    if (newest.keys.empty()) return placeLocked(newest, newest.end(), true, policy);
    return placeLocked(newest, newest.keys.back(), false, policy);
}

Cursor StreamRing::oldestKeyLocked(FallBehind policy) const {
    for (const Segment& segment : segments_)
        if (!segment.keys.empty()) return placeLocked(segment, segment.keys.front(), false, policy);
    return newestKeyLocked(policy);
}

Cursor StreamRing::newestKey(FallBehind policy) const {
    MutexLock lock(mu_);
    return newestKeyLocked(policy);
}

Cursor StreamRing::oldestKey(FallBehind policy) const {
    MutexLock lock(mu_);
    return oldestKeyLocked(policy);
}

std::optional<Cursor> StreamRing::keyAtOrBefore(nut::Clock::time_point time, FallBehind policy) const {
    MutexLock lock(mu_);
    bool anyKey = false;
    for (auto segment = segments_.rbegin(); segment != segments_.rend(); ++segment) {
        for (auto key = segment->keys.rbegin(); key != segment->keys.rend(); ++key) {
            anyKey = true;
            if (segment->packets[*key - segment->first]->received <= time)
                return placeLocked(*segment, *key, false, policy);
        }
    }
    if (!anyKey) return std::nullopt;
    return oldestKeyLocked(policy);
}

void StreamRing::markLive(const Cursor& cursor, std::uint64_t held) {
    MutexLock lock(mu_);
    liveMark_ = cursor;
    liveHeld_ = held;
}

std::optional<Cursor> StreamRing::keyBeforeLive(std::uint32_t pictures, FallBehind policy) const {
    MutexLock lock(mu_);
    const Segment* segment = liveMark_.segment == 0 ? nullptr : segmentLocked(liveMark_.segment);
    if (!segment || segment->keys.empty()) return std::nullopt;
    // Back from the end of what was given, over the bytes not read and `pictures` pictures, to
    // the picture reached then.
    std::uint64_t at = std::min(liveMark_.next, segment->end());
    // Pictures held back for reordering are held too.
    if (segment->header && segment->keyStream < segment->header->streams.size())
        pictures += segment->header->streams[segment->keyStream].decodeDelay;
    std::uint64_t bytes = 0;
    std::uint32_t seen = 0;
    bool reached = false;
    while (at > segment->first && !reached) {
        const nut::Packet& packet = *segment->packets[--at - segment->first];
        bytes += packet.payload.size();
        if (packet.stream == segment->keyStream) ++seen;
        reached = packet.stream == segment->keyStream && bytes >= liveHeld_ && seen > pictures;
    }
    // The newest key picture at or before it; the oldest kept when none is (nothing that far
    // back, or it lies before the segment's first key picture).
    const auto key = std::upper_bound(segment->keys.begin(), segment->keys.end(), at);
    return placeLocked(*segment, key == segment->keys.begin() ? segment->keys.front() : *std::prev(key),
                       false, policy);
}

nut::HeaderPtr StreamRing::headerAt(const Cursor& cursor) const {
    MutexLock lock(mu_);
    const Segment* segment = cursor.segment == 0 ? nullptr : segmentLocked(cursor.segment);
    return segment ? segment->header : nullptr;
}

nut::HeaderPtr StreamRing::newestHeader() const {
    MutexLock lock(mu_);
    return segments_.empty() ? nullptr : segments_.back().header;
}

ReadResult StreamRing::read(Cursor& cursor, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    for (;;) {
        if (closed_) return {ReadResult::Kind::Closed, nullptr, nullptr};
        if (cursor.segment == 0 && !segments_.empty()) {
            const Segment& first = segments_.front();
            cursor = placeLocked(first, first.first, true, cursor.policy);
            return {ReadResult::Kind::NewSegment, nullptr, first.header};
        }
        if (cursor.segment != 0) {
            const Segment* segment = segmentLocked(cursor.segment);
            if (!segment || cursor.next < segment->first) {
                cursor = cursor.policy == FallBehind::OldestKey ? oldestKeyLocked(cursor.policy)
                                                                : newestKeyLocked(cursor.policy);
                const Segment* now = segmentLocked(cursor.segment);
                return {ReadResult::Kind::Evicted, nullptr, now ? now->header : nullptr};
            }
            if (cursor.awaitingKey) {
                const auto key = std::lower_bound(segment->keys.begin(), segment->keys.end(), cursor.next);
                if (key != segment->keys.end()) {
                    cursor.next = *key;
                    cursor.awaitingKey = false;
                } else {
                    cursor.next = segment->end();
                }
            }
            if (cursor.next < segment->end()) {
                nut::PacketPtr packet = segment->packets[cursor.next - segment->first];
                ++cursor.next;
                return {ReadResult::Kind::Packet, std::move(packet), nullptr};
            }
            if (segment == &segments_.back() && segment->ended && !cursor.toldEnded) {
                cursor.toldEnded = true;
                return {ReadResult::Kind::SegmentEnded, nullptr, nullptr};
            }
            if (segment != &segments_.back()) {
                auto at = std::find_if(segments_.begin(), segments_.end(),
                                       [&](const Segment& each) { return each.id > segment->id; });
                const Segment& newer = *at;
                cursor = placeLocked(newer, newer.first, true, cursor.policy);
                return {ReadResult::Kind::NewSegment, nullptr, newer.header};
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return {ReadResult::Kind::Timeout, nullptr, nullptr};
        lock.waitUntil(changed_, deadline);
    }
}

std::chrono::milliseconds StreamRing::behind(const Cursor& cursor) const {
    MutexLock lock(mu_);
    const nut::Packet* newest = nullptr;
    for (auto it = segments_.rbegin(); it != segments_.rend() && !newest; ++it)
        if (!it->packets.empty()) newest = it->packets.back().get();
    if (!newest) return std::chrono::milliseconds{0};
    const nut::Packet* next = nullptr;
    const Segment* segment = cursor.segment == 0 ? nullptr : segmentLocked(cursor.segment);
    bool later = false;  // the cursor's next packet is the first of the segments after its own
    if (cursor.segment == 0 || !segment || cursor.next < segment->first) {
        later = true;  // not placed yet, or fell behind: everything kept is ahead of it
        segment = nullptr;
    } else if (cursor.next < segment->end()) {
        next = segment->packets[cursor.next - segment->first].get();
    }
    for (const Segment& candidate : segments_) {
        if (next) break;
        if (later && !candidate.packets.empty()) next = candidate.packets.front().get();
        if (&candidate == segment) later = true;
    }
    if (!next) return std::chrono::milliseconds{0};
    return std::chrono::duration_cast<std::chrono::milliseconds>(newest->received - next->received);
}

RingStats StreamRing::stats() const {
    MutexLock lock(mu_);
    RingStats stats;
    stats.bytes = bytes_;
    stats.packets = packets_;
    stats.segments = segments_.size();
    stats.evictedPackets = evicted_;
    stats.droppedPackets = dropped_;
    for (const Segment& segment : segments_) {
        if (segment.packets.empty()) continue;
        stats.groups +=
            segment.keys.size() + (segment.keys.empty() || segment.first < segment.keys.front() ? 1 : 0);
        if (!stats.oldest) stats.oldest = segment.packets.front()->received;
        stats.newest = segment.packets.back()->received;
    }
    return stats;
}

}  // namespace kelvra
