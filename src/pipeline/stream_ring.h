#pragma once

// The last seconds of the copied stream, in memory: what the ingest's NutReader reported, kept
// for the live decoder, for a recording that starts at the newest key picture before a click,
// and for saving the last 30 seconds.
//
// Segments: one per header (each new ingest connection starts one), each holding its header
// so that a reader can start there. Groups: inside a segment, a key picture of the segment's
// first video stream (of its first stream when it has no video) and everything after it up to
// the next one, sound included; packets before a segment's first key picture form a group of
// their own. Times are the receive times the ingest set on the packets (steady clock).
//
// Limits: `age` and `bytes`, whichever is reached first. The oldest whole group goes first,
// and a segment goes with its last packet (the newest segment stays, empty or not). The newest
// group is never cut: decoding needs it whole from its key picture. So a source without key
// pictures keeps only its newest group, which may grow past `age`; when that one group alone
// would pass `bytes`, it is dropped whole, and the packets that follow are dropped too (and
// counted) until the next key picture starts a group. Memory is thus at most `bytes` plus the
// packet being added; a packet counts its payload plus packetOverhead bytes.
//
// Thread-safe: one writer (the ingest) and any number of readers, each with its own Cursor.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/thread_safety.h"
#include "pipeline/nut_reader.h"

namespace kelvra {

struct RingLimits {
    std::chrono::milliseconds age{45000};
    std::uint64_t bytes = 96ull << 20;
};

// What a reader does when the packet it was to read next has been evicted.
enum class FallBehind {
    OldestKey,  // go on from the oldest key picture kept (a recording loses the least)
    NewestKey,  // jump to the newest key picture (the live picture catches up)
};

// A reader's place in the ring. Made by StreamRing; moved on by StreamRing::read.
struct Cursor {
    std::uint64_t segment = 0;  // 0: not placed yet, it starts at the first segment's first key picture
    std::uint64_t next = 0;     // sequence number of the next packet to read
    bool awaitingKey = true;    // skip to the next key picture first
    FallBehind policy = FallBehind::NewestKey;
    bool toldEnded = false;  // SegmentEnded was returned for its segment
};

struct ReadResult {
    enum class Kind {
        Packet,      // `packet`
        NewSegment,  // the cursor moved to a newer segment (`header`); its packets follow
        Evicted,     // the cursor fell behind and was moved per its policy (`header`: where it is now)
        // The cursor has read everything of its segment, whose source has ended (endSegment) and
        // no newer segment has begun. Returned once for each segment; later reads wait for a
        // new segment as usual.
        SegmentEnded,
        Timeout,  // nothing new within the time allowed
        Closed,   // the ring was closed
    };
    Kind kind = Kind::Timeout;
    nut::PacketPtr packet;
    nut::HeaderPtr header;
};

struct RingStats {
    std::uint64_t bytes = 0;  // counted as the limits count them
    std::uint64_t packets = 0;
    std::uint64_t groups = 0;
    std::uint64_t segments = 0;
    std::uint64_t evictedPackets = 0;  // since the start
    std::uint64_t droppedPackets = 0;  // refused: no segment yet, or waiting for a key picture
    std::optional<nut::Clock::time_point> oldest, newest;  // receive times of the packets kept
};

class StreamRing {
public:
    // Counted for each packet beyond its payload: the packet, its shared owner and its slot.
    static constexpr std::uint64_t packetOverhead = 160;

    explicit StreamRing(RingLimits limits = {});

    // The ingest side. A header starts a new segment; packets go to the newest segment. A
    // packet before any header is dropped (counted). Wakes waiting readers.
    // Returns a cursor at the new segment's start (it waits for the segment's first key
    // picture), for the reader that is to read exactly this segment.
    Cursor startSegment(nut::HeaderPtr header, FallBehind policy = FallBehind::NewestKey) EXCLUDES(mu_);
    void push(nut::Packet packet) EXCLUDES(mu_);
    // The source of segment `segment` has ended: nothing more will be added to it. Its readers
    // that have read everything learn it at once (SegmentEnded), instead of waiting out their
    // timeout.
    void endSegment(std::uint64_t segment) EXCLUDES(mu_);
    // Wakes every waiting reader with Closed; later reads return Closed at once.
    void close() EXCLUDES(mu_);

    // Cursors. Each starts at a key picture (or waits for one) and keeps `policy` for when it
    // falls behind.
    Cursor newestKey(FallBehind policy) const EXCLUDES(mu_);  // waits for the next key when none is kept
    Cursor oldestKey(FallBehind policy) const EXCLUDES(mu_);
    // The newest key picture received at or before `time`; the oldest kept when all came
    // later; nullopt when the ring holds no key picture.
    std::optional<Cursor> keyAtOrBefore(nut::Clock::time_point time, FallBehind policy) const EXCLUDES(mu_);

    // The live decoder's place: everything before `cursor` has been given to it, and `held`
    // bytes of that it has not read yet (they wait in its input pipe). What it shows lags
    // behind by those and by the pictures it is decoding.
    void markLive(const Cursor& cursor, std::uint64_t held) EXCLUDES(mu_);
    // The newest key picture at or before the oldest picture the live decoder may still show,
    // counted back from the last picture it was given: over the bytes it had not read then, and
    // over at least `pictures` pictures, more by those the stream holds back for reordering
    // (what its decoding holds). In the marked segment; its oldest kept key picture when none
    // lies that far back. nullopt before any mark, or when the marked segment holds no key
    // picture any more. A recording starts no later than this, so that it holds the picture on
    // show when the pilot clicked, also while the decoder works through a backlog that arrived
    // all at once (which the receive times cannot tell).
    std::optional<Cursor> keyBeforeLive(std::uint32_t pictures, FallBehind policy) const EXCLUDES(mu_);

    // The header of the segment `cursor` is placed in (what a reader that starts there writes
    // first); null when it is not placed or its segment has gone.
    nut::HeaderPtr headerAt(const Cursor& cursor) const EXCLUDES(mu_);
    // The header of the newest segment: the streams the source sends now; null before any.
    nut::HeaderPtr newestHeader() const EXCLUDES(mu_);

    // The next packet for `cursor`, waiting up to `timeout` for one. Moves the cursor on, to a
    // newer segment when its own has no more (NewSegment, then that segment's packets from its
    // first key picture), or per its policy when it fell behind (Evicted).
    ReadResult read(Cursor& cursor, std::chrono::milliseconds timeout) EXCLUDES(mu_);

    // How far behind `cursor` is: the receive time of the newest packet minus that of the next
    // one it will read (0 when it has read everything). The live decoder is moved to the newest
    // key picture when this passes half a second.
    std::chrono::milliseconds behind(const Cursor& cursor) const EXCLUDES(mu_);

    RingStats stats() const EXCLUDES(mu_);

private:
    struct Segment {
        std::uint64_t id = 0;
        nut::HeaderPtr header;
        std::uint32_t keyStream = 0;
        std::uint64_t first = 0;  // sequence number of packets.front()
        std::deque<nut::PacketPtr> packets;
        std::deque<std::uint64_t> keys;  // sequence numbers of the group starts
        bool awaitingKey = false;        // its newest group was dropped whole
        bool ended = false;              // endSegment: nothing more comes

        std::uint64_t end() const { return first + packets.size(); }
    };

    const Segment* segmentLocked(std::uint64_t id) const REQUIRES(mu_);
    Cursor placeLocked(const Segment& segment, std::uint64_t next, bool awaitingKey, FallBehind policy) const
        REQUIRES(mu_);
    Cursor newestKeyLocked(FallBehind policy) const REQUIRES(mu_);
    Cursor oldestKeyLocked(FallBehind policy) const REQUIRES(mu_);
    // Drops the oldest group while a limit is passed and it is not the newest group.
    void evictLocked() REQUIRES(mu_);
    std::uint64_t oldestGroupEndLocked(const Segment& segment) const REQUIRES(mu_);
    void popFrontLocked(Segment& segment) REQUIRES(mu_);

    const RingLimits limits_;

    mutable Mutex mu_;
    std::condition_variable changed_;               // a packet, a segment, or the close
    std::deque<Segment> segments_ GUARDED_BY(mu_);  // oldest first
    std::uint64_t nextSegment_ GUARDED_BY(mu_) = 1;
    std::uint64_t nextSequence_ GUARDED_BY(mu_) = 0;
    std::uint64_t bytes_ GUARDED_BY(mu_) = 0;
    std::uint64_t packets_ GUARDED_BY(mu_) = 0;
    std::uint64_t evicted_ GUARDED_BY(mu_) = 0;
    std::uint64_t dropped_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;
    Cursor liveMark_ GUARDED_BY(mu_);  // segment 0: no live decoder has been fed yet
    std::uint64_t liveHeld_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelvra
