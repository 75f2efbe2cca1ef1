// The ring of the copied stream with synthetic packets: a picture stream with a key picture
// every second and sound between, at receive times the test chooses.

#include <gtest/gtest.h>

#include <thread>

#include "pipeline/stream_ring.h"

namespace kelvra {
namespace {

using namespace std::chrono_literals;
using nut::Clock;

nut::HeaderPtr pictureAndSound() {
    auto header = std::make_shared<nut::Header>();
    nut::StreamInfo sound;
    sound.kind = nut::StreamKind::Audio;
    sound.timeBase = {1, 48000};
    nut::StreamInfo picture;
    picture.kind = nut::StreamKind::Video;
    picture.timeBase = {1, 90000};
    header->streams = {sound, picture};  // video second: the key stream is found, not assumed
    return header;
}

class Ring : public ::testing::Test {
protected:
    const Clock::time_point start = Clock::time_point{} + 1000h;

    // Ten pictures a second (a key picture at each whole second unless `keys` is false) and a
    // sound packet after each, `bytes` of payload each, from second `from` to `to`.
    void feed(StreamRing& ring, int fromTenths, int toTenths, std::size_t bytes = 1000, bool keys = true) {
        for (int tenth = fromTenths; tenth < toTenths; ++tenth) {
            ring.push(packet(1, tenth, keys && tenth % 10 == 0, bytes));
            ring.push(packet(0, tenth, true, bytes / 4));
        }
    }

    nut::Packet packet(std::uint32_t stream, int tenth, bool key, std::size_t bytes) {
        nut::Packet p;
        p.stream = stream;
        p.pts = tenth * (stream == 1 ? 9000 : 4800);
        p.timeBase = stream == 1 ? nut::Rational{1, 90000} : nut::Rational{1, 48000};
        p.key = key;
        p.payload.assign(bytes, static_cast<std::uint8_t>(tenth));
        p.received = at(tenth);
        return p;
    }

    Clock::time_point at(int tenth) const { return start + tenth * 100ms; }

    // The tenth of a second a packet was made for.
    int tenthOf(const nut::PacketPtr& packet) const {
        return static_cast<int>((packet->received - start) / 100ms);
    }
};

TEST_F(Ring, OldestWholeGroupGoesFirstByAgeAndByBytes) {
    struct Case {
        std::string what;
        RingLimits limits;
        int seconds;
        int expectedOldestSecond;  // the ring keeps whole seconds from here
    };
    const std::uint64_t perSecond = 10 * (1000 + 250 + 2 * StreamRing::packetOverhead);
    for (const Case& c :
         {Case{"age", {10s, 1ull << 30}, 30, 20}, Case{"bytes", {1h, 5 * perSecond + 100}, 30, 25},
          Case{"age first", {4s, 8 * perSecond}, 30, 26}}) {
        SCOPED_TRACE(c.what);
        StreamRing ring(c.limits);
        ring.startSegment(pictureAndSound());
        feed(ring, 0, c.seconds * 10);
        const RingStats stats = ring.stats();
        EXPECT_EQ(stats.oldest, at(c.expectedOldestSecond * 10));
        EXPECT_EQ(stats.groups, static_cast<std::uint64_t>(c.seconds - c.expectedOldestSecond));
        EXPECT_EQ(stats.packets, stats.groups * 20);
        EXPECT_EQ(stats.bytes, stats.groups * perSecond);
        EXPECT_EQ(stats.evictedPackets, static_cast<std::uint64_t>(c.expectedOldestSecond) * 20);
        // A reader at the oldest key picture starts with it: nothing of a group was cut.
        Cursor cursor = ring.oldestKey(FallBehind::OldestKey);
        const ReadResult first = ring.read(cursor, 0ms);
        ASSERT_EQ(first.kind, ReadResult::Kind::Packet);
        EXPECT_TRUE(first.packet->key);
        EXPECT_EQ(first.packet->stream, 1u);
        EXPECT_EQ(tenthOf(first.packet), c.expectedOldestSecond * 10);
    }
}

TEST_F(Ring, NewestKeyAtOrBeforeATime) {
    StreamRing ring({10s, 1ull << 30});
    EXPECT_FALSE(ring.keyAtOrBefore(at(0), FallBehind::OldestKey).has_value()) << "an empty ring";
    ring.startSegment(pictureAndSound());
    feed(ring, 0, 200);  // keeps seconds 10 to 19
    struct Case {
        int tenth;     // asked for
        int expected;  // the key picture's tenth
    };
    for (const Case& c : {Case{157, 150}, Case{150, 150}, Case{149, 140}, Case{1000, 190}, Case{30, 100}}) {
        std::optional<Cursor> cursor = ring.keyAtOrBefore(at(c.tenth), FallBehind::OldestKey);
        ASSERT_TRUE(cursor.has_value()) << c.tenth;
        const ReadResult read = ring.read(*cursor, 0ms);
        ASSERT_EQ(read.kind, ReadResult::Kind::Packet) << c.tenth;
        EXPECT_EQ(tenthOf(read.packet), c.expected) << c.tenth;
        EXPECT_TRUE(read.packet->key);
    }
    // Sound alone before the first key picture of a segment is no place to start.
    StreamRing soundFirst;
    soundFirst.startSegment(pictureAndSound());
    soundFirst.push(packet(0, 0, true, 100));
    EXPECT_FALSE(soundFirst.keyAtOrBefore(at(5), FallBehind::OldestKey).has_value());
}

TEST_F(Ring, ARecordingStartsNoLaterThanThePictureTheLiveDecoderShows) {
    auto header = std::make_shared<nut::Header>(*pictureAndSound());
    header->streams[1].decodeDelay = 2;  // B-frames: two pictures held back
    StreamRing ring({10s, 1ull << 30});
    ring.startSegment(header);
    // All twenty seconds arrive at once, as the backlog of a long look at the source does: the
    // receive times cannot tell which of them the live picture shows. 1000 bytes a picture,
    // 250 its sound.
    for (int tenth = 0; tenth < 200; ++tenth) {
        nut::Packet picture = packet(1, tenth, tenth % 10 == 0, 1000);
        nut::Packet sound = packet(0, tenth, true, 250);
        picture.received = sound.received = at(0);
        ring.push(std::move(picture));
        ring.push(std::move(sound));
    }
    EXPECT_FALSE(ring.keyBeforeLive(0, FallBehind::OldestKey).has_value()) << "no live decoder yet";
    struct Case {
        int givenTenth;      // the last picture given to the live decoder (its sound too)
        std::uint64_t held;  // bytes given but not read yet
        std::uint32_t pictures;
        int expected;  // the key picture's tenth
    };
    // Packets are numbered from 0 in the order pushed: the picture of tenth t is 2t, its sound
    // 2t + 1. Both bounds count back from the last picture given; the pictures held back for
    // reordering count on top of `pictures`.
    for (const Case& c : {
             Case{155, 0, 0, 150},         // the two pictures held back: 153
             Case{151, 0, 0, 140},         // 149: the group before
             Case{158, 11250, 0, 150},     // nine pictures with their sound: 150
             Case{158, 11251, 0, 140},     // a byte more: 149
             Case{158, 0, 6, 150},         // eight pictures back: 150
             Case{158, 0, 7, 140},         // nine: 149
             Case{5, 0, 0, 0},             // nothing that far back: the oldest key picture
             Case{199, 1ull << 30, 0, 0},  // all it holds
         }) {
        SCOPED_TRACE(c.givenTenth);
        ring.markLive(
            Cursor{1, static_cast<std::uint64_t>(2 * c.givenTenth + 2), false, FallBehind::NewestKey},
            c.held);
        std::optional<Cursor> cursor = ring.keyBeforeLive(c.pictures, FallBehind::OldestKey);
        ASSERT_TRUE(cursor.has_value());
        EXPECT_EQ(cursor->policy, FallBehind::OldestKey);
        const ReadResult read = ring.read(*cursor, 0ms);
        ASSERT_EQ(read.kind, ReadResult::Kind::Packet);
        EXPECT_TRUE(read.packet->key);
        EXPECT_EQ(read.packet->pts, c.expected * 9000) << c.held << " " << c.pictures;
    }
    // Its segment gone (a new take, the old one evicted): no answer, the click's time decides.
    ring.startSegment(pictureAndSound());
    feed(ring, 300, 420);
    EXPECT_FALSE(ring.keyBeforeLive(0, FallBehind::OldestKey).has_value());
}

TEST_F(Ring, AReaderThatFallsBehindIsToldAndMoved) {
    for (const FallBehind policy : {FallBehind::OldestKey, FallBehind::NewestKey}) {
        StreamRing ring({5s, 1ull << 30});
        ring.startSegment(pictureAndSound());
        feed(ring, 0, 30);
        Cursor cursor = ring.oldestKey(policy);
        EXPECT_EQ(ring.read(cursor, 0ms).kind, ReadResult::Kind::Packet);
        feed(ring, 30, 120);  // keeps seconds 7 to 11
        const ReadResult told = ring.read(cursor, 0ms);
        ASSERT_EQ(told.kind, ReadResult::Kind::Evicted);
        ASSERT_NE(told.header, nullptr);
        const ReadResult next = ring.read(cursor, 0ms);
        ASSERT_EQ(next.kind, ReadResult::Kind::Packet);
        EXPECT_EQ(tenthOf(next.packet), policy == FallBehind::OldestKey ? 70 : 110);
        EXPECT_TRUE(next.packet->key);
    }
}

TEST_F(Ring, ANewSegmentStartsAtItsFirstKeyPicture) {
    StreamRing ring({45s, 1ull << 30});
    Cursor early;  // made before anything came: waits for the first segment
    EXPECT_EQ(ring.read(early, 0ms).kind, ReadResult::Kind::Timeout);
    const nut::HeaderPtr first = pictureAndSound();
    ring.startSegment(first);
    ring.push(packet(0, 0, true, 100));  // sound before the first picture
    feed(ring, 1, 20);                   // the first key picture at 1 s
    ReadResult read = ring.read(early, 0ms);
    ASSERT_EQ(read.kind, ReadResult::Kind::NewSegment);
    EXPECT_EQ(read.header, first);
    read = ring.read(early, 0ms);
    ASSERT_EQ(read.kind, ReadResult::Kind::Packet);
    EXPECT_EQ(tenthOf(read.packet), 10);

    Cursor live = ring.newestKey(FallBehind::NewestKey);
    while (ring.read(live, 0ms).kind == ReadResult::Kind::Packet) {}
    const nut::HeaderPtr second = pictureAndSound();
    ring.startSegment(second);
    feed(ring, 25, 40, 1000, false);  // no key picture yet in the new segment
    feed(ring, 40, 45);
    read = ring.read(live, 0ms);
    ASSERT_EQ(read.kind, ReadResult::Kind::NewSegment);
    EXPECT_EQ(read.header, second);
    read = ring.read(live, 0ms);
    ASSERT_EQ(read.kind, ReadResult::Kind::Packet);
    EXPECT_EQ(tenthOf(read.packet), 40);
    EXPECT_TRUE(read.packet->key);
    EXPECT_EQ(ring.stats().segments, 2u);
    // The new segment's newest key picture is where a recording starts now.
    Cursor recording = ring.newestKey(FallBehind::OldestKey);
    read = ring.read(recording, 0ms);
    EXPECT_EQ(tenthOf(read.packet), 40);
}

TEST_F(Ring, ASourceWithoutKeyPicturesKeepsItsNewestGroupWithinTheBytes) {
    const std::uint64_t perTenth = 1000 + 250 + 2 * StreamRing::packetOverhead;
    StreamRing ring({2s, 100 * perTenth});
    ring.startSegment(pictureAndSound());
    feed(ring, 0, 10);
    feed(ring, 10, 60, 1000, false);  // 5 s of pictures that depend on the one at 0: all kept
    RingStats stats = ring.stats();
    EXPECT_EQ(stats.oldest, at(0));
    EXPECT_EQ(stats.groups, 1u);
    EXPECT_EQ(stats.packets, 120u);

    Cursor reader = ring.oldestKey(FallBehind::NewestKey);
    feed(ring, 60, 110, 1000, false);  // past the bytes: the group goes whole
    stats = ring.stats();
    EXPECT_LE(stats.bytes, 100 * perTenth);
    EXPECT_EQ(stats.packets, 0u);
    EXPECT_GT(stats.droppedPackets, 0u);
    EXPECT_EQ(ring.read(reader, 0ms).kind, ReadResult::Kind::Evicted);
    EXPECT_EQ(ring.read(reader, 0ms).kind, ReadResult::Kind::Timeout);

    feed(ring, 110, 115, 1000, false);  // still no key picture: refused
    EXPECT_EQ(ring.stats().packets, 0u);
    feed(ring, 120, 125);  // a key picture starts a group again
    stats = ring.stats();
    EXPECT_EQ(stats.oldest, at(120));
    EXPECT_EQ(stats.packets, 10u);
    const ReadResult read = ring.read(reader, 0ms);
    ASSERT_EQ(read.kind, ReadResult::Kind::Packet);
    EXPECT_EQ(tenthOf(read.packet), 120);
}

TEST_F(Ring, BehindIsTheTimeOfWhatIsNotReadYet) {
    StreamRing ring;
    ring.startSegment(pictureAndSound());
    Cursor cursor = ring.newestKey(FallBehind::NewestKey);
    EXPECT_EQ(ring.behind(cursor), 0ms);
    feed(ring, 0, 20);
    EXPECT_EQ(ring.behind(cursor), 1900ms);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(ring.read(cursor, 0ms).kind, ReadResult::Kind::Packet);
    EXPECT_EQ(ring.behind(cursor), 1400ms);
    while (ring.read(cursor, 0ms).kind == ReadResult::Kind::Packet) {}
    EXPECT_EQ(ring.behind(cursor), 0ms);
    // Across a new segment: what the cursor has not read of the newer one counts.
    ring.startSegment(pictureAndSound());
    feed(ring, 30, 40);
    EXPECT_EQ(ring.behind(cursor), 900ms);
}

TEST_F(Ring, AWaitingReaderWakesForAPacketAndForTheClose) {
    StreamRing ring;
    ring.startSegment(pictureAndSound());
    Cursor cursor = ring.newestKey(FallBehind::NewestKey);
    EXPECT_EQ(ring.read(cursor, 20ms).kind, ReadResult::Kind::Timeout);
    std::thread ingest([&] {
        std::this_thread::sleep_for(50ms);
        feed(ring, 0, 1);
    });
    const ReadResult read = ring.read(cursor, 60s);
    ingest.join();
    ASSERT_EQ(read.kind, ReadResult::Kind::Packet);
    EXPECT_TRUE(read.packet->key);

    std::thread closing([&] {
        std::this_thread::sleep_for(50ms);
        ring.close();
    });
    while (ring.read(cursor, 0ms).kind == ReadResult::Kind::Packet) {}
    EXPECT_EQ(ring.read(cursor, 60s).kind, ReadResult::Kind::Closed);
    closing.join();
}

// The live decoder's feed ends as soon as the take's source ends, so that the next take (a
// publisher listened for again) is not held up; a recording reading the same ring is told once
// and then waits for the source to come back.
TEST_F(Ring, TheEndOfASegmentsSourceWakesItsReadersOnce) {
    StreamRing ring;
    const std::uint64_t first = ring.startSegment(pictureAndSound()).segment;
    feed(ring, 0, 5);
    Cursor cursor = ring.oldestKey(FallBehind::OldestKey);
    while (ring.read(cursor, 0ms).kind == ReadResult::Kind::Packet) {}

    std::thread ending([&] {
        std::this_thread::sleep_for(50ms);
        ring.endSegment(first);
    });
    EXPECT_EQ(ring.read(cursor, 60s).kind, ReadResult::Kind::SegmentEnded);
    ending.join();
    EXPECT_EQ(ring.read(cursor, 20ms).kind, ReadResult::Kind::Timeout);

    // A reader still behind reads the rest first, then hears of the end.
    Cursor late = ring.oldestKey(FallBehind::OldestKey);
    int packets = 0;
    ReadResult read;
    while ((read = ring.read(late, 0ms)).kind == ReadResult::Kind::Packet) ++packets;
    EXPECT_EQ(packets, 10);
    EXPECT_EQ(read.kind, ReadResult::Kind::SegmentEnded);

    // The source comes back: the waiting reader goes on in the new segment.
    std::thread back([&] {
        std::this_thread::sleep_for(50ms);
        ring.startSegment(pictureAndSound());
        feed(ring, 10, 11);
    });
    read = ring.read(cursor, 60s);
    back.join();
    EXPECT_EQ(read.kind, ReadResult::Kind::NewSegment);
    EXPECT_EQ(ring.read(cursor, 0ms).kind, ReadResult::Kind::Packet);
}

}  // namespace
}  // namespace kelvra
