#include "pipeline/source_modes.h"

#include <array>

#include "app/texts.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvra {

namespace {

using Arguments = std::vector<std::string>;

Result<Arguments> rtmpInput(std::string_view) {
    // FFmpeg itself listens as the RTMP server, on every interface, for the drone app to push to.
    return Arguments{"-listen", "1", "-i", "rtmp://0.0.0.0:1935/live/dji"};
}

Result<Arguments> gogglesInput(std::string_view) {
    // The bridge sends MPEG-TS in UDP datagrams to this port; a large FIFO rides out a busy
    // moment without losing datagrams, and an overrun drops the oldest instead of ending.
    return Arguments{"-f", "mpegts", "-i",
                     "udp://127.0.0.1:5600?fifo_size=100000&overrun_nonfatal=1&reuse=0"};
}

Result<Arguments> captureInput(std::string_view source) {
    if (utf8::isBlank(source)) return Error{std::string(texts::noCaptureDevice)};
#ifdef _WIN32
    // The name goes as typed, blanks at either end included: DirectShow names are exact.
    return Arguments{"-f", "dshow", "-rtbufsize", "64M", "-i", "video=" + std::string(source)};
#else
    // Linux has no DirectShow; the same box names a V4L2 device such as /dev/video0.
    return Arguments{"-f", "v4l2", "-i", std::string(source)};
#endif
}

Result<Arguments> networkInput(std::string_view source) {
    using text::startsWith;
    if (!startsWith(source, "rtsp://") && !startsWith(source, "rtmp://") && !startsWith(source, "http://") &&
        !startsWith(source, "https://"))
        return Error{std::string(texts::badStreamScheme)};
    Arguments input;
    // RTSP over TCP: UDP loses packets on a busy Wi-Fi, and many networks block it.
    if (startsWith(source, "rtsp://")) input = {"-rtsp_transport", "tcp"};
    input.insert(input.end(), {"-i", std::string(source)});
    return input;
}

Result<Arguments> demoInput(std::string_view) {
    return Arguments{"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25"};
}

using std::chrono::seconds;

const std::array<SourceMode, 5> modes{{
    {modeName::rtmp, SourceOrigin::Publisher, SourceClock::Arrival, true, RearmPause::AtOnce, true, false,
     SilenceRule::AfterPicture, seconds(10), texts::rtmpSilent, rtmpInput},
    {modeName::goggles,
     SourceOrigin::Publisher,
     SourceClock::Arrival,
     true,
     RearmPause::AtOnce,
     true,
     true,
     SilenceRule::None,
     seconds(0),
     {},
     gogglesInput},
    {modeName::capture,
     SourceOrigin::Device,
     SourceClock::Device,
     true,
     RearmPause::Growing,
     false,
     false,
     SilenceRule::None,
     seconds(0),
     {},
     captureInput},
    {modeName::network, SourceOrigin::Server, SourceClock::Own, true, RearmPause::Growing, true, false,
     SilenceRule::SinceStart, seconds(15), texts::networkSilent, networkInput},
    {modeName::demo,
     SourceOrigin::Pattern,
     SourceClock::Device,
     false,
     RearmPause::Growing,
     false,
     false,
     SilenceRule::None,
     seconds(0),
     {},
     demoInput},
}};

}  // namespace

std::span<const SourceMode> sourceModes() {
    return modes;
}

const SourceMode* findMode(std::string_view name) {
    for (const SourceMode& mode : modes)
        if (mode.name == name) return &mode;
    return nullptr;
}

std::chrono::seconds growingPause(int attempt) {
    constexpr int steps[] = {1, 2, 4, 8};
    return std::chrono::seconds(attempt < 4 ? steps[attempt] : 10);
}

}  // namespace kelvra
