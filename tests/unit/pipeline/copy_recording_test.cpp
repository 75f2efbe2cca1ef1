// Recordings copied from the ring, with this machine's FFmpeg both making the sources (as the
// ingest's stream copy makes them: NUT, read by our reader into the ring) and recording them;
// the files are checked by FFmpeg's decoder and ffprobe.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "app/state.h"
#include "app/texts.h"
#include "pipeline/copy_recording.h"
#include "pipeline/finishing_copy.h"
#include "pipeline/recorder.h"
#include "pipeline/stream_ring.h"
#include "pipeline/unfinished_recordings.h"
#include "tool_run.h"

namespace kelvra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nut::Clock;

// A source as the ingest hands it to the ring.
struct Source {
    nut::HeaderPtr header;
    std::vector<nut::Packet> packets;
};

// As in the program (platform::initialize), a write to a recorder that has gone fails instead
// of ending the process.
class BrokenPipesIgnored {
public:
#ifndef _WIN32
    BrokenPipesIgnored() {
        previous_ = std::signal(SIGPIPE, SIG_IGN);
    }
    ~BrokenPipesIgnored() {
        std::signal(SIGPIPE, previous_);
    }

private:
    void (*previous_)(int) = nullptr;
#endif
};

double seconds(const nut::Packet& packet) {
    return static_cast<double>(packet.pts) * packet.timeBase.num / packet.timeBase.den;
}

// How a source is pushed into the ring (CopyRecordingTest::push).
struct Push {
    double clock = 0;
    double upTo = 1e9;
    double shiftFrom = 1e9;
    double shift = 0;
};

// Each row: a source made by FFmpeg, four seconds at 25 pictures a second with a key picture
// every second.
struct SourceRow {
    std::string name;
    std::vector<std::string> making;  // FFmpeg's arguments after the test pattern inputs
    bool sound;
    std::string codec;  // the file's picture codec, as ffprobe names it
    std::string tag;    // and its tag
};

const std::vector<SourceRow>& sourceRows() {
    static const std::vector<SourceRow> rows = {
        // Through MPEG-TS, as mode "g3" receives it: AAC with ADTS headers and no codec header.
        {"h264-bframes-aac-ts",
         {"-c:v", "libx264", "-bf", "2", "-g", "25", "-sc_threshold", "0", "-c:a", "aac", "-f", "mpegts"},
         true,
         "h264",
         "avc1"},
        {"h265-aac",
         {"-c:v", "libx265", "-x265-params", "log-level=error:open-gop=0:scenecut=0", "-g", "25", "-c:a",
          "aac"},
         true,
         "hevc",
         "hvc1"},
        {"h264-silent", {"-c:v", "libx264", "-g", "25", "-sc_threshold", "0", "-an"}, false, "h264", "avc1"},
    };
    return rows;
}

class CopyRecordingTest : public test_tools::ToolMadeFiles<CopyRecordingTest> {
protected:
    static void SetUpTestSuite() {
        if (!prepare("kelvra-copy-")) return;
        std::vector<std::pair<std::string, std::vector<std::string>>> makings;
        for (const SourceRow& row : sourceRows()) makings.push_back({row.name, row.making});
        makings.push_back(
            {"h264-small",
             {"-s", "160x120", "-c:v", "libx264", "-g", "25", "-sc_threshold", "0", "-c:a", "aac"}});
        for (const auto& [name, making] : makings) {
            const fs::path encoded = folder_ / (name + ".made");
            std::vector<std::string> arguments = {"-v",
                                                  "error",
                                                  "-y",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "testsrc2=size=320x240:rate=25",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "sine=frequency=440:sample_rate=48000",
                                                  "-t",
                                                  "4"};
            arguments.insert(arguments.end(), making.begin(), making.end());
            if (std::find(making.begin(), making.end(), "-f") == making.end())
                arguments.insert(arguments.end(), {"-f", "nut"});
            arguments.push_back(encoded.string());
            if (!made(test_tools::runTool(ffmpeg_, arguments))) return;
            // The ingest's copy: the first picture and the first sound stream, into NUT.
            if (!made(test_tools::runTool(
                    ffmpeg_, {"-v", "error", "-y", "-i", encoded.string(), "-map", "0:v:0", "-map", "0:a:0?",
                              "-c", "copy", "-f", "nut", (folder_ / (name + ".nut")).string()})))
                return;
        }
        // The recorder that never reads: it waits, without reading, until the test lets it go
        // (a file named as its output plus ".release"), then ends well.
        stalledRecorder_ = (folder_ / "recorder_that_stalls.sh").string();
        std::ofstream(stalledRecorder_) << "#!/bin/sh\nfor last; do :; done\n"
                                           "while [ ! -e \"$last.release\" ]; do sleep 0.05; done\n";
        goneRecorder_ = (folder_ / "recorder_that_exits.sh").string();
        std::ofstream(goneRecorder_) << "#!/bin/sh\nexit 1\n";
        for (const std::string& script : {stalledRecorder_, goneRecorder_})
            fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
    }

    static Source load(const std::string& name) {
        nut::NutReader reader;
        Source source;
        const std::vector<std::uint8_t> bytes = file(name + ".nut");
        for (nut::ReaderOutput& output : reader.feed(bytes, Clock::time_point{})) {
            if (auto* header = std::get_if<nut::HeaderPtr>(&output)) {
                if (!source.header) source.header = *header;
            } else {
                source.packets.push_back(std::move(std::get<nut::Packet>(output)));
            }
        }
        EXPECT_TRUE(reader.finish().ok());
        return source;
    }

    // Pushes `source` as a new segment, received as a live source sends it from `start` on:
    // each packet when its time comes (never before one received earlier), up to `upTo`
    // seconds of it. Its clock starts at `clock` seconds; `shift` moves it for the packets from
    // `shiftFrom` seconds on (a jump of the sender's clock). Returns the last receive time.
    static Clock::time_point push(StreamRing& ring, const Source& source, Clock::time_point start,
                                  Push how = {}) {
        ring.startSegment(source.header);
        Clock::time_point received = start;
        bool shifting = false;
        const double first = seconds(source.packets.at(0));
        for (nut::Packet packet : source.packets) {
            const double time = seconds(packet) - first;
            if (time >= how.upTo) continue;
            received = std::max(received, start + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(time)));
            if (packet.key && packet.stream == 0 && time >= how.shiftFrom) shifting = true;
            const double moved = time + how.clock + (shifting ? how.shift : 0);
            packet.pts = static_cast<std::int64_t>(moved * packet.timeBase.den / packet.timeBase.num + 0.5);
            packet.received = received;
            ring.push(std::move(packet));
        }
        return received;
    }

    // Records `ring` from `from` until everything pushed is written; the file made ordinary.
    struct Recorded {
        std::vector<CopyRecording::End> ends;
        std::vector<std::string> log;
    };
    static Recorded record(const std::shared_ptr<StreamRing>& ring, Cursor from, const fs::path& file,
                           std::string recorder = ffmpeg_,
                           std::optional<Clock::time_point> until = std::nullopt) {
        Recorded recorded;
        auto shared = std::make_shared<Recorded>();
        auto lock = std::make_shared<std::mutex>();
        CopyRecording::Options options;
        options.ffmpeg = std::move(recorder);
        options.fullPath = file.string();
        options.until = until ? *until : Clock::now();  // by default, everything pushed before now
        options.log = [shared, lock](std::string_view line) {
            std::lock_guard guard(*lock);
            shared->log.emplace_back(line);
        };
        options.ended = [shared, lock](const CopyRecording::End& end) {
            std::lock_guard guard(*lock);
            shared->ends.push_back(end);
        };
        options.finish = [](const std::string& fullPath) {
            Status finished = finishRecording(ffmpeg_, fullPath, 0);
            EXPECT_TRUE(finished.ok()) << finished.error().text;
        };
        {
            // Dropped at once: the feeder goes on alone, as a replay's does.
            auto started = CopyRecording::start(ring, from, std::move(options));
            EXPECT_TRUE(started.ok()) << (started ? "" : started.error().text);
        }
        EXPECT_EQ(unfinished::awaitAll(Clock::now() + 120s), std::vector<std::string>{});
        std::lock_guard guard(*lock);
        return *shared;
    }

    // The decoded pictures' hashes, in order.
    static std::vector<std::string> pictures(const fs::path& path) {
        Result<std::string> text = test_tools::runTool(
            ffmpeg_, {"-v", "error", "-i", path.string(), "-map", "0:v", "-f", "framemd5", "-"});
        EXPECT_TRUE(text.ok()) << (text ? "" : text.error().text);
        std::vector<std::string> hashes;
        std::istringstream lines(text ? text.value() : "");
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 2));
        return hashes;
    }

    // ffprobe's value of `entry` (as "stream=codec_name") for the streams `select` picks.
    static std::string probe(const fs::path& path, const std::string& select, const std::string& entry,
                             bool count = false) {
        std::vector<std::string> arguments = {"-v",  "error", "-select_streams",  select, "-show_entries",
                                              entry, "-of",   "default=nw=1:nk=1"};
        if (count) arguments.push_back("-count_packets");
        arguments.push_back(path.string());
        Result<std::string> text = test_tools::runTool(ffprobe_, arguments);
        EXPECT_TRUE(text.ok()) << (text ? "" : text.error().text);
        std::string value = text ? text.value() : "";
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
        return value;
    }

    static double length(const fs::path& path) {
        return std::stod("0" + probe(path, "v:0", "stream=duration"));
    }

    static inline std::string stalledRecorder_, goneRecorder_;
};

TEST_F(CopyRecordingTest, TheFileHoldsTheSourcesPicturesAndSoundFromAKeyPicture) {
    for (const SourceRow& row : sourceRows()) {
        SCOPED_TRACE(row.name);
        const Source source = load(row.name);
        ASSERT_EQ(copyable(*source.header).ok(), true);
        auto ring = std::make_shared<StreamRing>();
        const Clock::time_point start = Clock::now() - 10s;
        push(*ring, source, start);
        // Pressed at 1.5 s: the file starts at the key picture of 1 s.
        std::optional<Cursor> from = ring->keyAtOrBefore(start + 1500ms, FallBehind::OldestKey);
        ASSERT_TRUE(from.has_value());
        const fs::path file = folder_ / (row.name + ".mp4");
        const Recorded recorded = record(ring, *from, file);
        ASSERT_EQ(recorded.ends.size(), 1u);
        EXPECT_EQ(recorded.ends[0].kind, CopyRecording::EndKind::Closed);
        EXPECT_EQ(recorded.log, std::vector<std::string>{});

        // Every picture from the key picture of 1 s on, decoded the same, none missing or
        // repeated.
        const std::vector<std::string> all = pictures(folder_ / (row.name + ".nut"));
        ASSERT_EQ(all.size(), 100u);
        EXPECT_EQ(pictures(file), std::vector<std::string>(all.begin() + 25, all.end()));
        EXPECT_EQ(probe(file, "v:0", "stream=codec_name"), row.codec);
        EXPECT_EQ(probe(file, "v:0", "stream=codec_tag_string"), row.tag);
        EXPECT_EQ(probe(file, "v:0", "stream=r_frame_rate"), "25/1");
        EXPECT_EQ(probe(file, "v:0", "packet=flags").substr(0, 1), "K")
            << "the first picture is a key picture";
        EXPECT_NEAR(length(file), 3.0, 0.1);
        if (row.sound) {
            EXPECT_EQ(probe(file, "a:0", "stream=codec_name"), "aac");
            EXPECT_EQ(probe(file, "a:0", "stream=sample_rate"), "48000");
            // Three seconds of AAC, 1024 samples a packet; its codec header is in the file.
            EXPECT_NEAR(std::stoi(probe(file, "a:0", "stream=nb_read_packets", true)), 3 * 48000 / 1024, 3);
            EXPECT_NE(probe(file, "a:0", "stream=extradata_size"), "");
        } else {
            EXPECT_EQ(probe(file, "a", "stream=codec_name"), "");
        }
        // Made ordinary at the end: no fragments left.
        const std::vector<std::uint8_t> bytes = test_tools::load(file);
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin("moof"), std::end("moof") - 1),
                  bytes.end());
    }
}

// Packets arrive in the order they are sent, each a little after the one before; a stop that
// comes right after a picture that B-frames lean on still takes those B-frames, which are sent
// after it but show before it: the file ends on a whole run of the source's pictures.
TEST_F(CopyRecordingTest, AStopRightAfterAPictureThatBFramesLeanOnTakesThemToo) {
    const Source source = load("h264-bframes-aac-ts");
    auto ring = std::make_shared<StreamRing>();
    ring->startSegment(source.header);
    const Clock::time_point start = Clock::now() - 10s;
    std::optional<Clock::time_point> stop;
    int index = 0;
    for (nut::Packet packet : source.packets) {
        packet.received = start + index++ * 10ms;
        // The first picture after 2 s of stream that shows after the packet sent next: a
        // picture that the next ones lean on.
        if (!stop && packet.stream == 0 && seconds(packet) - seconds(source.packets.at(0)) > 2.0) {
            const auto next = std::find_if(source.packets.begin() + index, source.packets.end(),
                                           [](const nut::Packet& later) { return later.stream == 0; });
            if (next != source.packets.end() && next->pts < packet.pts) stop = packet.received;
        }
        ring->push(std::move(packet));
    }
    ASSERT_TRUE(stop.has_value()) << "the source has no B-frames";
    const fs::path file = folder_ / "stopped-at-a-reference.mp4";
    const Recorded recorded = record(ring, ring->oldestKey(FallBehind::OldestKey), file, ffmpeg_, stop);
    ASSERT_EQ(recorded.ends.size(), 1u);
    const std::vector<std::string> all = pictures(folder_ / "h264-bframes-aac-ts.nut");
    const std::vector<std::string> got = pictures(file);
    ASSERT_GE(got.size(), 50u);
    EXPECT_EQ(got,
              std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(got.size())));
}

TEST_F(CopyRecordingTest, ADropGoesOnInTheSameFileByItsWallTimeANewShapeInTheNext) {
    const Source first = load("h264-bframes-aac-ts");
    const Source again = load("h264-bframes-aac-ts");  // a new header object, the same shape
    const Source smaller = load("h264-small");
    ASSERT_TRUE(shapeMatches(*first.header, *again.header));
    ASSERT_FALSE(shapeMatches(*first.header, *smaller.header));

    // The same shape: a 3 s drop; the sender's clock starts again (at 0) with the new connection.
    auto ring = std::make_shared<StreamRing>();
    const Clock::time_point start = Clock::now() - 20s;
    const Clock::time_point firstEnd = push(*ring, first, start);
    const Clock::time_point lastPicture = push(*ring, again, firstEnd + 3s);
    fs::path file = folder_ / "drop-same.mp4";
    Recorded recorded = record(ring, ring->oldestKey(FallBehind::OldestKey), file);
    ASSERT_EQ(recorded.ends.size(), 1u);
    EXPECT_EQ(recorded.ends[0].kind, CopyRecording::EndKind::Closed);
    const std::vector<std::string> once = pictures(folder_ / "h264-bframes-aac-ts.nut");
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(pictures(file), twice);
    // From the first picture to the last, as the wall clock counted, plus the last one's 40 ms.
    const double wall = std::chrono::duration<double>(lastPicture - start).count() + 0.04;
    EXPECT_NEAR(length(file), wall, 0.5);

    // Another size: the first file ends whole, and the caller learns where the next begins.
    ring = std::make_shared<StreamRing>();
    push(*ring, smaller, push(*ring, first, start) + 3s);
    file = folder_ / "drop-shape.mp4";
    recorded = record(ring, ring->oldestKey(FallBehind::OldestKey), file);
    ASSERT_EQ(recorded.ends.size(), 1u);
    EXPECT_EQ(recorded.ends[0].kind, CopyRecording::EndKind::NewShape);
    ASSERT_TRUE(recorded.ends[0].next.has_value());
    EXPECT_EQ(ring->headerAt(*recorded.ends[0].next), smaller.header);
    EXPECT_TRUE(recorded.ends[0].until.has_value()) << "closed before: the next file ends there too";
    EXPECT_EQ(pictures(file), once);
    const fs::path next = folder_ / "drop-shape-2.mp4";
    recorded = record(ring, *recorded.ends[0].next, next);
    EXPECT_EQ(pictures(next), pictures(folder_ / "h264-small.nut"));
    EXPECT_EQ(probe(next, "v:0", "stream=width"), "160");
}

TEST_F(CopyRecordingTest, AJumpOfTheSendersClockCountsAsLittleMoreThanTheWallTime) {
    const Source source = load("h264-bframes-aac-ts");
    const std::vector<std::string> all = pictures(folder_ / "h264-bframes-aac-ts.nut");
    for (const double jump : {3600.0, -30.0}) {
        SCOPED_TRACE(jump);
        auto ring = std::make_shared<StreamRing>();
        const Clock::time_point start = Clock::now() - 10s;
        // Backwards from a clock that has run a while, so that no time is below zero.
        const Clock::time_point end =
            push(*ring, source, start, {.clock = 100, .shiftFrom = 2, .shift = jump});
        const fs::path file = folder_ / "jump.mp4";
        record(ring, ring->oldestKey(FallBehind::OldestKey), file);
        EXPECT_EQ(pictures(file), all);
        EXPECT_NEAR(length(file), std::chrono::duration<double>(end - start).count() + 0.04, 0.5);
        fs::remove(file);
    }
}

TEST_F(CopyRecordingTest, ARecorderThatTakesNothingOrGoesEndsTheRecording) {
#ifdef _WIN32
    GTEST_SKIP() << "the stand-in recorders are shell scripts";
#endif
    struct Case {
        std::string recorder;
        std::string_view why;
    };
    const Source source = load("h264-bframes-aac-ts");
    BrokenPipesIgnored ignored;
    for (const Case& c : {Case{stalledRecorder_, texts::recordingEnd::recorderStalled},
                          Case{goneRecorder_, texts::recordingEnd::recorderGone}}) {
        SCOPED_TRACE(c.recorder);
        auto ring = std::make_shared<StreamRing>();
        push(*ring, source, Clock::now() - 10s);
        const fs::path file = folder_ / "given-up.mp4";
        std::promise<CopyRecording::End> ended;
        CopyRecording::Options options;
        options.ffmpeg = c.recorder;
        options.fullPath = file.string();
        options.givenUpAfter = 300ms;
        options.ended = [&ended, file](const CopyRecording::End& end) {
            ended.set_value(end);
            std::ofstream(file.string() + ".release");
        };
        auto started = CopyRecording::start(ring, ring->oldestKey(FallBehind::OldestKey), std::move(options));
        ASSERT_TRUE(started.ok()) << started.error().text;  // never closed: it ends by itself
        const CopyRecording::End end = ended.get_future().get();
        EXPECT_EQ(end.kind, CopyRecording::EndKind::RecorderFailed);
        EXPECT_EQ(end.why, c.why);
        EXPECT_EQ(end.recording, started.value()->id());
        EXPECT_EQ(unfinished::awaitAll(Clock::now() + 60s), std::vector<std::string>{});
    }
}

TEST_F(CopyRecordingTest, AReplayHoldsTheLast30SecondsOfWhatTheRingKeeps) {
    const Source source = load("h264-bframes-aac-ts");
    const fs::path root = folder_ / "root";
    fs::create_directories(root);
    appState.root = root.string();
    for (const int buffered : {5, 60}) {
        SCOPED_TRACE(buffered);
        auto ring = std::make_shared<StreamRing>();
        const Clock::time_point start = Clock::now() - std::chrono::seconds(buffered);
        Clock::time_point newest;
        for (int at = 0; at < buffered; at += 4)
            newest = push(*ring, source, start + std::chrono::seconds(at),
                          {.clock = double(at), .upTo = double(buffered - at)});
        {
            MutexLock lock(mu);
            appState.ring = ring;
        }
        const Clock::time_point before = Clock::now();
        const Result<std::string> saved = saveReplay();
        const Clock::time_point after = Clock::now();
        ASSERT_TRUE(saved.ok()) << saved.error().text;
        EXPECT_TRUE(std::regex_match(saved.value(),
                                     std::regex(R"(recordings[/\\]Kelvra-\d{8}-\d{6}-replay(-\d+)?\.mp4)")))
            << saved.value();
        EXPECT_EQ(unfinished::awaitAll(Clock::now() + 120s), std::vector<std::string>{});
        const fs::path file = root / saved.value();
        // From the key picture at or before 30 s before the click (one a second; the oldest
        // kept when all came later) to the newest picture, plus its 40 ms.
        const auto key = [&](Clock::time_point click) {
            return std::max(ring->stats().oldest.value(), click - 30s);
        };
        const auto span = [&](Clock::time_point from) {
            return std::chrono::duration<double>(newest - from).count() + 0.04;
        };
        EXPECT_GE(length(file), span(key(after)) - 0.2);
        EXPECT_LE(length(file), span(key(before) - 1s) + 0.2);
        EXPECT_LE(length(file), 31.5);
        EXPECT_EQ(probe(file, "v:0", "packet=flags").substr(0, 1), "K");
        EXPECT_EQ(probe(file, "a:0", "stream=codec_name"), "aac");
    }

    // Nothing kept: no ring at all, or one without a key picture yet.
    for (const bool withRing : {false, true}) {
        {
            MutexLock lock(mu);
            appState.ring = withRing ? std::make_shared<StreamRing>() : nullptr;
            if (withRing) appState.ring->startSegment(source.header);
        }
        const Result<std::string> saved = saveReplay();
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().text, texts::nothingToSave);
    }
    MutexLock lock(mu);
    appState.ring.reset();
    appState.root.clear();
}

// Through the program's state, as "rec_start" and "rec_stop" do it: the recording copies the
// ring, says so once, and follows a new shape into the next numbered file, which the state then
// names.
TEST_F(CopyRecordingTest, ARecordingFollowsANewShapeIntoTheNextFile) {
    const Source first = load("h264-bframes-aac-ts");
    const Source smaller = load("h264-small");
    const fs::path root = folder_ / "state";
    fs::create_directories(root);
    auto ring = std::make_shared<StreamRing>();
    const Clock::time_point firstEnd = push(*ring, first, Clock::now() - 20s);
    {
        MutexLock lock(mu);
        appState.root = root.string();
        appState.ring = ring;
        appState.rearming = true;  // a run waiting for its source may record
        ++appState.generation;     // a run of its own: the kind of recording is said once per run
        clearLogLocked();
    }
    const Result<std::string> started = startRecord();
    ASSERT_TRUE(started.ok()) << started.error().text;
    EXPECT_EQ(startRecord().value(), started.value()) << "already recording";
    const std::string next = started.value().substr(0, started.value().size() - 4) + "-2.mp4";

    push(*ring, smaller, firstEnd + 2s);
    std::string recFile, logs;
    for (const auto deadline = Clock::now() + 120s; Clock::now() < deadline;) {
        {
            MutexLock lock(mu);
            recFile = appState.recFile;
        }
        if (recFile == next) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(recFile, next);
    {
        MutexLock lock(mu);
        EXPECT_TRUE(appState.recording);
        stopRecordLocked();
    }
    EXPECT_EQ(unfinished::awaitAll(Clock::now() + 120s), std::vector<std::string>{});
    {
        MutexLock lock(mu);
        logs = appState.logs;
        appState.ring.reset();
        appState.rearming = false;
        appState.root.clear();
        clearLogLocked();
    }
    EXPECT_EQ(logs,
              std::string(texts::copyRecording::copies) + std::string(texts::copyRecording::newFile) + next);
    // The click came after the first segment: its last key picture (3 s) on.
    const std::vector<std::string> all = pictures(folder_ / "h264-bframes-aac-ts.nut");
    EXPECT_EQ(pictures(root / started.value()), std::vector<std::string>(all.end() - 25, all.end()));
    EXPECT_EQ(pictures(root / next), pictures(folder_ / "h264-small.nut"));
}

// Codecs MP4 cannot carry are refused before anything starts; the caller records the live
// picture instead.
TEST(CopyRecording, RefusesWhatMp4CannotCarry) {
    nut::StreamInfo video;
    video.kind = nut::StreamKind::Video;
    video.fourcc = "H264";
    video.timeBase = {1, 90000};
    video.width = 320;
    video.height = 240;
    nut::StreamInfo sound;
    sound.kind = nut::StreamKind::Audio;
    sound.fourcc = std::string("\xFF\0\0\0", 4);
    sound.timeBase = {1, 48000};
    sound.sampleRate = 48000;
    sound.channels = 2;
    struct Case {
        std::string what;
        std::vector<nut::StreamInfo> streams;
        std::string error;  // "" when copyable
    };
    auto with = [](nut::StreamInfo stream, std::string fourcc) {
        stream.fourcc = std::move(fourcc);
        return stream;
    };
    const std::vector<Case> cases = {
        {"H.264 and AAC", {video, sound}, ""},
        {"H.265 and Opus", {with(video, "HEVC"), with(sound, "Opus")}, ""},
        {"H.264 and MP3", {with(sound, std::string("U\0\0\0", 4)), video}, ""},
        {"MPEG-4 part 2 pictures", {with(video, "FMP4"), sound}, "(FMP4)"},
        {"MPEG audio layer 2", {video, with(sound, std::string("P\0\0\0", 4))}, "(P\\x00\\x00\\x00)"},
        {"sound alone", {sound}, std::string(texts::copyRecording::noVideo)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto header = std::make_shared<nut::Header>();
        header->streams = c.streams;
        const Status can = copyable(*header);
        EXPECT_EQ(can.ok(), c.error.empty());
        if (c.error.empty()) continue;
        EXPECT_NE(can.error().text.find(c.error), std::string::npos) << can.error().text;

        auto ring = std::make_shared<StreamRing>();
        ring->startSegment(header);
        nut::Packet key;
        key.stream = header->videoStream() >= 0 ? header->videoStream() : 0;
        key.timeBase = header->streams[key.stream].timeBase;
        key.key = true;
        key.payload = {0, 0, 0, 1};
        ring->push(key);
        CopyRecording::Options options;
        options.ffmpeg = "/nonexistent/ffmpeg";
        options.fullPath = "/nonexistent/file.mp4";
        const auto started = CopyRecording::start(ring, ring->oldestKey(FallBehind::OldestKey), options);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().text, can.error().text);
        EXPECT_EQ(unfinished::awaitAll(Clock::now()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace kelvra
