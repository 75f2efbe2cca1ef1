#include "pipeline/decoder.h"

#include "app/tools.h"
#include "base/handoff.h"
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

namespace {

// A started decoder, for the task that follows it.
struct DecoderRun {
    platform::PipeReader out;
    std::shared_ptr<platform::ChildProcess> process;
};

Status taskRefused(const Status& failure) {
    return Error{std::string(texts::noTaskPrefix) + failure.error().text};
}

}  // namespace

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

    // The tasks that follow the processes start first, so that a process never runs without
    // the task that collects it. Each ends when its process has ended and been collected (or
    // at once, when its process never starts); they reach the state only through publishFrame,
    // appendLog and watchDecoder's generation-checked clean-up.
    Handoff<DecoderRun> decoderRun;
    if (Status watching = startTask("decoder watch", [run = decoderRun.receiver(), g]() mutable {
            if (std::optional<DecoderRun> started = run.take())
                watchDecoder(std::move(started->out), g, std::move(started->process));
        });
        !watching)
        return taskRefused(watching);
    Handoff<std::shared_ptr<platform::ChildProcess>> bridgeRun;
    if (goggles) {
        if (Status watching = startTask("bridge watch", [run = bridgeRun.receiver(), g]() mutable {
                if (auto started = run.take()) watchBridge(std::move(*started), g);
            });
            !watching)
            return taskRefused(watching);
    }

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
    appState.status = texts::status::waiting;
    decoderRun.give({std::move(decoder.value().output), decoder.value().process});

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
        bridgeRun.give(bridge.value().process);
    }
    return {};
}

}  // namespace kelvra
