#include "pipeline/decoder.h"

#include "app/tools.h"
#include "base/task.h"
#include "base/text.h"
#include "base/utf8.h"
#include "pipeline/recorder.h"
#include "pipeline/splitter.h"

namespace kelvra {

namespace {

void watchBridge(std::shared_ptr<platform::ChildProcess> b, std::uint64_t g) EXCLUDES(mu) {
    Status ended = b->wait();
    if (!ended) appendLog(g, std::string(texts::bridgeEndedPrefix) + ended.error().text);
}

void watchDecoder(platform::PipeReader out, std::uint64_t g,
                  std::shared_ptr<platform::ChildProcess> c) EXCLUDES(mu) {
    readJPEG(out, g);
    Status ended = c->wait();
    MutexLock lock(mu);
    if (appState.generation != g) return;
    stopRecordLocked();
    appState.decoder.reset();
    if (appState.bridge) {
        appState.bridge->kill();
        appState.bridge.reset();
    }
    appState.status = ended ? std::string(texts::status::sourceEnded)
                            : std::string(texts::status::decoderFailedPrefix) + ended.error().text;
    appState.frame.reset();
}

}  // namespace

Result<std::vector<std::string>> decoderArguments(std::string_view m, std::string_view source,
                                                  bool bridgeFound) {
    std::vector<std::string> args{"-hide_banner", "-loglevel", "warning", "-nostdin"};
    auto add = [&](std::initializer_list<std::string_view> items) {
        for (std::string_view item : items) args.emplace_back(item);
    };
    if (m == modeName::rtmp) {
        add({"-listen", "1", "-i", "rtmp://0.0.0.0:1935/live/dji"});
    } else if (m == modeName::goggles) {
        if (!bridgeFound) return Error{std::string(texts::noBridge)};
        add({"-f", "mpegts", "-i", "udp://127.0.0.1:5600?fifo_size=100000&overrun_nonfatal=1&reuse=0"});
    } else if (m == modeName::capture) {
        if (utf8::isBlank(source)) return Error{std::string(texts::noCaptureDevice)};
#ifdef _WIN32
        add({"-f", "dshow", "-rtbufsize", "64M", "-i"});
        args.push_back("video=" + std::string(source));
#else
        // Linux has no DirectShow; the same box names a V4L2 device such as /dev/video0.
        add({"-f", "v4l2", "-i"});
        args.emplace_back(source);
#endif
    } else if (m == modeName::network) {
        using text::startsWith;
        if (!startsWith(source, "rtsp://") && !startsWith(source, "rtmp://") &&
            !startsWith(source, "http://") && !startsWith(source, "https://"))
            return Error{std::string(texts::badStreamScheme)};
        if (startsWith(source, "rtsp://")) add({"-rtsp_transport", "tcp"});
        add({"-i"});
        args.emplace_back(source);
    } else if (m == modeName::demo) {
        add({"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25"});
    } else {
        return Error{std::string(texts::unknownMode)};
    }
    add({"-map", "0:v:0", "-an", "-vf", "fps=25,scale=1920:1080:force_original_aspect_ratio=decrease",
         "-c:v", "mjpeg", "-threads", "2", "-q:v", "4", "-f", "image2pipe", "pipe:1"});
    return args;
}

std::vector<std::string> bridgeArguments() {
    return {"server", "--host", "127.0.0.1", "--port", "5600"};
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
    appState.status = texts::status::stopped;
    appState.mode.clear();
}

Status start(std::string_view m, std::string_view source) {
    // Held to the end, process starts included (see decoder.h).
    MutexLock lock(mu);
    if (appState.shutting) return Error{std::string(texts::shutting)};
    stopLocked();
    appState.logs.clear();
    const std::uint64_t g = appState.generation;

    std::string ffmpeg = tool(ffmpegTool);
    if (ffmpeg.empty()) return Error{std::string(texts::noFfmpegForStart)};
    const bool goggles = m == modeName::goggles;
    auto args = decoderArguments(m, source, goggles && !tool(bridgeTool).empty());
    if (!args) return args.error();

    platform::ProcessSpec decoderSpec;
    decoderSpec.program = ffmpeg;
    decoderSpec.arguments = std::move(args.value());
    decoderSpec.output = platform::OutputStream::Pipe;
    decoderSpec.error = platform::ErrorStream::Writer;
    decoderSpec.errorWriter = logWriter{g};
    decoderSpec.lifetime = platform::Lifetime::TiedToProgram;
    hide(decoderSpec);
    auto decoder = startProcess(std::move(decoderSpec));
    if (!decoder) return decoder.error();

    appState.decoder = decoder.value().process;
    appState.mode = std::string(m);
    appState.status = texts::status::waiting;
    // Ends when the decoder's output ends and the decoder has been collected; reaches the
    // state only through publishFrame and its own generation-checked clean-up.
    Status watching = startTask("decoder watch", [out = std::move(decoder.value().output), g,
                                                  c = decoder.value().process]() mutable {
        watchDecoder(std::move(out), g, std::move(c));
    });
    if (!watching) {
        stopLocked();
        return watching.error();
    }

    if (goggles) {
        platform::ProcessSpec bridgeSpec;
        bridgeSpec.program = tool(bridgeTool);
        bridgeSpec.arguments = bridgeArguments();
        bridgeSpec.output = platform::OutputStream::Writer;
        bridgeSpec.outputWriter = logWriter{g};
        bridgeSpec.error = platform::ErrorStream::SameAsOutput;
        bridgeSpec.lifetime = platform::Lifetime::TiedToProgram;
        hide(bridgeSpec);
        auto bridge = startProcess(std::move(bridgeSpec));
        if (!bridge) {
            stopLocked();
            return bridge.error();
        }
        appState.bridge = bridge.value().process;
        // Ends when the bridge ends (it is killed with its run); only appends to the log.
        Status watchingBridge =
            startTask("bridge watch", [b = bridge.value().process, g] { watchBridge(b, g); });
        if (!watchingBridge) {
            stopLocked();
            return watchingBridge.error();
        }
    }
    return {};
}

}  // namespace kelvra
