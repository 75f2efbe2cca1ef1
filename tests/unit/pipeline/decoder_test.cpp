#include <gtest/gtest.h>

#include "pipeline/decoder.h"

namespace kelvra {
namespace {

using Args = std::vector<std::string>;

const Args head = {"-hide_banner", "-loglevel", "warning", "-nostdin"};
const Args tail = {"-map", "0:v:0", "-an", "-vf", "fps=25,scale=1920:1080:force_original_aspect_ratio=decrease",
                   "-c:v", "mjpeg", "-threads", "2", "-q:v", "4", "-f", "image2pipe", "pipe:1"};

Args join(const Args& middle) {
    Args all = head;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

TEST(DecoderArguments, EveryMode) {
    struct Case {
        const char* mode;
        const char* source;
        Args middle;
    };
    const Case cases[] = {
        {"rtmp", "ignored", {"-listen", "1", "-i", "rtmp://0.0.0.0:1935/live/dji"}},
        {"g3", "", {"-f", "mpegts", "-i", "udp://127.0.0.1:5600?fifo_size=100000&overrun_nonfatal=1&reuse=0"}},
#ifdef _WIN32
        {"capture", " Kamera Ü 2 ", {"-f", "dshow", "-rtbufsize", "64M", "-i", "video= Kamera Ü 2 "}},
#else
        {"capture", " /dev/video0 ", {"-f", "v4l2", "-i", " /dev/video0 "}},
#endif
        {"network", "rtsp://10.0.0.2:8554/live", {"-rtsp_transport", "tcp", "-i", "rtsp://10.0.0.2:8554/live"}},
        {"network", "https://example.com/a.m3u8", {"-i", "https://example.com/a.m3u8"}},
        {"network", "http://", {"-i", "http://"}},
        {"network", "rtmp://host/app", {"-i", "rtmp://host/app"}},
        {"demo", "x", {"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto args = decoderArguments(c.mode, c.source, true);
        ASSERT_TRUE(args.ok()) << args.error().text;
        EXPECT_EQ(args.value(), join(c.middle));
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
