#include "pipeline/decoder.h"

#include <thread>

#include "app/state.h"
#include "app/tools.h"
#include "pipeline/recorder.h"
#include "pipeline/splitter.h"

namespace kelvra {

namespace {

constexpr std::string_view shuttingText = "aplikasi ditutup";
constexpr std::string_view noFfmpegText =
    "FFmpeg belum tersedia. Jalankan Setup-FFmpeg.bat atau salin ffmpeg.exe ke folder tools.";
constexpr std::string_view unknownModeText = "mode tidak dikenal";
constexpr std::string_view noBridgeText = "Bridge Goggles 3 belum tersedia. Lihat panduan USB.";
constexpr std::string_view noDeviceText = "Isi nama perangkat capture DirectShow";
constexpr std::string_view badSchemeText = "URL harus RTSP, RTMP, HTTP atau HTTPS";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Decodes one UTF-8 code point at `at`; an invalid byte counts as itself (not white space).
char32_t codePointAt(std::string_view text, std::size_t at, std::size_t& length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(at);
    length = 1;
    if (first < 0x80) return first;
    std::size_t need = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : 0;
    if (need == 0 || at + need >= text.size()) return 0xFFFD;
    char32_t value = first & (0x3F >> need);
    for (std::size_t i = 1; i <= need; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0xFFFD;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    length = need + 1;
    return value;
}

// White space as Unicode defines it (the property White_Space).
bool isSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool blank(std::string_view text) {
    for (std::size_t at = 0, length = 0; at < text.size(); at += length)
        if (!isSpace(codePointAt(text, at, length))) return false;
    return true;
}

void watchBridge(std::shared_ptr<platform::ChildProcess> b, std::uint64_t g) {
    Status ended = b->wait();
    if (!ended) appendLog(g, "\nBridge: " + ended.error().text);
}

void watchDecoder(platform::PipeReader out, std::uint64_t g, std::shared_ptr<platform::ChildProcess> c) {
    readJPEG(out, g);
    Status ended = c->wait();
    std::lock_guard lock(mu);
    if (appState.generation != g) return;
    stopRecordLocked();
    appState.decoder.reset();
    if (appState.bridge) {
        appState.bridge->kill();
        appState.bridge.reset();
    }
    appState.status = ended ? std::string(statusText::sourceEnded)
                            : std::string(statusText::decoderFailedPrefix) + ended.error().text;
    appState.frame.reset();
}

}  // namespace

Result<std::vector<std::string>> decoderArguments(std::string_view m, std::string_view source,
                                                  bool bridgeFound) {
    std::vector<std::string> args{"-hide_banner", "-loglevel", "warning", "-nostdin"};
    auto add = [&](std::initializer_list<std::string_view> items) {
        for (std::string_view item : items) args.emplace_back(item);
    };
    // Sources reached over the network: start from a short look at the stream (32 KB or
    // 200 ms of it, not FFmpeg's 5 s) and let the H.264 decoder put out each picture as soon as
    // it is decoded (slice threads only: frame threads hold one picture per thread; no reorder
    // guess).
    auto quickStart = [&] {
        add({"-probesize", "32768", "-analyzeduration", "200000", "-flags", "low_delay", "-thread_type", "slice"});
    };
    // A pushed or bridged stream arrives in real time: each packet is stamped with the moment
    // it arrived, so that the rate conversion follows the wall clock whatever the sender's own
    // timestamps do (a jump of a few seconds in a UDP stream adds and drops nothing).
    auto arrivalTime = [&] { add({"-use_wallclock_as_timestamps", "1"}); };
    enum class Clock { arrival, device, own } clock = Clock::device;
    if (m == modeName::rtmp) {
        quickStart();
        arrivalTime();
        clock = Clock::arrival;
        add({"-listen", "1", "-i", "rtmp://0.0.0.0:1935/live/dji"});
    } else if (m == modeName::goggles) {
        if (!bridgeFound) return Error{std::string(noBridgeText)};
        quickStart();
        arrivalTime();
        clock = Clock::arrival;
        add({"-f", "mpegts", "-i", "udp://127.0.0.1:5600?fifo_size=100000&overrun_nonfatal=1&reuse=0"});
    } else if (m == modeName::capture) {
        if (blank(source)) return Error{std::string(noDeviceText)};
#ifdef _WIN32
        add({"-f", "dshow", "-rtbufsize", "64M", "-i"});
        args.push_back("video=" + std::string(source));
#else
        // Linux has no DirectShow; the same box names a V4L2 device such as /dev/video0.
        add({"-f", "v4l2", "-i"});
        args.emplace_back(source);
#endif
    } else if (m == modeName::network) {
        if (!startsWith(source, "rtsp://") && !startsWith(source, "rtmp://") &&
            !startsWith(source, "http://") && !startsWith(source, "https://"))
            return Error{std::string(badSchemeText)};
        // A pulled stream may come in bursts (HLS segments, a recorded file), so its own
        // timestamps stay the measure of time.
        clock = Clock::own;
        quickStart();
        if (startsWith(source, "rtsp://")) add({"-rtsp_transport", "tcp"});
        add({"-i"});
        args.emplace_back(source);
    } else if (m == modeName::demo) {
        add({"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25"});
    } else {
        return Error{std::string(unknownModeText)};
    }
    // Every picture lands on one black 1920×1080 canvas: padded to 16:9 around its middle at
    // its own size, then scaled, so its aspect ratio is kept, a new shape after a change
    // mid-stream is fitted again, and the size is always even (the recorder's H.264 needs
    // that). The same scaling step brings it to full range for the JPEG encoder in plain
    // yuv420p ("-strict unofficial" lets the encoder take that format; the yuvj formats are
    // deprecated). One picture is encoded by both threads (slices): frame threads hold one.
    const std::string canvas =
        "pad=w='max(iw,ceil(ih*16/9/2)*2)':h='max(ih,ceil(iw*9/16/2)*2)':x=-1:y=-1,"
        "scale=1920:1080:out_range=full,format=yuv420p";
    add({"-map", "0:v:0", "-an", "-vf"});
    if (clock == Clock::own) {
        // 25 pictures a second by the source's clock, where a jump in its timestamps counts as
        // at most 0.2 s: a jump never fills seconds with copies, nor drops seconds of pictures
        // when it goes back. Both steps start afresh with the stream when its shape changes.
        args.push_back("setpts='if(N,PREV_OUTPTS+clip(PTS-PREV_INPTS,0,0.2/TB),PTS)',fps=25," + canvas);
        add({"-fps_mode", "passthrough"});
    } else if (clock == Clock::arrival) {
        // At most 25 pictures a second by arrival, each sent on at once, never a copy: a
        // stall adds no pictures that did not arrive, and the pictures that pile up while the
        // decoder starts (or after a stall) are dropped instead of shown late.
        args.push_back(canvas);
        add({"-fps_mode", "vfr", "-r", "25"});
    } else {
        // 25 pictures a second by the device's or the pattern's clock, each sent on at once
        // (the fps filter holds every picture until the next one has come); a slower device
        // is filled up to 25.
        args.push_back(canvas);
        add({"-fps_mode", "cfr", "-r", "25"});
    }
    add({"-c:v", "mjpeg", "-strict", "unofficial", "-threads", "2", "-thread_type", "slice", "-q:v", "4", "-f",
         "image2pipe", "pipe:1"});
    return args;
}

std::vector<std::string> bridgeArguments() {
    return {"server", "--host", "127.0.0.1", "--port", "5600"};
}

std::vector<std::string> deviceListArguments() {
#ifdef _WIN32
    return {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"};
#else
    return {"-hide_banner", "-sources", "v4l2"};
#endif
}

void stopLocked() {
    stopRecordLocked();
    ++appState.generation;
    if (appState.decoder) appState.decoder->kill();
    if (appState.bridge) appState.bridge->kill();
    appState.decoder.reset();
    appState.bridge.reset();
    appState.frame.reset();
    appState.last.reset();
    appState.status = statusText::stopped;
    appState.mode.clear();
}

Status start(std::string_view m, std::string_view source) {
    std::lock_guard lock(mu);
    if (appState.shutting) return Error{std::string(shuttingText)};
    stopLocked();
    appState.logs.clear();
    const std::uint64_t g = appState.generation;

    std::string ffmpeg = tool(ffmpegTool);
    if (ffmpeg.empty()) return Error{std::string(noFfmpegText)};
    const bool goggles = m == modeName::goggles;
    auto args = decoderArguments(m, source, goggles && !tool(bridgeTool).empty());
    if (!args) return args.error();

    platform::ProcessSpec decoderSpec;
    decoderSpec.program = ffmpeg;
    decoderSpec.arguments = std::move(args.value());
    decoderSpec.output = platform::OutputStream::Pipe;
    decoderSpec.error = platform::ErrorStream::Writer;
    decoderSpec.errorWriter = logWriter{g};
    hide(decoderSpec);
    auto decoder = startProcess(std::move(decoderSpec));
    if (!decoder) return decoder.error();

    appState.decoder = decoder.value().process;
    appState.mode = std::string(m);
    appState.status = statusText::waiting;
    // Ends when the decoder's output ends and the decoder has been collected; reaches the
    // state only through publishFrame and its own generation-checked clean-up.
    std::thread(watchDecoder, std::move(decoder.value().output), g, decoder.value().process).detach();

    if (goggles) {
        platform::ProcessSpec bridgeSpec;
        bridgeSpec.program = tool(bridgeTool);
        bridgeSpec.arguments = bridgeArguments();
        bridgeSpec.output = platform::OutputStream::Writer;
        bridgeSpec.outputWriter = logWriter{g};
        bridgeSpec.error = platform::ErrorStream::SameAsOutput;
        hide(bridgeSpec);
        auto bridge = startProcess(std::move(bridgeSpec));
        if (!bridge) {
            stopLocked();
            return bridge.error();
        }
        appState.bridge = bridge.value().process;
        // Ends when the bridge ends (it is killed with its run); only appends to the log.
        std::thread(watchBridge, bridge.value().process, g).detach();
    }
    return {};
}

}  // namespace kelvra
