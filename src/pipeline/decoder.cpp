#include "pipeline/decoder.h"

#include "app/tools.h"
#include "base/handoff.h"
#include "base/task.h"
#include "base/text.h"
#include "base/utf8.h"
#include "pipeline/decoder_run.h"
#include "pipeline/recorder.h"

namespace kelvra {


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
    appState.rearming = false;
    runChanged.notify_all();  // a run waiting to take up its source again ends at once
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

Status taskRefused(const Status& failure) {
    return Error{std::string(texts::noTaskPrefix) + failure.error().text};
}

}  // namespace

Status start(std::string_view m, std::string_view source, Reconnect reconnect) {
    // Held to the end, process starts included (see decoder.h).
    MutexLock lock(mu);
    if (appState.shutting) return Error{std::string(texts::shutting)};
    stopLocked();
    appState.logs.clear();

    RunPlan plan;
    plan.g = appState.generation;
    plan.mode = std::string(m);
    plan.reconnect = reconnect;
    plan.ffmpeg = tool(ffmpegTool);
    if (plan.ffmpeg.empty()) return Error{std::string(texts::noFfmpegForStart)};
    const bool goggles = m == modeName::goggles;
    auto args = decoderArguments(m, source, goggles && !tool(bridgeTool).empty());
    if (!args) return args.error();
    plan.arguments = std::move(args.value());

    // The tasks that follow the processes start first, so that a process never runs without
    // the task that collects it. Each ends when its run ends (or at once, when its process
    // never starts); they reach the state only through publishFrame, appendLog and their
    // generation-checked clean-up.
    Handoff<DecoderProcess> decoderStarted;
    if (Status following = startTask("decoder run", [run = decoderStarted.receiver(), plan]() mutable {
            if (std::optional<DecoderProcess> decoder = run.take())
                followRun(std::move(plan), std::move(*decoder));
        });
        !following)
        return taskRefused(following);
    Handoff<std::shared_ptr<platform::ChildProcess>> bridgeStarted;
    if (goggles) {
        plan.bridge = tool(bridgeTool);
        if (Status following = startTask("bridge run", [run = bridgeStarted.receiver(), plan]() mutable {
                if (auto bridge = run.take()) followBridge(std::move(plan), std::move(*bridge));
            });
            !following)
            return taskRefused(following);
    }

    auto decoder = startDecoderLocked(plan);
    if (!decoder) return decoder.error();
    appState.decoder = decoder.value().process;
    appState.mode = plan.mode;
    appState.status = texts::status::waiting;
    decoderStarted.give(std::move(decoder.value()));

    if (goggles) {
        auto bridge = startBridgeLocked(plan);
        if (!bridge) {
            stopLocked();
            return bridge.error();
        }
        appState.bridge = bridge.value();
        bridgeStarted.give(std::move(bridge.value()));
    }
    return {};
}

}  // namespace kelvra
