#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/frame_cutter.h"

namespace kelvra {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A picture of `size` bytes: FF D8, filler without FF, FF D9.
Bytes picture(std::size_t size, std::uint8_t filler = 0x42) {
    Bytes out(size, filler);
    out[0] = 0xFF;
    out[1] = 0xD8;
    out[size - 2] = 0xFF;
    out[size - 1] = 0xD9;
    return out;
}

struct Outcome {
    std::vector<Bytes> pictures;
    std::size_t maxPendingWithoutStart = 0;
    std::size_t pendingAtEnd = 0;
};

// Feeds `stream` cut at `splits` (offsets), as successive reads.
Outcome cut(const Bytes& stream, std::vector<std::size_t> splits) {
    Outcome outcome;
    FrameCutter cutter;
    std::size_t from = 0;
    splits.push_back(stream.size());
    for (std::size_t to : splits) {
        cutter.feed(std::span<const std::uint8_t>(stream.data() + from, to - from),
                    [&](FramePtr frame) { outcome.pictures.push_back(*frame); });
        from = to;
        outcome.pendingAtEnd = cutter.pending();
    }
    return outcome;
}

TEST(FrameCutter, CutsPicturesAcrossAnyReadSplit) {
    const Bytes p1 = picture(20, 0x11);
    const Bytes p2 = picture(30, 0x22);
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::size_t> splits;
        std::vector<Bytes> expected;
        std::size_t pendingAtEnd;
    };
    const Bytes junk = bytes({0x00, 0xFF, 0x00, 0xD9, 0x17});
    const std::vector<Case> cases = {
        {"junk, picture, junk, picture in one read", junk + p1 + junk + p2, {}, {p1, p2}, 0},
        {"FF at the end of one read, D8 at the start of the next", junk + p1, {junk.size() + 1}, {p1}, 0},
        {"FF D9 split across reads", p1, {p1.size() - 1}, {p1}, 0},
        {"every byte its own read",
         p1 + p2,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 19, 20, 21, 48, 49},
         {p1, p2},
         0},
        {"FF D8 FF D9 is a whole picture",
         bytes({0xFF, 0xD8, 0xFF, 0xD9}),
         {},
         {bytes({0xFF, 0xD8, 0xFF, 0xD9})},
         0},
        {"FF D8 FF D9 fed byte by byte",
         bytes({0xFF, 0xD8, 0xFF, 0xD9}),
         {1, 2, 3},
         {bytes({0xFF, 0xD8, 0xFF, 0xD9})},
         0},
        {"a second FF D8 inside a picture is not a new start",
         bytes({0xFF, 0xD8, 0xFF, 0xD8, 0xFF, 0xD9}),
         {},
         {bytes({0xFF, 0xD8, 0xFF, 0xD8, 0xFF, 0xD9})},
         0},
        {"FF D8 D9 does not end the picture", bytes({0xFF, 0xD8, 0xD9, 0x01}), {}, {}, 4},
        {"a stream ending mid-picture publishes nothing of it",
         p1 + Bytes(p2.begin(), p2.end() - 3),
         {},
         {p1},
         p2.size() - 3},
        {"a lone FF before FF D8 is dropped", bytes({0xFF}) + p1, {1}, {p1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = cut(c.stream, c.splits);
        EXPECT_EQ(outcome.pictures, c.expected);
        EXPECT_EQ(outcome.pendingAtEnd, c.pendingAtEnd);
    }
}

TEST(FrameCutter, WithoutAStartMarkerHoldsAtMostOneByte) {
    FrameCutter cutter;
    int published = 0;
    for (int read = 0; read < 50; ++read) {
        Bytes chunk(1000, static_cast<std::uint8_t>(read));
        chunk.back() = 0xFF;
        cutter.feed(std::span<const std::uint8_t>(chunk), [&](FramePtr) { ++published; });
        EXPECT_LE(cutter.pending(), 1u);
    }
    EXPECT_EQ(published, 0);
}

TEST(FrameCutter, UnfinishedPictureLimit) {
    // An unfinished picture of exactly the limit survives and still completes; one byte more
    // drops it whole, and cutting resumes with the next read.
    for (std::size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        FrameCutter cutter;
        std::vector<std::size_t> sizes;
        Bytes head = bytes({0xFF, 0xD8});
        Bytes body(FrameCutter::pictureLimit - 2 + extra, 0x55);
        cutter.feed(std::span<const std::uint8_t>(head), [&](FramePtr f) { sizes.push_back(f->size()); });
        for (std::size_t at = 0; at < body.size(); at += 32768) {
            std::size_t n = std::min<std::size_t>(32768, body.size() - at);
            cutter.feed(std::span<const std::uint8_t>(body.data() + at, n),
                        [&](FramePtr f) { sizes.push_back(f->size()); });
        }
        EXPECT_EQ(cutter.pending(), extra ? 0u : FrameCutter::pictureLimit);
        Bytes tail = bytes({0xFF, 0xD9}) + picture(10);
        cutter.feed(std::span<const std::uint8_t>(tail), [&](FramePtr f) { sizes.push_back(f->size()); });
        if (extra)
            EXPECT_EQ(sizes, std::vector<std::size_t>{10});  // only the next whole picture
        else
            EXPECT_EQ(sizes, (std::vector<std::size_t>{FrameCutter::pictureLimit + 2, 10}));
    }
}

TEST(FrameCutter, EachPictureIsItsOwnExactBuffer) {
    FrameCutter cutter;
    std::vector<FramePtr> frames;
    Bytes stream = picture(100) + picture(200);
    cutter.feed(std::span<const std::uint8_t>(stream), [&](FramePtr f) { frames.push_back(f); });
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]->size(), 100u);
    EXPECT_EQ(frames[0]->capacity(), 100u);
    EXPECT_NE(frames[0]->data(), frames[1]->data());
}

}  // namespace
}  // namespace kelvra
