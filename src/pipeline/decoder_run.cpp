#include "pipeline/decoder_run.h"

#include <algorithm>

#include "app/log_sink.h"
#include "app/tools.h"
#include "base/task.h"
#include "pipeline/decoder.h"
#include "pipeline/recorder.h"
#include "pipeline/splitter.h"

namespace kelvra {

namespace {

using Clock = std::chrono::steady_clock;

// How often the run's task looks whether its source has gone silent.
constexpr auto silenceCheck = std::chrono::seconds(1);
constexpr auto rtmpSilenceLimit = std::chrono::seconds(10);
constexpr auto networkSilenceLimit = std::chrono::seconds(15);

bool isLiveMode(std::string_view mode) {
    return mode == modeName::rtmp || mode == modeName::goggles || mode == modeName::network ||
           mode == modeName::capture;
}

// The end of one decoder process, told by its reader task to the run's task.
struct DecoderEnd {
    bool ended GUARDED_BY(mu) = false;
    Status status GUARDED_BY(mu);
};

// Cuts and publishes the pictures of one decoder process, then collects it.
Status readAndCollect(DecoderProcess& decoder, std::uint64_t g) EXCLUDES(mu) {
    readJPEG(decoder.out, g);
    return decoder.process->wait();
}

// The run ends with its decoder: the state as the end of a run leaves it.
void endRunLocked(const Status& ended) REQUIRES(mu) {
    stopRecordLocked();
    appState.decoder.reset();
    appState.rearming = false;
    if (appState.bridge) {
        appState.bridge->kill();
        appState.bridge.reset();
    }
    appState.status = ended ? std::string(texts::status::sourceEnded)
                            : std::string(texts::status::decoderFailedPrefix) + ended.error().text;
    appState.frame.reset();
}

// The silence after which a reconnecting run drops its decoder, measured from `since`; nullopt
// while the source may be silent for as long as it likes (nobody has published yet).
std::optional<Clock::time_point> silenceDeadline(const RunPlan& plan, Clock::time_point instanceStart)
    REQUIRES(mu) {
    if (plan.reconnect != Reconnect::Automatic) return std::nullopt;
    const Clock::time_point lastPicture = appState.last.value_or(Clock::time_point::min());
    if (plan.mode == modeName::rtmp && lastPicture > instanceStart) return lastPicture + rtmpSilenceLimit;
    if (plan.mode == modeName::network) return std::max(instanceStart, lastPicture) + networkSilenceLimit;
    return std::nullopt;
}

// Waits until `deadline`, or until the run is no longer the current one: false then.
bool pauseWhileCurrent(MutexLock& lock, std::uint64_t g, Clock::time_point deadline) REQUIRES(mu) {
    while (appState.generation == g && Clock::now() < deadline) lock.waitUntil(runChanged, deadline);
    return appState.generation == g;
}

}  // namespace

std::chrono::seconds growingPause(int attempt) {
    constexpr int steps[] = {1, 2, 4, 8};
    return std::chrono::seconds(attempt < 4 ? steps[attempt] : 10);
}

std::chrono::seconds rearmDelay(std::string_view mode, int attempt) {
    // A publisher (the drone app, the bridge) decides itself when it comes back: listen again
    // at once. A device or a server is asked again, less often the longer it stays away.
    if (mode == modeName::rtmp || mode == modeName::goggles) return std::chrono::seconds(0);
    return growingPause(attempt);
}

Result<DecoderProcess> startDecoderLocked(const RunPlan& plan) {
    platform::ProcessSpec spec;
    spec.program = plan.ffmpeg;
    spec.arguments = plan.arguments;
    spec.output = platform::OutputStream::Pipe;
    spec.error = platform::ErrorStream::Writer;
    spec.errorWriter = logWriter(plan.g);
    spec.lifetime = platform::Lifetime::TiedToProgram;  // it would hold its port or device for nobody
    hide(spec);
    auto started = platform::startProcess(std::move(spec));
    if (!started) return started.error();
    return DecoderProcess{std::move(started.value().output), started.value().process};
}

Result<std::shared_ptr<platform::ChildProcess>> startBridgeLocked(const RunPlan& plan) {
    platform::ProcessSpec spec;
    spec.program = plan.bridge;
    spec.arguments = bridgeArguments();
    spec.output = platform::OutputStream::Writer;
    spec.outputWriter = logWriter(plan.g);
    spec.error = platform::ErrorStream::SameAsOutput;
    spec.lifetime = platform::Lifetime::TiedToProgram;
    hide(spec);
    auto started = platform::startProcess(std::move(spec));
    if (!started) return started.error();
    return started.value().process;
}

void followRun(RunPlan plan, DecoderProcess first) {
    const std::uint64_t g = plan.g;
    auto decoder = std::make_shared<DecoderProcess>(std::move(first));
    int attempt = 0;              // starts of the dropped source since it last sent a picture
    std::uint64_t seqAtDrop = 0;  // the frame count when the source last dropped
    for (;;) {
        const Clock::time_point instanceStart = Clock::now();
        // The pictures are read by a task of their own, so that this one can watch for
        // silence meanwhile. Without a task to be had, they are read here, unwatched.
        auto end = std::make_shared<DecoderEnd>();
        // Ends when the decoder's output ends and the decoder has been collected.
        Status reading = startTask("decoder reader", [end, g, decoder] {
            Status status = readAndCollect(*decoder, g);
            MutexLock lock(mu);
            end->ended = true;
            end->status = std::move(status);
            runChanged.notify_all();
        });
        MutexLock lock(mu);
        if (!reading) {
            lock.unlock();
            Status status = readAndCollect(*decoder, g);
            lock.lock();
            end->ended = true;
            end->status = std::move(status);
        }
        bool silenced = false;
        while (!end->ended) {
            if (appState.generation != g) return;  // stopped: the reader ends by itself
            const std::optional<Clock::time_point> deadline = silenceDeadline(plan, instanceStart);
            if (deadline && !silenced && Clock::now() >= *deadline) {
                // A publisher that froze or lost its network without closing holds the door:
                // nobody else can come in until this decoder goes.
                appendLogLocked(plan.mode == modeName::rtmp ? texts::rtmpSilent : texts::networkSilent);
                decoder->process->kill();
                silenced = true;
            }
            lock.waitUntil(runChanged, Clock::now() + silenceCheck);
        }
        if (appState.generation != g) return;

        const bool shown = appState.last.has_value();
        if (plan.reconnect != Reconnect::Automatic || !isLiveMode(plan.mode) || !shown) {
            endRunLocked(silenced ? Status(Error{std::string(texts::status::networkSilentEnd)})
                                  : end->status);
            return;
        }

        // The source dropped: the run, its recording and the bridge go on; the picture is
        // gone and the state says so (stale after four seconds).
        appState.decoder.reset();
        appState.frame.reset();
        appState.status = texts::status::waiting;
        appState.rearming = true;
        appendLogLocked(texts::sourceDropped);
        if (appState.seq > seqAtDrop) attempt = 0;  // it had come back meanwhile
        seqAtDrop = appState.seq;
        if (!pauseWhileCurrent(lock, g, Clock::now() + rearmDelay(plan.mode, attempt++))) return;

        auto next = startDecoderLocked(plan);
        if (!next) {
            endRunLocked(next.error());
            return;
        }
        appState.rearming = false;
        appState.decoder = next.value().process;
        decoder = std::make_shared<DecoderProcess>(std::move(next.value()));
    }
}

void followBridge(RunPlan plan, std::shared_ptr<platform::ChildProcess> bridge) {
    const std::uint64_t g = plan.g;
    int attempt = 0;
    std::uint64_t seqAtDrop = 0;
    for (;;) {
        Status ended = bridge->wait();
        if (!ended) appendLog(g, std::string(texts::bridgeEndedPrefix) + ended.error().text);
        MutexLock lock(mu);
        // Only a run that goes on, and takes its source up again, gets its bridge back.
        if (plan.reconnect != Reconnect::Automatic || appState.generation != g || !runActiveLocked()) return;
        appState.bridge.reset();
        if (appState.seq > seqAtDrop) attempt = 0;
        seqAtDrop = appState.seq;
        for (;;) {
            if (!pauseWhileCurrent(lock, g, Clock::now() + growingPause(attempt++)) || !runActiveLocked())
                return;
            auto next = startBridgeLocked(plan);
            if (next) {
                appState.bridge = next.value();
                bridge = std::move(next.value());
                break;
            }
            appendLogLocked(std::string(texts::bridgeEndedPrefix) + next.error().text);
        }
    }
}

}  // namespace kelvra
