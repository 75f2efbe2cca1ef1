#include <gtest/gtest.h>

#include "pipeline/decoder.h"

namespace kelvra {
namespace {

using Args = std::vector<std::string>;

const Args head = {"-hide_banner", "-loglevel", "warning", "-nostdin"};
const Args quickStart = {"-probesize", "32768",     "-analyzeduration", "200000",
                         "-flags",     "low_delay", "-thread_type",     "slice"};
const Args arrivalTime = {"-use_wallclock_as_timestamps", "1"};
const std::string canvas =
    "pad=w='max(iw,ceil(ih*16/9/2)*2)':h='max(ih,ceil(iw*9/16/2)*2)':x=-1:y=-1,"
    "scale=1920:1080:out_range=full,format=yuv420p";
const Args encoder = {"-c:v",  "mjpeg", "-strict", "unofficial", "-threads",   "2",     "-thread_type",
                      "slice", "-q:v",  "4",       "-f",         "image2pipe", "pipe:1"};
// Pushed streams: at most 25 by arrival. Devices and the pattern: 25 by their clock. Pulled
// streams: 25 by their own clock, jumps capped.
const Args pushedTail = {"-map", "0:v:0", "-an", "-vf", canvas, "-fps_mode", "vfr", "-r", "25"};
const Args liveTail = {"-map", "0:v:0", "-an", "-vf", canvas, "-fps_mode", "cfr", "-r", "25"};
const Args pulledTail = {"-map",
                         "0:v:0",
                         "-an",
                         "-vf",
                         "setpts='if(N,PREV_OUTPTS+clip(PTS-PREV_INPTS,0,0.2/TB),PTS)',fps=25," + canvas,
                         "-fps_mode",
                         "passthrough"};

Args join(std::initializer_list<Args> parts) {
    Args all = head;
    for (const Args& part : parts) all.insert(all.end(), part.begin(), part.end());
    all.insert(all.end(), encoder.begin(), encoder.end());
    return all;
}

TEST(DecoderArguments, EveryMode) {
    struct Case {
        const char* mode;
        const char* source;
        Args expected;
    };
    const Case cases[] = {
        {"rtmp", "ignored",
         join({quickStart, arrivalTime, {"-listen", "1", "-i", "rtmp://0.0.0.0:1935/live/dji"}, pushedTail})},
        {"g3", "",
         join({quickStart,
               arrivalTime,
               {"-f", "mpegts", "-i", "udp://127.0.0.1:5600?fifo_size=100000&overrun_nonfatal=1&reuse=0"},
               pushedTail})},
#ifdef _WIN32
        {"capture", " Kamera Ü 2 ",
         join({{"-f", "dshow", "-rtbufsize", "64M", "-i", "video= Kamera Ü 2 "}, liveTail})},
#else
        {"capture", " /dev/video0 ", join({{"-f", "v4l2", "-i", " /dev/video0 "}, liveTail})},
#endif
        {"network", "rtsp://10.0.0.2:8554/live",
         join({quickStart, {"-rtsp_transport", "tcp", "-i", "rtsp://10.0.0.2:8554/live"}, pulledTail})},
        {"network", "https://example.com/a.m3u8",
         join({quickStart, {"-i", "https://example.com/a.m3u8"}, pulledTail})},
        {"network", "http://", join({quickStart, {"-i", "http://"}, pulledTail})},
        {"network", "rtmp://host/app", join({quickStart, {"-i", "rtmp://host/app"}, pulledTail})},
        {"demo", "x", join({{"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25"}, liveTail})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.source);
        auto args = decoderArguments(c.mode, c.source, true);
        ASSERT_TRUE(args.ok()) << args.error().text;
        EXPECT_EQ(args.value(), c.expected);
    }
}

TEST(DecoderArguments, RefusalsCarryTheirText) {
    struct Case {
        const char* mode;
        const char* source;
        bool bridge;
        const char* text;
    };
    const Case cases[] = {
        {"DEMO", "", true, "mode tidak dikenal"},
        {"", "", true, "mode tidak dikenal"},
        {"n3", "", true, "mode tidak dikenal"},
        {"g3", "", false, "Bridge Goggles 3 belum tersedia. Lihat panduan USB."},
        {"capture", "", true, "Isi nama perangkat capture DirectShow"},
        {"capture", " \t\r\n\v\f", true, "Isi nama perangkat capture DirectShow"},
        {"capture", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", true, "Isi nama perangkat capture DirectShow"},
        {"network", "RTSP://host/x", true, "URL harus RTSP, RTMP, HTTP atau HTTPS"},
        {"network", " rtsp://host/x", true, "URL harus RTSP, RTMP, HTTP atau HTTPS"},
        {"network", "ftp://host/x", true, "URL harus RTSP, RTMP, HTTP atau HTTPS"},
        {"network", "", true, "URL harus RTSP, RTMP, HTTP atau HTTPS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " / " + c.source);
        auto args = decoderArguments(c.mode, c.source, c.bridge);
        ASSERT_FALSE(args.ok());
        EXPECT_EQ(args.error().text, c.text);
    }
    // A name with a non-breaking space in the middle is not blank.
    EXPECT_TRUE(decoderArguments("capture", "\xC2\xA0x", true).ok());
}

}  // namespace
}  // namespace kelvra
