// The NUT reader and writer against this machine's FFmpeg: streams its muxer made at test time,
// read in pieces of any size and checked against ffprobe; written again by our writer and read
// back by FFmpeg's demuxer; and the same bytes damaged the ways a pipe, a restarted sender or
// a broken one damages them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/nut_format.h"
#include "pipeline/nut_reader.h"
#include "pipeline/nut_writer.h"
#include "platform/platform.h"
#include "tool_run.h"

namespace kelvra::nut {
namespace {

namespace fs = std::filesystem;
using test_tools::load;
using test_tools::save;
using Bytes = std::vector<std::uint8_t>;

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct Read {
    std::vector<HeaderPtr> headers;
    std::vector<Packet> packets;
    std::vector<std::size_t> packetsBefore;  // per header: packets reported before it
    ReaderStats stats;
    Status finished;
};

Read readAll(const Bytes& bytes, std::size_t chunk) {
    NutReader reader;
    Read read;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t size = std::min(chunk, bytes.size() - at);
        for (ReaderOutput& output : reader.feed(std::span(bytes.data() + at, size), Clock::time_point{})) {
            if (auto* header = std::get_if<HeaderPtr>(&output)) {
                read.headers.push_back(*header);
                read.packetsBefore.push_back(read.packets.size());
            } else {
                EXPECT_FALSE(read.headers.empty()) << "a packet before any header";
                read.packets.push_back(std::move(std::get<Packet>(output)));
            }
        }
    }
    read.stats = reader.stats();
    read.finished = reader.finish();
    return read;
}

// What ffprobe and our reader both say of a packet.
struct Seen {
    std::uint32_t stream = 0;
    std::int64_t pts = 0;
    std::size_t size = 0;
    bool key = false;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "stream " << seen.stream << " pts " << seen.pts << " size " << seen.size
               << (seen.key ? " key" : "");
}

std::vector<Seen> seen(const std::vector<Packet>& packets, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    std::vector<Seen> out;
    for (std::size_t i = from; i < std::min(to, packets.size()); ++i)
        out.push_back({packets[i].stream, packets[i].pts, packets[i].payload.size(), packets[i].key});
    return out;
}

// Where the syncpoints of a stream begin, found by their startcode.
std::vector<std::size_t> syncpoints(const Bytes& bytes) {
    std::vector<std::size_t> found;
    for (std::size_t at = 0; at + 8 <= bytes.size(); ++at) {
        std::uint64_t word = 0;
        for (int i = 0; i < 8; ++i) word = word << 8 | bytes[at + i];
        if (word == syncpointStartcode) found.push_back(at);
    }
    return found;
}

// The first frame after the syncpoint at `at`.
std::size_t frameAfter(const Bytes& bytes, std::size_t at) {
    WireReader reader(std::span(bytes.data() + at + 8, bytes.size() - at - 8));
    std::uint64_t forward = 0;
    EXPECT_TRUE(reader.v(forward));
    return at + 8 + reader.position() + forward;
}

// Real streams, made once for the suite by FFmpeg's NUT muxer, as the ingest's stream copy
// makes them: H.264 with B-frames and AAC, and H.265 alone. A key picture every fifth gives the
// H.264 stream a syncpoint as often.
class NutStreams : public test_tools::ToolMadeFiles<NutStreams> {
protected:
    static void SetUpTestSuite() {
        if (!prepare("kelvra-nut-")) return;
        const std::vector<std::vector<std::string>> makings = {
            {"-f",
             "lavfi",
             "-i",
             "testsrc2=size=320x240:rate=25",
             "-f",
             "lavfi",
             "-i",
             "sine=frequency=440:sample_rate=48000",
             "-t",
             "2",
             "-c:v",
             "libx264",
             "-bf",
             "2",
             "-g",
             "5",
             "-c:a",
             "aac",
             "-f",
             "nut",
             (folder_ / "h264.nut").string()},
            {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "2", "-c:v", "libx265",
             "-x265-params", "log-level=error", "-g", "25", "-f", "nut", (folder_ / "hevc.nut").string()},
        };
        for (const auto& making : makings) {
            std::vector<std::string> arguments = {"-v", "error", "-y"};
            arguments.insert(arguments.end(), making.begin(), making.end());
            if (!made(test_tools::runTool(ffmpeg_, arguments))) return;
        }
    }

    // ffprobe's packets, in the file's order.
    static std::vector<Seen> probe(const fs::path& path) {
        Result<std::string> text = test_tools::runTool(
            ffprobe_, {"-v", "error", "-show_entries", "packet=stream_index,pts,size,flags", "-of", "csv=p=0",
                       path.string()});
        EXPECT_TRUE(text.ok()) << (text ? "" : text.error().text);
        std::vector<Seen> packets;
        std::istringstream lines(text ? text.value() : "");
        for (std::string line; std::getline(lines, line);) {
            Seen packet;
            char comma = 0;
            std::string flags;
            std::istringstream fields(line);
            fields >> packet.stream >> comma >> packet.pts >> comma >> packet.size >> comma >> flags;
            packet.key = !flags.empty() && flags[0] == 'K';
            packets.push_back(packet);
        }
        return packets;
    }

    // FFmpeg's demuxer on a NUT file, each packet's time, size and hash as stream copy sees them.
    static std::string framemd5(const fs::path& path) {
        Result<std::string> text =
            test_tools::runTool(ffmpeg_, {"-v", "error", "-f", "nut", "-i", path.string(), "-map", "0", "-c",
                                          "copy", "-f", "framemd5", "-"});
        EXPECT_TRUE(text.ok()) << (text ? "" : text.error().text);
        return text ? text.value() : "";
    }

    static Bytes rewrite(const Read& read, std::size_t header = 0) {
        Bytes out;
        Result<NutWriter> writer = NutWriter::create(*read.headers.at(header), out);
        EXPECT_TRUE(writer.ok()) << (writer ? "" : writer.error().text);
        if (!writer) return out;
        const std::size_t end =
            header + 1 < read.headers.size() ? read.packetsBefore[header + 1] : read.packets.size();
        for (std::size_t i = read.packetsBefore[header]; i < end; ++i) {
            Status written = writer.value().writePacket(read.packets[i], out);
            EXPECT_TRUE(written.ok()) << written.error().text;
        }
        return out;
    }
};

TEST_F(NutStreams, PacketsInAnyPiecesAreFfprobes) {
    struct Case {
        std::string file;
        std::vector<std::pair<StreamKind, std::string>> streams;
    };
    for (const Case& c :
         {Case{"h264.nut", {{StreamKind::Video, "H264"}, {StreamKind::Audio, std::string("\xFF\0\0\0", 4)}}},
          Case{"hevc.nut", {{StreamKind::Video, "HEVC"}}}}) {
        const Bytes bytes = file(c.file);
        const std::vector<Seen> expected = probe(folder_ / c.file);
        ASSERT_GT(expected.size(), 40u) << c.file;
        const Read whole = readAll(bytes, bytes.size());
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
            SCOPED_TRACE(c.file + " in pieces of " + std::to_string(chunk));
            const Read read = readAll(bytes, chunk);
            EXPECT_TRUE(read.finished.ok()) << read.finished.error().text;
            EXPECT_EQ(read.stats.resyncs, 0u) << read.stats.lastProblem;
            EXPECT_EQ(read.stats.skippedBytes, 0u);
            // One header: the copies FFmpeg writes again at the end are not new ones.
            ASSERT_EQ(read.headers.size(), 1u);
            EXPECT_EQ(seen(read.packets), expected);
            for (std::size_t i = 0; i < std::min(read.packets.size(), whole.packets.size()); ++i)
                ASSERT_EQ(read.packets[i].payload, whole.packets[i].payload) << "packet " << i;
            const Header& header = *read.headers[0];
            ASSERT_EQ(header.streams.size(), c.streams.size());
            for (std::size_t i = 0; i < c.streams.size(); ++i) {
                EXPECT_EQ(header.streams[i].kind, c.streams[i].first);
                EXPECT_EQ(header.streams[i].fourcc, c.streams[i].second);
            }
            const StreamInfo& video = header.streams[0];
            EXPECT_EQ(video.width, 320u);
            EXPECT_EQ(video.height, 240u);
            EXPECT_EQ(video.frameRate, (Rational{25, 1}));
            EXPECT_FALSE(video.extradata.empty());
            if (c.streams.size() > 1) {
                EXPECT_EQ(header.streams[1].sampleRate, 48000u);
                EXPECT_EQ(header.streams[1].channels, 1u);
                EXPECT_EQ(header.streams[1].timeBase, (Rational{1, 48000}));
            }
            for (const Packet& packet : read.packets)
                EXPECT_EQ(packet.timeBase, header.streams[packet.stream].timeBase);
        }
    }
}

TEST_F(NutStreams, WrittenAgainFfmpegReadsTheSamePackets) {
    for (const std::string name : {"h264", "hevc"}) {
        SCOPED_TRACE(name);
        const Read read = readAll(file(name + ".nut"), 65536);
        ASSERT_EQ(read.headers.size(), 1u);
        const Bytes written = rewrite(read);
        save(folder_ / (name + "-again.nut"), written);
        const std::string original = framemd5(folder_ / (name + ".nut"));
        ASSERT_NE(original.find(", "), std::string::npos);
        EXPECT_EQ(framemd5(folder_ / (name + "-again.nut")), original);

        // And our reader takes back exactly what was written.
        for (std::size_t chunk : {std::size_t{3}, written.size()}) {
            const Read again = readAll(written, chunk);
            EXPECT_TRUE(again.finished.ok()) << again.finished.error().text;
            EXPECT_EQ(again.stats.resyncs, 0u) << again.stats.lastProblem;
            ASSERT_EQ(again.headers.size(), 1u);
            EXPECT_EQ(*again.headers[0], *read.headers[0]);
            ASSERT_EQ(again.packets.size(), read.packets.size());
            for (std::size_t i = 0; i < read.packets.size(); ++i) {
                EXPECT_EQ(seen(again.packets, i, i + 1), seen(read.packets, i, i + 1));
                ASSERT_EQ(again.packets[i].payload, read.packets[i].payload) << i;
            }
        }
    }
}

TEST_F(NutStreams, ARestartedSenderStartsANewHeaderARepeatedHeaderDoesNot) {
    const Bytes h264 = file("h264.nut"), hevc = file("hevc.nut");
    const Read first = readAll(h264, 65536), second = readAll(hevc, 65536);

    // Two FFmpeg runs, one after the other in the same pipe.
    for (const Bytes& both : {join({h264, hevc}), join({h264, h264})}) {
        const bool same = both.size() == 2 * h264.size();
        for (std::size_t chunk : {std::size_t{7}, std::size_t{65536}}) {
            const Read read = readAll(both, chunk);
            EXPECT_TRUE(read.finished.ok()) << read.finished.error().text;
            EXPECT_EQ(read.stats.resyncs, 0u) << read.stats.lastProblem;
            ASSERT_EQ(read.headers.size(), 2u);
            EXPECT_EQ(*read.headers[0], *first.headers[0]);
            EXPECT_EQ(*read.headers[1], same ? *first.headers[0] : *second.headers[0]);
            EXPECT_EQ(read.packetsBefore[1], first.packets.size());
            EXPECT_EQ(seen(read.packets, read.packetsBefore[1]), seen(same ? first.packets : second.packets));
        }
    }

    // FFmpeg repeats its headers (without the ID string) every few MB: the stream goes on.
    const std::vector<std::size_t> points = syncpoints(h264);
    ASSERT_GE(points.size(), 10u);
    const Bytes headers(h264.begin() + static_cast<std::ptrdiff_t>(idString.size()),
                        h264.begin() + static_cast<std::ptrdiff_t>(points[0]));
    Bytes repeated = h264;
    repeated.insert(repeated.begin() + static_cast<std::ptrdiff_t>(points[points.size() / 2]),
                    headers.begin(), headers.end());
    const Read read = readAll(repeated, 1000);
    EXPECT_TRUE(read.finished.ok()) << read.finished.error().text;
    EXPECT_EQ(read.headers.size(), 1u);
    EXPECT_EQ(read.stats.resyncs, 0u) << read.stats.lastProblem;
    EXPECT_EQ(seen(read.packets), seen(first.packets));
}

// Damage: each case changes the good stream and says what the reader must still deliver.
TEST_F(NutStreams, DamageIsPassedOverAndReadingGoesOn) {
    const Bytes good = file("h264.nut");
    const Read clean = readAll(good, good.size());
    const std::vector<Seen> all = seen(clean.packets);
    const std::vector<std::size_t> points = syncpoints(good);
    ASSERT_GE(points.size(), 10u);
    const std::size_t middle = points[points.size() / 2];

    struct Case {
        std::string what;
        std::function<void(Bytes&)> damage;
        std::size_t minimumPackets;  // of all
        std::string problem;         // in stats().lastProblem, or "" for none
        bool tailIntact;             // the last packets come out as they were
    };
    const std::size_t n = all.size();
    std::mt19937 random(7);
    Bytes garbage(1000);
    for (auto& byte : garbage) byte = static_cast<std::uint8_t>(random() % 0x4E);  // no 'N' in it
    const std::vector<Case> cases = {
        {"garbage before the first startcode",
         [&](Bytes& b) { b.insert(b.begin(), garbage.begin(), garbage.end()); }, n, "", true},
        {"a byte of the main header", [](Bytes& b) { b[idString.size() + 20] ^= 0x40; }, 0,
         "main header checksum mismatch", false},
        {"a byte of the first stream header",
         [](Bytes& b) {
             const auto at = std::search(b.begin(), b.end(), std::begin("NS"), std::end("NS") - 1);
             *(at + 14) ^= 0x01;
         },
         0, "stream header checksum mismatch", false},
        {"a syncpoint's checksum", [&](Bytes& b) { b[frameAfter(b, middle) - 1] ^= 0x10; }, n / 2,
         "syncpoint checksum mismatch", true},
        {"a frame code that cannot be (0x00)", [&](Bytes& b) { b[frameAfter(b, middle)] = 0x00; }, n / 2,
         "invalid frame code 0", true},
        {"a payload byte: not seen, the packet goes on",
         [&](Bytes& b) { b[frameAfter(b, middle) + 40] ^= 0xFF; }, n, "", true},
        {"a startcode with a huge size",
         [&](Bytes& b) {
             Bytes huge;
             putU64(huge, syncpointStartcode);
             putV(huge, std::uint64_t{1} << 40);
             putU32(huge, 0);
             b.insert(b.begin() + static_cast<std::ptrdiff_t>(middle), huge.begin(), huge.end());
         },
         n, "syncpoint header checksum mismatch", true},
        {"a frame size beyond any packet",
         [&](Bytes& b) {
             // Frame code 1 of FFmpeg's table takes its flags from the frame: a stream (0) and a
             // size (2^40) follow.
             Bytes frame = {0x01};
             putV(frame, flagStreamId | flagSizeMsb);
             putV(frame, 0);
             putV(frame, std::uint64_t{1} << 40);
             b.insert(b.begin() + static_cast<std::ptrdiff_t>(frameAfter(b, middle)), frame.begin(),
                      frame.end());
         },
         n / 2, "a frame of more than 67108864 bytes", true},
        {"cut in the middle of a frame", [&](Bytes& b) { b.resize(frameAfter(b, middle) + 30); }, n / 3, "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = good;
        c.damage(damaged);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}, damaged.size()}) {
            const Read read = readAll(damaged, chunk);
            EXPECT_GE(read.packets.size(), c.minimumPackets);
            EXPECT_LE(read.packets.size(), n);
            if (!c.problem.empty()) {
                EXPECT_GE(read.stats.resyncs, 1u);
                EXPECT_NE(read.stats.lastProblem.find(c.problem), std::string::npos)
                    << read.stats.lastProblem;
            }
            if (c.tailIntact) {
                ASSERT_GE(read.packets.size(), 10u);
                const std::vector<Seen> tail = seen(read.packets, read.packets.size() - 10);
                EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.end() - 10));
            }
            // Whatever came out before the damage came out right.
            if (c.minimumPackets > 0) {
                for (std::size_t i = 0; i < read.packets.size() && i < 5; ++i)
                    EXPECT_EQ(seen(read.packets, i, i + 1)[0], all[i]);
            }
        }
    }

    // FFmpeg's frames carry a header checksum only when large or after a long time step, so
    // a changed byte in another frame's header goes unseen, as it does for FFmpeg. Our writer
    // gives every frame one.
    Bytes ours = rewrite(clean);
    const std::vector<std::size_t> ourPoints = syncpoints(ours);
    ASSERT_GE(ourPoints.size(), 10u);
    for (const auto& [offset, problem] : std::vector<std::pair<std::size_t, std::string>>{
             {1, "a frame of stream 4"},             // the stream number, checked first
             {2, "frame header checksum mismatch"},  // the time
             {5, "frame header checksum mismatch"},  // the size
             {9, "frame header checksum mismatch"},  // the checksum
         }) {
        Bytes damaged = ours;
        damaged[frameAfter(damaged, ourPoints[ourPoints.size() / 2]) + offset] ^= 0x04;
        const Read read = readAll(damaged, 4096);
        EXPECT_EQ(read.stats.resyncs, 1u) << offset;
        EXPECT_EQ(read.stats.lastProblem, problem) << offset;
        EXPECT_GE(read.packets.size(), n / 2) << offset;
        EXPECT_LT(read.packets.size(), n) << offset;
        const std::vector<Seen> tail = seen(read.packets, read.packets.size() - 10);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.end() - 10)) << offset;
    }

    // Garbage is counted, not reported as damage.
    Bytes garbled = join({garbage, good});
    const Read read = readAll(garbled, 333);
    EXPECT_EQ(read.stats.skippedBytes, garbage.size());
    EXPECT_EQ(read.stats.resyncs, 0u);
    EXPECT_EQ(seen(read.packets), all);

    // Cut anywhere: what comes out is the stream's beginning, and the end says it was cut.
    for (std::size_t cut = 0; cut < good.size(); cut += 1 + cut / 3) {
        const Bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        const Read partial = readAll(part, 4096);
        ASSERT_LE(partial.packets.size(), n);
        EXPECT_EQ(seen(partial.packets), std::vector<Seen>(all.begin(), all.begin() + partial.packets.size()))
            << "cut at " << cut;
        if (partial.headers.empty()) {
            EXPECT_FALSE(partial.finished.ok()) << "cut at " << cut;
        }
    }
    const Read nothing = readAll(Bytes(5000, 0x4D), 100);
    ASSERT_FALSE(nothing.finished.ok());
    EXPECT_EQ(nothing.finished.error().text, "no NUT header in 5000 bytes");
}

TEST(NutWriter, RefusesWhatFfmpegCouldNotReadBack) {
    Header good;
    StreamInfo video;
    video.kind = StreamKind::Video;
    video.fourcc = "H264";
    video.timeBase = {1, 90000};
    video.width = 1920;
    video.height = 1080;
    good.streams = {video};

    struct HeaderCase {
        std::string what;
        std::function<void(Header&)> change;
        std::string error;
    };
    for (const HeaderCase& c : std::vector<HeaderCase>{
             {"no streams", [](Header& h) { h.streams.clear(); }, "1 to 256 streams, not 0"},
             {"a three-byte tag", [](Header& h) { h.streams[0].fourcc = "H26"; }, "codec tag of 3 bytes"},
             {"a zero time base",
              [](Header& h) {
                  h.streams[0].timeBase = {0, 1};
              },
              "time base 0/1"},
             {"a picture without size", [](Header& h) { h.streams[0].height = 0; }, "without a size"},
             {"sound without a rate",
              [](Header& h) {
                  h.streams[0].kind = StreamKind::Audio;
                  h.streams[0].channels = 2;
              },
              "without a sample rate"},
         }) {
        Header header = good;
        c.change(header);
        Bytes out;
        Result<NutWriter> writer = NutWriter::create(header, out);
        ASSERT_FALSE(writer.ok()) << c.what;
        EXPECT_NE(writer.error().text.find(c.error), std::string::npos)
            << c.what << ": " << writer.error().text;
        EXPECT_TRUE(out.empty()) << c.what;
    }

    Bytes out;
    Result<NutWriter> writer = NutWriter::create(good, out);
    ASSERT_TRUE(writer.ok()) << writer.error().text;
    const std::size_t headerSize = out.size();
    struct PacketCase {
        std::string what;
        Packet packet;
        std::string error;
    };
    for (const PacketCase& c : std::vector<PacketCase>{
             {"an unknown stream", Packet{1, 0, {1, 90000}, true, {1, 2, 3}, {}},
              "stream 1, the header has 1"},
             {"another time base", Packet{0, 0, {1, 1000}, true, {1, 2, 3}, {}}, "another time base"},
             {"a negative time", Packet{0, -1, {1, 90000}, true, {1, 2, 3}, {}}, "at time -1"},
         }) {
        Status written = writer.value().writePacket(c.packet, out);
        ASSERT_FALSE(written.ok()) << c.what;
        EXPECT_NE(written.error().text.find(c.error), std::string::npos)
            << c.what << ": " << written.error().text;
        EXPECT_EQ(out.size(), headerSize) << c.what;
    }
}

}  // namespace
}  // namespace kelvra::nut
