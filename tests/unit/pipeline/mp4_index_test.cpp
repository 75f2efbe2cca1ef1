// The MP4 index reader against real files made by this machine's FFmpeg, its counts and
// durations checked against ffprobe's, and against those files broken the ways a full disk or
// a recorder ended by force breaks them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pipeline/mp4_index.h"
#include "platform/platform.h"
#include "tool_run.h"

namespace kelvra::mp4 {
namespace {

namespace fs = std::filesystem;
using test_tools::load;
using test_tools::save;
using Bytes = std::vector<std::uint8_t>;

Result<Index> indexOf(const Bytes& bytes, std::function<void(std::uint64_t, std::size_t)> watch = {}) {
    return readIndex(
        [&](std::uint64_t offset, std::span<std::uint8_t> into) {
            if (watch) watch(offset, into.size());
            if (offset > bytes.size() || into.size() > bytes.size() - offset) return false;
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
            return true;
        },
        bytes.size());
}

std::uint32_t get32(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}
void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
void put64(Bytes& bytes, std::size_t at, std::uint64_t value) {
    put32(bytes, at, static_cast<std::uint32_t>(value >> 32));
    put32(bytes, at + 4, static_cast<std::uint32_t>(value));
}

// Boxes written by hand: a big-endian number of `bytes` bytes (zeros before the lowest eight),
// pieces joined, a box around a body.
Bytes be(std::uint64_t value, int bytes) {
    Bytes out;
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : 0);
    return out;
}
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
Bytes box(const std::string& type, const Bytes& body) {
    return join({be(8 + body.size(), 4), Bytes(type.begin(), type.end()), body});
}

// A box found by the tests' own walk of a good file (32-bit sizes, which FFmpeg writes for
// these small files).
struct Place {
    std::size_t offset = 0, size = 0;
    std::size_t body() const { return offset + 8; }
    std::size_t end() const { return offset + size; }
};

// Every box at `path` ("moov/trak/mdia/minf/stbl/stsz"), in file order.
std::vector<Place> find(const Bytes& bytes, const std::string& path, std::size_t begin = 0,
                        std::size_t end = SIZE_MAX) {
    end = std::min(end, bytes.size());
    const std::string head = path.substr(0, path.find('/'));
    const std::string rest = path.find('/') == std::string::npos ? "" : path.substr(path.find('/') + 1);
    std::vector<Place> found;
    for (std::size_t at = begin; at + 8 <= end;) {
        const std::size_t size = get32(bytes, at);
        if (size < 8) break;
        if (std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                        bytes.begin() + static_cast<std::ptrdiff_t>(at) + 8) == head) {
            if (rest.empty()) {
                found.push_back({at, size});
            } else {
                auto inner = find(bytes, rest, at + 8, at + size);
                found.insert(found.end(), inner.begin(), inner.end());
            }
        }
        at += size;
    }
    return found;
}

// The boxes of the index: those of the top level and all inside moov and moof that the reader
// may look at.
std::size_t indexBoxes(const Bytes& bytes, std::size_t begin = 0, std::size_t end = SIZE_MAX) {
    static const std::vector<std::string> containers = {"moov", "trak", "mdia", "minf",
                                                        "stbl", "mvex", "moof", "traf"};
    end = std::min(end, bytes.size());
    std::size_t count = 0;
    for (std::size_t at = begin; at + 8 <= end;) {
        const std::size_t size = get32(bytes, at);
        if (size < 8) break;
        const std::string type(bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                               bytes.begin() + static_cast<std::ptrdiff_t>(at) + 8);
        ++count;
        if (std::find(containers.begin(), containers.end(), type) != containers.end())
            count += indexBoxes(bytes, at + 8, at + size);
        at += size;
    }
    return count;
}

Place only(const Bytes& bytes, const std::string& path) {
    auto found = find(bytes, path);
    EXPECT_FALSE(found.empty()) << path;
    return found.empty() ? Place{} : found.front();
}

Result<std::string> run(const std::string& program, std::vector<std::string> arguments) {
    return test_tools::runTool(program, std::move(arguments));
}

struct Probed {
    std::string type;  // "video", "audio"
    std::uint64_t packets = 0;
    double seconds = 0;
};

// ffprobe's packet count (every packet read) and duration of each stream.
std::vector<Probed> probe(const std::string& ffprobe, const fs::path& path) {
    Result<std::string> text =
        run(ffprobe, {"-v", "error", "-count_packets", "-show_entries",
                      "stream=codec_type,duration,nb_read_packets", "-of", "compact=p=0", path.string()});
    EXPECT_TRUE(text.ok()) << (text ? "" : text.error().text);
    std::vector<Probed> streams;
    if (!text) return streams;
    std::size_t at = 0;
    while (at < text.value().size()) {
        std::size_t lineEnd = text.value().find('\n', at);
        if (lineEnd == std::string::npos) lineEnd = text.value().size();
        std::map<std::string, std::string> fields;
        std::string line = text.value().substr(at, lineEnd - at);
        for (std::size_t start = 0; start < line.size();) {
            std::size_t stop = line.find('|', start);
            if (stop == std::string::npos) stop = line.size();
            const std::string field = line.substr(start, stop - start);
            const std::size_t equals = field.find('=');
            if (equals != std::string::npos) fields[field.substr(0, equals)] = field.substr(equals + 1);
            start = stop + 1;
        }
        if (!fields.empty())
            streams.push_back({fields["codec_type"], std::stoull(fields["nb_read_packets"]),
                               std::stod(fields["duration"])});
        at = lineEnd + 1;
    }
    return streams;
}

const std::string fragmentedFlags = "+frag_keyframe+empty_moov+default_base_moof";

// Real files, made once for the suite: recordings as the recorder writes them, their finishing
// copies, and files with the rarer layouts.
class Mp4Files : public test_tools::ToolMadeFiles<Mp4Files> {
protected:
    static void SetUpTestSuite() {
        if (!prepare("kelvra-mp4-")) return;
        const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25"};
        const std::vector<std::string> sound = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
        struct Making {
            std::string name;
            std::vector<std::vector<std::string>> parts;
        };
        const std::vector<Making> makings = {
            // The recorder's layout, with B-frames (and so composition offsets) and sound.
            {"h264.mp4",
             {picture,
              sound,
              {"-t", "4", "-c:v", "libx264", "-bf", "2", "-g", "25", "-c:a", "aac", "-movflags",
               fragmentedFlags}}},
            {"hevc.mp4",
             {picture,
              {"-t", "2", "-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1", "-g", "25",
               "-movflags", fragmentedFlags}}},
            // Fragments that start at any picture, a fixed time apart.
            {"timed.mp4",
             {picture,
              sound,
              {"-t", "3", "-c:v", "libx264", "-g", "50", "-c:a", "aac", "-frag_duration", "500000",
               "-movflags", "+empty_moov+default_base_moof"}}},
            // No default_base_moof: each traf's data found from the moof's or the previous traf's.
            {"offsets.mp4",
             {picture,
              sound,
              {"-t", "3", "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-movflags", "+frag_keyframe"}}},
            // An ordinary file as FFmpeg writes it without +faststart: mdat, then moov.
            {"plain.mp4", {picture, sound, {"-t", "3", "-c:v", "libx264", "-c:a", "aac"}}},
        };
        for (const Making& making : makings) {
            std::vector<std::string> arguments = {"-v", "error", "-y"};
            for (const auto& part : making.parts) arguments.insert(arguments.end(), part.begin(), part.end());
            arguments.push_back((folder_ / making.name).string());
            if (!made(run(ffmpeg_, arguments))) return;
        }
        for (const std::string name : {"h264", "hevc"}) {
            if (!made(run(ffmpeg_, {"-v", "error", "-y", "-i", (folder_ / (name + ".mp4")).string(), "-map",
                                    "0", "-c", "copy", "-movflags", "+faststart", "-f", "mp4",
                                    (folder_ / (name + "-copy.mp4")).string()})))
                return;
        }
        // mdat with a 64-bit size: the copy's "free" box before mdat makes room for the
        // largesize, so that no chunk offset moves.
        Bytes copy = load(folder_ / "h264-copy.mp4");
        const Place free = only(copy, "free"), mdat = only(copy, "mdat");
        if (free.size != 8 || free.end() != mdat.offset) {
            failure_ = "the copy has no 8-byte free box before its mdat";
            return;
        }
        Bytes large = copy;
        put32(large, free.offset, 1);
        std::copy_n("mdat", 4, large.begin() + static_cast<std::ptrdiff_t>(free.offset) + 4);
        put64(large, free.offset + 8, mdat.size + 8);
        save(folder_ / "large.mp4", large);
        // mdat with size 0: up to the end of the file.
        Bytes toEnd = copy;
        put32(toEnd, mdat.offset, 0);
        save(folder_ / "to-end.mp4", toEnd);
    }

    static Index indexOfFile(const std::string& name) {
        Result<Index> index = indexOf(file(name));
        EXPECT_TRUE(index.ok()) << name << ": " << (index ? "" : index.error().text);
        return index ? index.value() : Index{};
    }

    // Our tracks against ffprobe's streams: the same samples, the same duration for video. For
    // sound, within two samples: ffprobe's duration follows the edit list, which cuts the
    // encoder's priming (one AAC frame) from the start, and it may take the last sample's
    // duration from elsewhere.
    static void expectLikeFfprobe(const Index& index, const fs::path& path) {
        const std::vector<Probed> streams = probe(ffprobe_, path);
        ASSERT_EQ(index.tracks.size(), streams.size()) << path;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const Track& track = index.tracks[i];
            EXPECT_EQ(track.handler, streams[i].type == "video" ? "vide" : "soun") << path << " #" << i;
            EXPECT_EQ(track.samples, streams[i].packets) << path << " #" << i;
            const double allowed = track.handler == "vide" ? 0.000001 : 2 * track.seconds / track.samples;
            EXPECT_NEAR(track.seconds, streams[i].seconds, allowed) << path << " #" << i;
        }
    }
};

TEST_F(Mp4Files, CountsAndDurationsMatchFfprobe) {
    struct Case {
        std::string name;
        bool fragmented;
        std::size_t tracks;
    };
    for (const Case& c :
         {Case{"h264.mp4", true, 2}, Case{"h264-copy.mp4", false, 2}, Case{"hevc.mp4", true, 1},
          Case{"hevc-copy.mp4", false, 1}, Case{"timed.mp4", true, 2}, Case{"offsets.mp4", true, 2},
          Case{"plain.mp4", false, 2}, Case{"large.mp4", false, 2}, Case{"to-end.mp4", false, 2}}) {
        SCOPED_TRACE(c.name);
        const Index index = indexOfFile(c.name);
        EXPECT_EQ(index.fragmented, c.fragmented);
        EXPECT_FALSE(index.truncated);
        ASSERT_EQ(index.tracks.size(), c.tracks);
        ASSERT_NE(index.video(), nullptr);
        EXPECT_GT(index.video()->samples, 0u);
        expectLikeFfprobe(index, folder_ / c.name);
    }
    // The crafted layouts say what the copy they came from says.
    const Index copy = indexOfFile("h264-copy.mp4");
    for (const std::string name : {"large.mp4", "to-end.mp4"}) {
        EXPECT_TRUE(sameContent(copy, indexOfFile(name)).ok()) << name;
        EXPECT_EQ(indexOfFile(name).tracks[1].duration, copy.tracks[1].duration) << name;
    }
}

TEST_F(Mp4Files, FinishingCopyHoldsTheRecording) {
    for (const std::string name : {"h264", "hevc"}) {
        const Index recording = indexOfFile(name + ".mp4");
        const Index copy = indexOfFile(name + "-copy.mp4");
        Status same = sameContent(recording, copy);
        EXPECT_TRUE(same.ok()) << name << ": " << same.error().text;
        EXPECT_EQ(copy.video()->samples, recording.video()->samples);
        EXPECT_EQ(copy.video()->duration, recording.video()->duration);
        // The copy's place must not be taken by the recording itself, nor by another file.
        EXPECT_FALSE(sameContent(copy, recording).ok()) << name;
    }
    EXPECT_FALSE(sameContent(indexOfFile("h264.mp4"), indexOfFile("hevc-copy.mp4")).ok());

    // moof boxes make a file fragmented even when moov does not declare them (no mvex): such a
    // file never passes for a finished copy.
    Bytes undeclared = file("h264.mp4");
    std::copy_n("free", 4,
                undeclared.begin() + static_cast<std::ptrdiff_t>(only(undeclared, "moov/mvex").offset) + 4);
    Result<Index> index = indexOf(undeclared);
    ASSERT_TRUE(index.ok()) << index.error().text;
    EXPECT_TRUE(index.value().fragmented);
    EXPECT_EQ(index.value().video()->samples, indexOfFile("h264.mp4").video()->samples);
    EXPECT_FALSE(sameContent(indexOfFile("h264.mp4"), index.value()).ok());
}

TEST(Mp4SameContent, NamesTheFirstDifference) {
    Index recording;
    recording.fragmented = true;
    recording.tracks = {{1, "vide", 100, 12800, 51200, 4.0}, {2, "soun", 189, 48000, 195840, 4.08}};
    Index copy = recording;
    copy.fragmented = false;
    copy.tracks[1].duration = 196352;  // FFmpeg gives the last sound sample a full duration in the copy
    copy.tracks[1].seconds = 196352 / 48000.0;
    ASSERT_TRUE(sameContent(recording, copy).ok());

    struct Case {
        std::string what;
        std::function<void(Index&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"still fragmented", [](Index& i) { i.fragmented = true; }, "still fragmented"},
        {"a picture fewer", [](Index& i) { i.tracks[0].samples = 99; }, "99 samples in the copy, 100"},
        {"a sound sample more", [](Index& i) { i.tracks[1].samples = 190; }, "track 2 (soun)"},
        {"two pictures' time short", [](Index& i) { i.tracks[0].seconds = 3.92; }, "s in the copy"},
        {"no sound", [](Index& i) { i.tracks.pop_back(); }, "1 tracks, the recording 2"},
        {"tracks swapped", [](Index& i) { std::swap(i.tracks[0], i.tracks[1]); }, "is 'soun' in the copy"},
    };
    for (const Case& c : cases) {
        Index changed = copy;
        c.change(changed);
        Status same = sameContent(recording, changed);
        ASSERT_FALSE(same.ok()) << c.what;
        EXPECT_NE(same.error().text.find(c.error), std::string::npos) << c.what << ": " << same.error().text;
    }
    Index silent = recording;
    silent.tracks.erase(silent.tracks.begin());
    EXPECT_FALSE(sameContent(silent, silent).ok()) << "a recording without video proves nothing";
}

// What a full disk, a failed index write or a damaged file leaves: each an error that says why.
TEST_F(Mp4Files, BrokenFilesAreErrors) {
    struct Case {
        std::string what;
        std::string file;
        std::function<void(Bytes&)> damage;
        std::string error;
    };
    auto cutAt = [](std::function<std::size_t(const Bytes&)> where) {
        return [where](Bytes& bytes) { bytes.resize(where(bytes)); };
    };
    const std::string stbl = "moov/trak/mdia/minf/stbl/";
    // The first box at `path` made a "free" box, as if it were not there.
    auto rename = [](const std::string& path) {
        return [path](Bytes& b) {
            std::copy_n("free", 4, b.begin() + static_cast<std::ptrdiff_t>(only(b, path).offset) + 4);
        };
    };
    const std::vector<Case> cases = {
        {"copy cut inside moov", "h264-copy.mp4",
         cutAt([](const Bytes& b) { return only(b, "moov").offset + only(b, "moov").size / 2; }),
         "box 'moov' at offset"},
        {"copy cut inside the sample tables", "h264-copy.mp4",
         cutAt([&](const Bytes& b) { return only(b, stbl + "stsz").offset + 20; }), "box 'moov' at offset"},
        {"copy cut inside mdat", "h264-copy.mp4",
         cutAt([](const Bytes& b) { return only(b, "mdat").offset + only(b, "mdat").size / 2; }),
         "box 'mdat' at offset"},
        {"copy cut one byte short", "h264-copy.mp4", cutAt([](const Bytes& b) { return b.size() - 1; }),
         "runs past the end of the file"},
        {"moov at the end, cut right before it", "plain.mp4",
         cutAt([](const Bytes& b) { return only(b, "moov").offset; }), "no moov box"},
        {"moov at the end, cut inside it", "plain.mp4",
         cutAt([](const Bytes& b) { return only(b, "moov").offset + 100; }),
         "no moov box: box 'moov' at offset"},
        {"moov removed", "h264-copy.mp4", rename("moov"), "no moov box"},
        {"a second moov", "h264-copy.mp4",
         [](Bytes& b) {
             const Place moov = only(b, "moov");
             b.insert(b.end(), b.begin() + static_cast<std::ptrdiff_t>(moov.offset),
                      b.begin() + static_cast<std::ptrdiff_t>(moov.end()));
         },
         "more than one moov"},
        {"mdat size beyond the file", "h264-copy.mp4",
         [](Bytes& b) { put32(b, only(b, "mdat").offset, 0xFFFFFFF0); }, "box 'mdat' at offset"},
        {"cut inside a 64-bit size", "large.mp4",
         cutAt([](const Bytes& b) { return only(b, "moov").end() + 12; }), "runs past the end of the file"},
        {"largesize beyond anything", "large.mp4",
         [](Bytes& b) { put64(b, only(b, "moov").end() + 8, UINT64_MAX); }, "runs past the end of the file"},
        {"moov size smaller than its header", "h264-copy.mp4",
         [](Bytes& b) { put32(b, only(b, "moov").offset, 4); }, "size 4 is smaller than its header"},
        {"stsz size beyond its parent", "h264-copy.mp4",
         [&](Bytes& b) { put32(b, only(b, stbl + "stsz").offset, 0x7FFFFFFF); },
         "runs past the end of its parent"},
        {"stsz count beyond its table", "h264-copy.mp4",
         [&](Bytes& b) { put32(b, only(b, stbl + "stsz").body() + 8, 0xFFFFFFFF); },
         "lists 4294967295 samples but holds"},
        {"stco count beyond its table", "h264-copy.mp4",
         [&](Bytes& b) { put32(b, only(b, stbl + "stco").body() + 4, 0x40000000); },
         "entries but has room for"},
        {"stts covering fewer samples", "h264-copy.mp4",
         [&](Bytes& b) {
             const Place stts = only(b, stbl + "stts");
             put32(b, stts.body() + 8, get32(b, stts.body() + 8) - 1);
         },
         "stts covers 99 samples, the sample sizes 100"},
        {"stsc placing more samples than there are", "h264-copy.mp4",
         [&](Bytes& b) { put32(b, only(b, stbl + "stsc").body() + 12, 1000); },
         "the chunks hold more samples than the 100 of the sample sizes"},
        {"stco a chunk short", "h264-copy.mp4",
         [&](Bytes& b) {
             const Place stco = only(b, stbl + "stco");
             put32(b, stco.body() + 4, get32(b, stco.body() + 4) - 1);
         },
         "of the 100 samples"},
        {"stsc not starting at the first chunk", "h264-copy.mp4",
         [&](Bytes& b) { put32(b, only(b, stbl + "stsc").body() + 8, 2); },
         "stsc does not start at the first chunk"},
        {"stsc out of order", "h264-copy.mp4",
         [&](Bytes& b) { put32(b, only(b, stbl + "stsc").body() + 20, 1); },
         "stsc runs out of order at chunk 1"},
        {"stco missing", "h264-copy.mp4", rename(stbl + "stco"), "samples without stsc, stco or co64"},
        {"tkhd missing", "h264-copy.mp4", rename("moov/trak/tkhd"), "no tkhd or mdia"},
        {"mdhd missing", "h264-copy.mp4", rename("moov/trak/mdia/mdhd"), "no mdhd, hdlr or minf"},
        {"stbl missing", "h264-copy.mp4", rename("moov/trak/mdia/minf/stbl"), "no stbl"},
        {"stsz missing", "h264-copy.mp4", rename(stbl + "stsz"), "no stsz or stz2"},
        {"two tracks with one id", "h264-copy.mp4",
         [](Bytes& b) { put32(b, find(b, "moov/trak/tkhd")[1].body() + 12, 1); }, "two tracks with the id 1"},
        {"mdhd too short for its version", "h264-copy.mp4",
         [](Bytes& b) { b[only(b, "moov/trak/mdia/mdhd").body()] = 1; },
         "is too short (24 bytes, at least 32"},
        {"a chunk beyond the file", "h264-copy.mp4",
         [&](Bytes& b) {
             const Place stco = only(b, stbl + "stco");
             put32(b, stco.end() - 4, static_cast<std::uint32_t>(b.size()) - 10);
         },
         "lies outside the file's mdat boxes"},
        // The copy whose mdat was cut short but whose moov still points to every sample.
        {"mdat shortened under its moov", "plain.mp4",
         [](Bytes& b) {
             const Place mdat = only(b, "mdat");
             const std::size_t cut = mdat.size / 4;
             b.erase(b.begin() + static_cast<std::ptrdiff_t>(mdat.end() - cut),
                     b.begin() + static_cast<std::ptrdiff_t>(mdat.end()));
             put32(b, mdat.offset, static_cast<std::uint32_t>(mdat.size - cut));
         },
         "lies outside the file's mdat boxes"},
        {"trun count beyond its box", "h264.mp4",
         [](Bytes& b) { put32(b, only(b, "moof/traf/trun").body() + 4, 0x10000000); },
         "samples but has room for"},
        {"trun data beyond the mdat, not in the last fragment", "h264.mp4",
         [](Bytes& b) { put32(b, only(b, "moof/traf/trun").body() + 8, 0x00100000); },
         "sample data lies outside the file's mdat boxes"},
        {"trun data before the start of the file", "h264.mp4",
         [](Bytes& b) { put32(b, only(b, "moof/traf/trun").body() + 8, 0x80000000); },
         "data offset -2147483648 cannot be"},
        {"trun without sizes, tfhd without a default size", "h264.mp4",
         [](Bytes& b) {
             put32(b, only(b, "moof/traf/trun").body(), 0x000805);
             put32(b, only(b, "moof/traf/tfhd").body() + 12, 0);
         },
         "samples without a size"},
        {"trun without its tfhd", "h264.mp4", rename("moof/traf/tfhd"), "comes before its tfhd"},
        {"traf of a track moov does not have", "h264.mp4",
         [](Bytes& b) { put32(b, only(b, "moof/traf/tfhd").body() + 4, 7); }, "track 7 is not in moov"},
        {"recording cut inside moov", "h264.mp4",
         cutAt([](const Bytes& b) { return only(b, "moov").offset + 40; }),
         "no moov box: box 'moov' at offset"},
        {"mdhd timescale 0", "h264-copy.mp4",
         [](Bytes& b) { put32(b, only(b, "moov/trak/mdia/mdhd").body() + 12, 0); }, "timescale is 0"},
    };
    for (const Case& c : cases) {
        Bytes bytes = file(c.file);
        c.damage(bytes);
        Result<Index> index = indexOf(bytes);
        ASSERT_FALSE(index.ok()) << c.what;
        EXPECT_NE(index.error().text.find(c.error), std::string::npos)
            << c.what << ": " << index.error().text;
    }
}

// A uuid box has 16 bytes of type after its size and name, before its body.
TEST_F(Mp4Files, UuidBoxesAreSkippedWholeOrRefused) {
    const Bytes copy = file("h264-copy.mp4");
    auto withUuid = [&](std::uint32_t size) {
        Bytes bytes = copy;
        const Bytes uuid = join({be(size, 4), Bytes{'u', 'u', 'i', 'd'}, Bytes(size - 8, 0x5A)});
        bytes.insert(bytes.end(), uuid.begin(), uuid.end());
        return bytes;
    };
    Result<Index> skipped = indexOf(withUuid(40));
    ASSERT_TRUE(skipped.ok()) << skipped.error().text;
    EXPECT_TRUE(sameContent(indexOfFile("h264.mp4"), skipped.value()).ok());
    Result<Index> refused = indexOf(withUuid(20));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text.find("'uuid' at offset " + std::to_string(copy.size()) +
                                        ": size 20 is smaller than its header"),
              std::string::npos)
        << refused.error().text;
}

TEST(Mp4Index, BytesThatAreNoMp4) {
    struct Case {
        std::string what;
        Bytes bytes;
        std::string error;
    };
    const std::string text = "Kelvra rekaman\n";
    const std::vector<Case> cases = {
        {"empty", {}, "the file is empty"},
        {"zeros", Bytes(65536, 0), "no moov box"},
        {"seven bytes", Bytes(7, 1), "no moov box"},
        {"text", Bytes(text.begin(), text.end()), "runs past the end of the file"},
        {"a lone ftyp", {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0}, "no moov box"},
        {"an empty moov", {0, 0, 0, 8, 'm', 'o', 'o', 'v'}, ""},
    };
    for (const Case& c : cases) {
        Result<Index> index = indexOf(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(index.ok()) << c.what;
            EXPECT_TRUE(index.value().tracks.empty());
            EXPECT_EQ(index.value().video(), nullptr);
            continue;
        }
        ASSERT_FALSE(index.ok()) << c.what;
        EXPECT_NE(index.error().text.find(c.error), std::string::npos)
            << c.what << ": " << index.error().text;
    }
}

// A hand-made ordinary file, for the tables FFmpeg never writes (stz2, co64, one size for all
// samples): five samples in two chunks, the second chunk's data first in mdat and the first's
// last, so that the first chunk must end exactly at the end of the file.
struct HandMade {
    Bytes sizes;                  // a whole stsz or stz2 box
    std::uint64_t first, second;  // the chunks' bytes
    bool wideOffsets;
};

Bytes handMadeFile(const HandMade& made, std::uint64_t mdatBytes) {
    auto head = [&](std::uint64_t dataAt) {
        const int width = made.wideOffsets ? 8 : 4;
        const Bytes offsets =
            box(made.wideOffsets ? "co64" : "stco",
                join({be(0, 4), be(2, 4), be(dataAt + made.second, width), be(dataAt, width)}));
        const Bytes stbl = box("stbl", join({box("stts", join({be(0, 4), be(1, 4), be(5, 4), be(100, 4)})),
                                             box("stsc", join({be(0, 4), be(2, 4), be(1, 4), be(3, 4),
                                                               be(1, 4), be(2, 4), be(2, 4), be(1, 4)})),
                                             made.sizes, offsets}));
        const Bytes mdia =
            box("mdia", join({box("mdhd", join({be(0, 12), be(1000, 4), be(500, 4), be(0, 4)})),
                              box("hdlr", join({be(0, 8), Bytes{'v', 'i', 'd', 'e'}, be(0, 12), Bytes{0}})),
                              box("minf", stbl)}));
        const Bytes trak = box("trak", join({box("tkhd", join({be(0, 12), be(1, 4), be(0, 68)})), mdia}));
        return join({box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0}), box("moov", trak)});
    };
    const std::uint64_t dataAt = head(0).size() + 8;
    return join({head(dataAt), box("mdat", Bytes(static_cast<std::size_t>(mdatBytes), 0xAB))});
}

TEST(Mp4Index, SampleSizeTablesOfEveryKind) {
    // Sizes 1, 2, 3 | 4, 15: read in a wrong order (the halves of a 4-bit pair swapped), the
    // first chunk would hold 2 + 1 + 4 bytes and end past the file.
    const Bytes stsz =
        box("stsz", join({be(0, 4), be(0, 4), be(5, 4), be(1, 4), be(2, 4), be(3, 4), be(4, 4), be(15, 4)}));
    auto stz2 = [](int bits, Bytes table) {
        return box("stz2", join({be(0, 4), be(bits, 4), be(5, 4), table}));
    };
    const Bytes stz2of16 = stz2(16, join({be(1, 2), be(2, 2), be(3, 2), be(4, 2), be(15, 2)}));
    const Bytes stz2of8 = stz2(8, {1, 2, 3, 4, 15});
    const Bytes stz2of4 = stz2(4, {0x12, 0x34, 0xF0});
    const Bytes constant = box("stsz", join({be(0, 4), be(5, 4), be(5, 4)}));
    struct Case {
        std::string what;
        HandMade made;
    };
    for (const Case& c :
         {Case{"stsz", {stsz, 6, 19, false}}, Case{"stz2, 16 bits", {stz2of16, 6, 19, false}},
          Case{"stz2, 8 bits", {stz2of8, 6, 19, false}}, Case{"stz2, 4 bits", {stz2of4, 6, 19, false}},
          Case{"stz2, co64", {stz2of4, 6, 19, true}}, Case{"one size", {constant, 15, 10, false}}}) {
        const std::uint64_t data = c.made.first + c.made.second;
        Result<Index> index = indexOf(handMadeFile(c.made, data));
        ASSERT_TRUE(index.ok()) << c.what << ": " << index.error().text;
        ASSERT_EQ(index.value().tracks.size(), 1u);
        const Track& track = index.value().tracks[0];
        EXPECT_EQ(track.samples, 5u) << c.what;
        EXPECT_EQ(track.duration, 500u) << c.what;
        EXPECT_DOUBLE_EQ(track.seconds, 0.5) << c.what;
        // One byte of sample data fewer: the first chunk ends past the file's mdat.
        Result<Index> shorter = indexOf(handMadeFile(c.made, data - 1));
        ASSERT_FALSE(shorter.ok()) << c.what;
        EXPECT_NE(shorter.error().text.find("chunk 1 (" + std::to_string(c.made.first) + " bytes"),
                  std::string::npos)
            << c.what << ": " << shorter.error().text;
    }
    Result<Index> odd = indexOf(handMadeFile({stz2(5, {0x12, 0x34, 0xF0}), 6, 19, false}, 25));
    ASSERT_FALSE(odd.ok());
    EXPECT_NE(odd.error().text.find("field size 5 cannot be"), std::string::npos) << odd.error().text;
}

// A fragmented file of which only the boxes exist: its mdat payloads are holes, which the
// reader must never read. For the sizes no test can write: an hour at 20 Mbit/s, a trun of
// 2^32 - 1 samples.
class HollowFile {
public:
    void add(Bytes bytes) {
        const std::uint64_t length = bytes.size();
        parts_.push_back({size_, std::move(bytes)});
        size_ += length;
    }
    void hole(std::uint64_t length) { size_ += length; }
    std::uint64_t size() const { return size_; }

    Result<Index> index(std::size_t& reads, bool& holeRead) const {
        return readIndex(
            [&](std::uint64_t offset, std::span<std::uint8_t> into) {
                ++reads;
                std::fill(into.begin(), into.end(), 0);
                std::uint64_t covered = 0;
                auto part = std::upper_bound(parts_.begin(), parts_.end(), offset,
                                             [](std::uint64_t at, const Part& p) { return at < p.offset; });
                if (part != parts_.begin()) --part;
                for (; part != parts_.end() && part->offset < offset + into.size(); ++part) {
                    const std::uint64_t from = std::max(offset, part->offset);
                    const std::uint64_t to =
                        std::min(offset + into.size(), part->offset + part->bytes.size());
                    if (from >= to) continue;
                    std::copy(part->bytes.begin() + static_cast<std::ptrdiff_t>(from - part->offset),
                              part->bytes.begin() + static_cast<std::ptrdiff_t>(to - part->offset),
                              into.begin() + static_cast<std::ptrdiff_t>(from - offset));
                    covered += to - from;
                }
                if (covered < into.size()) holeRead = true;
                return true;
            },
            size_);
    }

private:
    struct Part {
        std::uint64_t offset;
        Bytes bytes;
    };
    std::vector<Part> parts_;
    std::uint64_t size_ = 0;
};

struct Hollow {
    std::vector<std::uint32_t> runs;  // each trun's samples
    std::uint64_t base = 0;           // tfhd's base data offset, or 0 for none (data after the moof)
};

// One video track at 1000 units a second; trex gives every sample `size` bytes and `duration`.
HollowFile hollowRecording(const std::vector<Hollow>& fragments, std::uint32_t size, std::uint32_t duration) {
    const Bytes stbl = box("stbl", join({box("stts", be(0, 8)), box("stsc", be(0, 8)), box("stsz", be(0, 12)),
                                         box("stco", be(0, 8))}));
    const Bytes mdia = box("mdia", join({box("mdhd", join({be(0, 12), be(1000, 4), be(0, 8)})),
                                         box("hdlr", join({be(0, 8), Bytes{'v', 'i', 'd', 'e'}, be(0, 13)})),
                                         box("minf", stbl)}));
    const Bytes trak = box("trak", join({box("tkhd", join({be(0, 12), be(1, 4), be(0, 68)})), mdia}));
    const Bytes mvex = box(
        "mvex", box("trex", join({be(0, 4), be(1, 4), be(1, 4), be(duration, 4), be(size, 4), be(0, 4)})));
    HollowFile file;
    file.add(join({box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0}), box("moov", join({trak, mvex}))}));
    for (const Hollow& fragment : fragments) {
        auto moof = [&](std::uint64_t dataAt) {
            Bytes traf = fragment.base ? box("tfhd", join({be(1, 4), be(1, 4), be(fragment.base, 8)}))
                                       : box("tfhd", join({be(0x020000, 4), be(1, 4)}));
            std::uint64_t at = dataAt;
            for (std::uint32_t count : fragment.runs) {
                traf = join({traf, fragment.base ? box("trun", join({be(0, 4), be(count, 4)}))
                                                 : box("trun", join({be(1, 4), be(count, 4), be(at, 4)}))});
                at += std::uint64_t{count} * size;
            }
            return box("moof", join({box("mfhd", be(0, 8)), box("traf", traf)}));
        };
        const Bytes header = moof(moof(0).size() + 16);
        std::uint64_t payload = 0;
        for (std::uint32_t count : fragment.runs) payload += std::uint64_t{count} * size;
        file.add(join({header, be(1, 4), Bytes{'m', 'd', 'a', 't'}, be(16 + payload, 8)}));
        file.hole(payload);
    }
    return file;
}

TEST(Mp4Index, GigabytesCostTheirBoxes) {
    // An hour at 20 Mbit/s: 1800 fragments of 50 pictures of 100 kB, each mdat 5 MB.
    const HollowFile hour = hollowRecording(std::vector<Hollow>(1800, Hollow{{50}}), 100000, 40);
    ASSERT_GT(hour.size(), 9000000000u);
    std::size_t reads = 0;
    bool holeRead = false;
    Result<Index> index = hour.index(reads, holeRead);
    ASSERT_TRUE(index.ok()) << index.error().text;
    EXPECT_FALSE(holeRead);
    EXPECT_LE(reads, 3u * 1800 + 10);
    ASSERT_NE(index.value().video(), nullptr);
    EXPECT_EQ(index.value().video()->samples, 90000u);
    EXPECT_EQ(index.value().video()->seconds, 3600.0);

    struct Case {
        std::string what;
        std::vector<Hollow> fragments;
        std::uint32_t size, duration;
        std::string error;
    };
    const std::uint32_t most = 0xFFFFFFFF;
    const std::vector<Case> cases = {
        {"two truns whose durations add up beyond 2^64",
         {{{most, most}}},
         1,
         most,
         "durations beyond counting"},
        {"two fragments whose durations add up beyond 2^64",
         {{{most}}, {{most}}},
         1,
         most,
         "durations beyond counting"},
        {"data that would end beyond 2^64", {{{1000}, UINT64_MAX - 100}}, 1, 40, "would end beyond any file"},
    };
    for (const Case& c : cases) {
        std::size_t ignored = 0;
        Result<Index> refused = hollowRecording(c.fragments, c.size, c.duration).index(ignored, holeRead);
        ASSERT_FALSE(refused.ok()) << c.what;
        EXPECT_NE(refused.error().text.find(c.error), std::string::npos)
            << c.what << ": " << refused.error().text;
    }
    EXPECT_FALSE(holeRead);
}

// A recording ended by force plays up to its last whole fragment, and counts as that.
TEST_F(Mp4Files, CutRecordingCountsItsWholeFragments) {
    const Bytes recording = file("h264.mp4");
    const std::vector<Place> moofs = find(recording, "moof");
    const std::vector<Place> mdats = find(recording, "mdat");
    ASSERT_GE(moofs.size(), 3u);
    const Place moof = moofs[2], mdat = mdats[2];
    ASSERT_EQ(moof.end(), mdat.offset);

    // Cut right before the third fragment: a fragmented file as ffprobe sees it.
    const Bytes whole(recording.begin(), recording.begin() + static_cast<std::ptrdiff_t>(moof.offset));
    save(folder_ / "two-fragments.mp4", whole);
    Result<Index> expected = indexOf(whole);
    ASSERT_TRUE(expected.ok()) << expected.error().text;
    EXPECT_FALSE(expected.value().truncated);
    expectLikeFfprobe(expected.value(), folder_ / "two-fragments.mp4");
    EXPECT_LT(expected.value().video()->samples, indexOfFile("h264.mp4").video()->samples);

    for (const std::size_t cut :
         {moof.offset + 3, moof.offset + 8, moof.offset + moof.size / 2, moof.end(), mdat.offset + 4,
          mdat.offset + 8, mdat.offset + mdat.size / 2, mdat.end() - 1}) {
        const Bytes bytes(recording.begin(), recording.begin() + static_cast<std::ptrdiff_t>(cut));
        Result<Index> index = indexOf(bytes);
        ASSERT_TRUE(index.ok()) << "cut at " << cut << ": " << index.error().text;
        EXPECT_TRUE(index.value().fragmented);
        EXPECT_TRUE(index.value().truncated) << "cut at " << cut;
        ASSERT_EQ(index.value().tracks.size(), expected.value().tracks.size());
        for (std::size_t i = 0; i < index.value().tracks.size(); ++i) {
            EXPECT_EQ(index.value().tracks[i].samples, expected.value().tracks[i].samples)
                << "cut at " << cut;
            EXPECT_EQ(index.value().tracks[i].duration, expected.value().tracks[i].duration)
                << "cut at " << cut;
        }
    }
    // Cut right after the third fragment's mdat: three whole fragments.
    const Bytes three(recording.begin(), recording.begin() + static_cast<std::ptrdiff_t>(mdat.end()));
    Result<Index> index = indexOf(three);
    ASSERT_TRUE(index.ok());
    EXPECT_FALSE(index.value().truncated);
    EXPECT_GT(index.value().video()->samples, expected.value().video()->samples);
}

// mdat is skipped by its size: nothing but its header is read, whatever its length; every read
// stays inside the file, and there are fewer reads than boxes.
TEST_F(Mp4Files, ReadsNoSampleData) {
    for (const std::string name : {"h264.mp4", "h264-copy.mp4", "plain.mp4", "large.mp4"}) {
        const Bytes bytes = file(name);
        std::vector<Place> mdats = find(bytes, "mdat");
        if (name == "large.mp4")
            mdats = {{only(bytes, "moov").end(), bytes.size() - only(bytes, "moov").end()}};
        ASSERT_FALSE(mdats.empty());
        std::size_t reads = 0;
        Result<Index> index = indexOf(bytes, [&](std::uint64_t offset, std::size_t size) {
            ++reads;
            EXPECT_LE(offset + size, bytes.size()) << name;
            for (const Place& mdat : mdats)
                EXPECT_FALSE(offset + size > mdat.offset + 16 && offset < mdat.end())
                    << name << ": " << size << " bytes at " << offset << " inside the mdat at "
                    << mdat.offset;
        });
        ASSERT_TRUE(index.ok()) << name;
        EXPECT_LT(reads, indexBoxes(bytes)) << name;
    }
}

// A read that fails anywhere ends in an error, never in an index made of what could be read.
TEST_F(Mp4Files, FailedReadsAreErrors) {
    for (const std::string name : {"h264.mp4", "h264-copy.mp4"}) {
        const Bytes bytes = file(name);
        std::size_t total = 0;
        ASSERT_TRUE(indexOf(bytes, [&](std::uint64_t, std::size_t) { ++total; }).ok());
        for (std::size_t failing = 0; failing < total; ++failing) {
            std::size_t count = 0;
            Result<Index> index = readIndex(
                [&](std::uint64_t offset, std::span<std::uint8_t> into) {
                    if (count++ == failing) return false;
                    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(),
                                into.begin());
                    return true;
                },
                bytes.size());
            ASSERT_FALSE(index.ok()) << name << ", read " << failing << " failing";
            EXPECT_NE(index.error().text.find("cannot read"), std::string::npos) << index.error().text;
        }
        // The file is shorter than the size the caller gave.
        Result<Index> index = readIndex(
            [&](std::uint64_t offset, std::span<std::uint8_t> into) {
                if (offset + into.size() > bytes.size()) return false;
                std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
                return true;
            },
            bytes.size() + 100);
        EXPECT_FALSE(index.ok()) << name;
    }
}

}  // namespace
}  // namespace kelvra::mp4
