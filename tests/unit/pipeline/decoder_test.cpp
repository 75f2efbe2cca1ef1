#include <gtest/gtest.h>

#include <algorithm>

#include "app/texts.h"
#include "pipeline/decoder.h"
#include "pipeline/ingest.h"

namespace kelvra {
namespace {

using Args = std::vector<std::string>;

// Where `part` stands in `args` as a run of consecutive items; args.size() when it does not.
std::size_t find(const Args& args, const Args& part) {
    auto at = std::search(args.begin(), args.end(), part.begin(), part.end());
    return static_cast<std::size_t>(at - args.begin());
}

bool has(const Args& args, const Args& part) {
    return find(args, part) < args.size();
}

Args argumentsOf(std::string_view mode, std::string_view source) {
    const SourceMode* row = findMode(mode);
    if (!row) {
        ADD_FAILURE() << "no mode " << mode;
        return {};
    }
    auto args = decoderArguments(*row, source);
    if (!args) {
        ADD_FAILURE() << args.error().text;
        return {};
    }
    return args.value();
}

// What each mode must open, and how its pictures are timed.
TEST(DecoderArguments, EachModeOpensItsSourceOnItsClock) {
    struct Case {
        const char* mode;
        const char* source;
        Args input;  // from the input options through the input itself
        SourceClock clock;
    };
    const Case cases[] = {
        {"rtmp", "ignored", {"-listen", "1", "-i", "rtmp://0.0.0.0:1935/live/dji"}, SourceClock::Arrival},
        {"g3",
         "",
         {"-f", "mpegts", "-i", "udp://127.0.0.1:5600?fifo_size=100000&overrun_nonfatal=1&reuse=0"},
         SourceClock::Arrival},
#ifdef _WIN32
        {"capture",
         " Kamera Ü 2 ",
         {"-f", "dshow", "-rtbufsize", "64M", "-i", "video= Kamera Ü 2 "},
         SourceClock::Device},
#else
        {"capture", " /dev/video0 ", {"-f", "v4l2", "-i", " /dev/video0 "}, SourceClock::Device},
#endif
        {"network",
         "rtsp://10.0.0.2:8554/live",
         {"-rtsp_transport", "tcp", "-i", "rtsp://10.0.0.2:8554/live"},
         SourceClock::Own},
        {"network", "https://example.com/a.m3u8", {"-i", "https://example.com/a.m3u8"}, SourceClock::Own},
        {"network", "http://", {"-i", "http://"}, SourceClock::Own},
        {"network", "rtmp://host/app", {"-i", "rtmp://host/app"}, SourceClock::Own},
        {"demo", "x", {"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25"}, SourceClock::Device},
    };
    const Args arrival = {"-use_wallclock_as_timestamps", "1"};
    const Args fromTheRing = {"-f", "nut", "-i", "pipe:0"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.source);
        const Args args = argumentsOf(c.mode, c.source);
        // A compressed source is opened by the ingest, which copies it undecoded (first video,
        // first sound if any) to the program; the decoder reads that copy from its input.
        const SourceMode* row = findMode(c.mode);
        Args opener = args;
        if (row->copyable) {
            auto ingest = ingestArguments(*row, c.source);
            ASSERT_TRUE(ingest.ok());
            opener = ingest.value();
            EXPECT_TRUE(has(opener, {"-map", "0:v:0", "-map", "0:a:0?", "-c", "copy"}));
            EXPECT_EQ(Args(opener.end() - 3, opener.end()), (Args{"-f", "nut", "pipe:1"}));
            EXPECT_TRUE(has(args, fromTheRing));
            EXPECT_FALSE(has(args, c.input));
        }
        ASSERT_TRUE(has(opener, c.input));
        // A pushed stream is stamped by arrival, before it is opened; the others are not.
        EXPECT_EQ(has(args, arrival), c.clock == SourceClock::Arrival);
        if (c.clock == SourceClock::Arrival) {
            EXPECT_LT(find(args, arrival), find(args, row->copyable ? fromTheRing : c.input));
        }
        switch (c.clock) {
            case SourceClock::Arrival:
                EXPECT_TRUE(has(args, {"-fps_mode", "vfr", "-r", "25"}));
                break;
            case SourceClock::Device:
                EXPECT_TRUE(has(args, {"-fps_mode", "cfr", "-r", "25"}));
                break;
            case SourceClock::Own:
                EXPECT_TRUE(has(args, {"-fps_mode", "passthrough"}));
                EXPECT_NE(std::find_if(args.begin(), args.end(),
                                       [](const std::string& item) {
                                           return item.find("clip(PTS-PREV_INPTS,0,0.2/TB)") !=
                                                  std::string::npos;
                                       }),
                          args.end());
                break;
        }
    }
}

// What every decoder does, whatever its mode: the first video stream only, JPEG pictures fitted
// to the 1920×1080 canvas, written to the pipe.
// A live MPEG-TS stream joined in its middle has no codec header before its next key picture:
// a look of 32 KB ends before it, and the copy cannot begin ("dimensions not set"). Sources
// that bring their headers first keep the short look, so their first picture comes at once.
TEST(IngestArguments, AStreamJoinedInItsMiddleIsLookedAtUntilItsNextKeyPicture) {
    struct Case {
        std::string_view mode, source, probeBytes;
        bool stopsWhenKnown;  // MPEG-TS: the look ends once every stream is known
    };
    const Case cases[] = {
        {"g3", "", "10000000", true},
        {"network", "http://10.0.0.2/live.ts", "10000000", true},
        {"network", "http://10.0.0.2/cam/LIVE.M2TS?user=a#x", "10000000", true},
        {"network", "https://example.com/live/a.m3u8?token=x.ts", "10000000", false},
        {"network", "http://10.0.0.2/videostream.cgi", "10000000", false},
        {"network", "http://10.0.0.2/live/a.flv?x=1", "32768", false},
        {"network", "rtsp://10.0.0.2:8554/live.ts", "32768", false},
        {"network", "rtmp://host/app", "32768", false},
        {"rtmp", "", "32768", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::string(c.source));
        auto ingest = ingestArguments(*findMode(c.mode), c.source);
        ASSERT_TRUE(ingest.ok());
        EXPECT_TRUE(
            has(ingest.value(), {"-probesize", std::string(c.probeBytes), "-analyzeduration", "3000000"}));
        EXPECT_EQ(has(ingest.value(), {"-scan_all_pmts", "0"}), c.stopsWhenKnown);
        // Before the input it belongs to.
        const auto& args = ingest.value();
        EXPECT_LT(std::find(args.begin(), args.end(), "-probesize"),
                  std::find(args.begin(), args.end(), "-i"));
        // No source gets the filter that fills in a missing time at first: it holds every
        // packet until the next one comes. Only an RTSP camera may need it later.
        EXPECT_EQ(std::find(args.begin(), args.end(), "-bsf:v"), args.end());
        EXPECT_EQ(mayLackPresentationTimes(*findMode(c.mode), c.source), c.source.starts_with("rtsp://"));
        auto filling = ingestArguments(*findMode(c.mode), c.source, MissingTimes::Fill);
        ASSERT_TRUE(filling.ok());
        EXPECT_TRUE(has(filling.value(), {"-bsf:v", "setts=pts=if(eq(PTS\\,NOPTS)\\,DTS\\,PTS)"}));
    }
}

TEST(DecoderArguments, EveryModeWritesJpegPicturesOfItsFirstVideoToThePipe) {
    for (const SourceMode& mode : sourceModes()) {
        SCOPED_TRACE(std::string(mode.name));
        const Args args =
            argumentsOf(mode.name, mode.name == modeName::network ? "rtsp://h/x" : "/dev/video0");
        ASSERT_GE(args.size(), 6u);
        EXPECT_EQ(Args(args.begin(), args.begin() + 4),
                  (Args{"-hide_banner", "-loglevel", "warning", "-nostdin"}));
        EXPECT_TRUE(has(args, {"-map", "0:v:0", "-an"}));
        EXPECT_TRUE(has(args, {"-c:v", "mjpeg"}));
        EXPECT_EQ(Args(args.end() - 3, args.end()), (Args{"-f", "image2pipe", "pipe:1"}));
        EXPECT_NE(std::find_if(args.begin(), args.end(),
                               [](const std::string& item) {
                                   return item.find("scale=1920:1080") != std::string::npos;
                               }),
                  args.end());
    }
}

TEST(DecoderArguments, RefusalsCarryTheirText) {
    struct Case {
        const char* mode;
        const char* source;
        std::string text;
    };
    const Case cases[] = {
        {"capture", "", std::string(texts::noCaptureDevice)},
        {"capture", " \t\r\n\v\f", std::string(texts::noCaptureDevice)},
        {"capture", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", std::string(texts::noCaptureDevice)},
        {"network", "RTSP://host/x", "URL harus RTSP, RTMP, HTTP atau HTTPS"},
        {"network", " rtsp://host/x", "URL harus RTSP, RTMP, HTTP atau HTTPS"},
        {"network", "ftp://host/x", "URL harus RTSP, RTMP, HTTP atau HTTPS"},
        {"network", "", "URL harus RTSP, RTMP, HTTP atau HTTPS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " / " + c.source);
        auto args = decoderArguments(*findMode(c.mode), c.source);
        ASSERT_FALSE(args.ok());
        EXPECT_EQ(args.error().text, c.text);
    }
    // A name with a non-breaking space in the middle is not blank.
    EXPECT_TRUE(decoderArguments(*findMode("capture"), "\xC2\xA0x").ok());
}

TEST(SourceModes, NamesAreExactAndEachModeOnce) {
    for (const char* unknown : {"DEMO", "", "n3", "rtmp ", "Rtmp"})
        EXPECT_EQ(findMode(unknown), nullptr) << unknown;
    std::vector<std::string_view> names;
    for (const SourceMode& mode : sourceModes()) names.push_back(mode.name);
    EXPECT_EQ(names, (std::vector<std::string_view>{"rtmp", "g3", "capture", "network", "demo"}));
    // A silence rule needs its limit and its line for the log.
    for (const SourceMode& mode : sourceModes()) {
        SCOPED_TRACE(std::string(mode.name));
        if (mode.silence == SilenceRule::None) continue;
        EXPECT_GT(mode.silenceLimit.count(), 0);
        EXPECT_FALSE(mode.silenceText.empty());
    }
}

}  // namespace
}  // namespace kelvra
