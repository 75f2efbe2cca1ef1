#include "pipeline/decoder.h"

#include "app/log_sink.h"
#include "app/tools.h"
#include "base/handoff.h"
#include "base/task.h"
#include "pipeline/ingest.h"
#include "pipeline/live_picture.h"

namespace kelvra {

Result<std::vector<std::string>> decoderArguments(const SourceMode& mode, std::string_view source,
                                                  DecoderFeed feed) {
    auto input = mode.input(source);
    if (!input) return input.error();
    // A source taken in by stream copy reaches the decoder from the ring (ingest.h), as NUT on
    // its standard input; its header declares every stream, so nothing needs guessing.
    if (mode.copyable && feed == DecoderFeed::Copy)
        input = std::vector<std::string>{"-fpsprobesize", "0", "-f", "nut", "-i", "pipe:0"};
    std::vector<std::string> args{"-hide_banner", "-loglevel", "warning", "-nostdin"};
    auto add = [&](std::initializer_list<std::string_view> items) {
        for (std::string_view item : items) args.emplace_back(item);
    };
    // Sources reached over the network: start from a short look at the stream (32 KB or
    // 200 ms of it, not FFmpeg's 5 s) and let the H.264 decoder put out each picture as soon as
    // it is decoded (slice threads only: frame threads hold one picture per thread; no reorder
    // guess).
    if (mode.origin == SourceOrigin::Publisher || mode.origin == SourceOrigin::Server)
        add({"-probesize", "32768", "-analyzeduration", "200000", "-flags", "low_delay", "-thread_type",
             "slice"});
    // Each packet stamped with the moment it arrived, so that the rate conversion follows the
    // wall clock whatever the sender's own timestamps do (a jump of a few seconds in a UDP
    // stream adds and drops nothing).
    if (mode.clock == SourceClock::Arrival) add({"-use_wallclock_as_timestamps", "1"});
    args.insert(args.end(), input.value().begin(), input.value().end());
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
    switch (mode.clock) {
        case SourceClock::Own:
            // 25 pictures a second by the source's clock, where a jump in its timestamps counts
            // as at most 0.2 s: a jump never fills seconds with copies, nor drops seconds of
            // pictures when it goes back. Both steps start afresh with the stream when its shape
            // changes.
            args.push_back("setpts='if(N,PREV_OUTPTS+clip(PTS-PREV_INPTS,0,0.2/TB),PTS)',fps=25," + canvas);
            add({"-fps_mode", "passthrough"});
            break;
        case SourceClock::Arrival:
            // At most 25 pictures a second by arrival, each sent on at once, never a copy: a
            // stall adds no pictures that did not arrive, and the pictures that pile up while the
            // decoder starts (or after a stall) are dropped instead of shown late.
            args.push_back(canvas);
            add({"-fps_mode", "vfr", "-r", "25"});
            break;
        case SourceClock::Device:
            // 25 pictures a second by the device's or the pattern's clock, each sent on at once
            // (the fps filter holds every picture until the next one has come); a slower device
            // is filled up to 25.
            args.push_back(canvas);
            add({"-fps_mode", "cfr", "-r", "25"});
            break;
    }
    add({"-c:v", "mjpeg", "-strict", "unofficial", "-threads", "2", "-thread_type", "slice", "-q:v", "4",
         "-f", "image2pipe", "pipe:1"});
    return args;
}

void stopLocked() {
    ++appState.generation;
    // Taken on before the rest, so that no picture of the old run lands after this.
    livePicture.takeFrom(appState.generation);
    clearRunLocked();
    appState.status = texts::status::stopped;
    appState.mode.clear();
    runChanged.notify_all();  // a run waiting to take up its source again ends at once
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
    clearLogLocked();
    appState.logRun = appState.generation;

    RunPlan plan;
    plan.g = appState.generation;
    plan.reconnect = reconnect;
    plan.ffmpeg = tool(ffmpegTool);
    if (plan.ffmpeg.empty()) return Error{std::string(texts::noFfmpegForStart)};
    plan.mode = findMode(m);
    if (!plan.mode) return Error{std::string(texts::unknownMode)};
    const bool goggles = plan.mode->needsBridge;
    if (goggles) {
        plan.bridge = tool(bridgeTool);
        if (plan.bridge.empty()) return Error{std::string(texts::noBridge)};
    }
    auto args = decoderArguments(*plan.mode, source);
    if (!args) return args.error();
    plan.arguments = std::move(args.value());
    if (plan.mode->copyable) {
        auto ingest = ingestArguments(*plan.mode, source);
        if (!ingest) return ingest.error();
        plan.ingestArguments = std::move(ingest.value());
        if (mayLackPresentationTimes(*plan.mode, source)) {
            auto filling = ingestArguments(*plan.mode, source, MissingTimes::Fill);
            if (!filling) return filling.error();
            plan.ingestFillingArguments = std::move(filling.value());
        }
        plan.ring = std::make_shared<StreamRing>();
        auto direct = decoderArguments(*plan.mode, source, DecoderFeed::Source);
        if (!direct) return direct.error();
        plan.directArguments = std::move(direct.value());
    }
    plan.secrets = passwordsIn(source);

    // The tasks that follow the processes start first, so that a process never runs without
    // the task that collects it. Each ends when its run ends (or at once, when its process
    // never starts); they reach the state only through publishPicture, appendLog and their
    // generation-checked clean-up.
    Handoff<DecoderProcess> decoderStarted;
    if (Status following = startTask("decoder run",
                                     [run = decoderStarted.receiver(), plan]() mutable {
                                         if (std::optional<DecoderProcess> decoder = run.take())
                                             followRun(std::move(plan), std::move(*decoder));
                                     });
        !following)
        return taskRefused(following);
    Handoff<std::shared_ptr<platform::ChildProcess>> bridgeStarted;
    if (goggles) {
        if (Status following = startTask("bridge run",
                                         [run = bridgeStarted.receiver(), plan]() mutable {
                                             if (auto bridge = run.take())
                                                 followBridge(std::move(plan), std::move(*bridge));
                                         });
            !following)
            return taskRefused(following);
    }

    auto decoder = startDecoderLocked(plan);
    if (!decoder) return decoder.error();
    appState.decoder = decoder.value().process;
    appState.ingest = decoder.value().ingest;
    appState.ring = plan.ring;
    appState.mode = std::string(plan.mode->name);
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
