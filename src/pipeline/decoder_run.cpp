#include "pipeline/decoder_run.h"

#include <algorithm>

#include "app/log_sink.h"
#include "app/tools.h"
#include "base/task.h"
#include "pipeline/ingest.h"
#include "pipeline/live_picture.h"
#include "pipeline/picture_reader.h"
#include "pipeline/recorder.h"

namespace kelvra {

namespace {

using Clock = std::chrono::steady_clock;

// How often the run's task looks whether its source has gone silent.
constexpr auto silenceCheck = std::chrono::seconds(1);
// A decoder that ends sooner than this without a picture failed to take its source (a port
// someone else holds, an address nobody serves): the next try waits the growing pause. (A
// copied source's take is judged by whether its stream came instead.)
constexpr auto briefTry = std::chrono::seconds(1);
// How long an ingest may take to end after the decoder it fed has ended well.
constexpr auto ingestEndWait = std::chrono::seconds(2);

// The end of one decoder process, told by its reader task to the run's task.
struct DecoderEnd {
    bool ended GUARDED_BY(mu) = false;
    Status status GUARDED_BY(mu);
};

// Reads and publishes the pictures of one decoder process, then collects it.
Status readAndCollect(DecoderProcess& decoder, std::uint64_t g) EXCLUDES(mu) {
    readAndPublishPictures(decoder.out, g);
    Status decoded = decoder.process->wait();
    if (!decoder.ingest) return decoded;
    // A decoder fed from the ring ends once the ingest's output has ended and it has decoded the
    // rest; one that ends otherwise (a failure, a stall) takes the ingest with it, so that the
    // run takes its source up again. The ingest's end says how the source ended.
    const bool ingestEnded =
        decoder.ingest->endsWithin(decoded ? ingestEndWait : std::chrono::milliseconds(0));
    if (!ingestEnded) decoder.ingest->kill();
    Status ingested = decoder.ingest->wait();
    // What the ingest wrote last is read before the take is judged (did its first picture come?).
    if (decoder.take) (void)decoder.take->waitRead(ingestEndWait);
    // An ingest that ended by itself ended the take (the decoder only followed it), so its end
    // is the take's; otherwise the decoder's failure is.
    if (ingestEnded) return ingested;
    return decoded ? ingested : decoded;
}

// The run ends with its decoder: the state as the end of a run leaves it.
void endRunLocked(const Status& ended) REQUIRES(mu) {
    clearRunLocked();
    livePicture.clear(LivePicture::Forget::PictureOnly);
    appState.status = ended ? std::string(texts::status::sourceEnded)
                            : std::string(texts::status::decoderFailedPrefix) + ended.error().text;
}

// When a reconnecting run lets go of its source for silence, by the mode's rule: from the start
// of the decoder now running or from the last picture, whichever came later; nullopt while the
// source may be silent for as long as it likes.
std::optional<Clock::time_point> silenceDeadline(const RunPlan& plan, Clock::time_point instanceStart)
    REQUIRES(mu) {
    if (plan.reconnect != Reconnect::Automatic) return std::nullopt;
    const Clock::time_point lastPicture = livePicture.latest().arrivedAt.value_or(Clock::time_point::min());
    switch (plan.mode->silence) {
        case SilenceRule::None:
            return std::nullopt;
        case SilenceRule::AfterPicture:
            if (lastPicture <= instanceStart) return std::nullopt;
            return lastPicture + plan.mode->silenceLimit;
        case SilenceRule::SinceStart:
            return std::max(instanceStart, lastPicture) + plan.mode->silenceLimit;
    }
    return std::nullopt;
}

// Waits until `deadline`, or until the run is no longer the current one: false then.
bool pauseWhileCurrent(MutexLock& lock, std::uint64_t g, Clock::time_point deadline) REQUIRES(mu) {
    while (appState.generation == g && Clock::now() < deadline) lock.waitUntil(runChanged, deadline);
    return appState.generation == g;
}

// The run's next decoder (and ingest) in the state and in `decoder`; false when it could not
// start, and the run has ended with that.
bool startNextLocked(const RunPlan& plan, std::shared_ptr<DecoderProcess>& decoder) REQUIRES(mu) {
    auto next = startDecoderLocked(plan);
    if (!next) {
        endRunLocked(next.error());
        return false;
    }
    appState.rearming = false;
    appState.decoder = next.value().process;
    appState.ingest = next.value().ingest;
    decoder = std::make_shared<DecoderProcess>(std::move(next.value()));
    return true;
}

}  // namespace

std::vector<std::string> bridgeArguments() {
    return {"server", "--host", "127.0.0.1", "--port", "5600"};
}

void clearRunLocked() {
    stopRecordLocked();
    appState.rearming = false;
    if (appState.ingest) appState.ingest->kill();
    if (appState.decoder) appState.decoder->kill();
    if (appState.bridge) appState.bridge->kill();
    appState.ingest.reset();
    appState.decoder.reset();
    appState.bridge.reset();
    // Readers still holding the ring (a replay being written) keep it until they are done.
    appState.ring.reset();
}

Result<DecoderProcess> startDecoderLocked(const RunPlan& plan) {
    // The tasks between the ingest and the decoder start first (handoff.h's rule).
    std::shared_ptr<IngestTake> take;
    if (plan.ring) {
        auto started = IngestTake::start(plan.ring, plan.g);
        if (!started) return Error{std::string(texts::noTaskPrefix) + started.error().text};
        take = std::move(started.value());
    }
    platform::ProcessSpec spec;
    spec.program = plan.ffmpeg;
    spec.arguments = plan.arguments;
    if (take) spec.input = platform::InputStream::Pipe;
    spec.output = platform::OutputStream::Pipe;
    spec.error = platform::ErrorStream::Writer;
    spec.errorWriter = LogWriter(plan.g, plan.secrets, plan.repeats);
    spec.lifetime = platform::Lifetime::TiedToProgram;  // it would hold its port or device for nobody
    hide(spec);
    auto started = platform::startProcess(std::move(spec));
    if (!started) return started.error();
    DecoderProcess decoder{std::move(started.value().output), started.value().process, nullptr, nullptr};
    if (!take) return decoder;

    take->giveDecoder(std::move(started.value().input), decoder.process);
    platform::ProcessSpec ingestSpec;
    ingestSpec.program = plan.ffmpeg;
    ingestSpec.arguments = plan.ingestArguments;
    ingestSpec.output = platform::OutputStream::Pipe;
    ingestSpec.error = platform::ErrorStream::Writer;
    ingestSpec.errorWriter = LogWriter(plan.g, plan.secrets, plan.repeats);
    ingestSpec.lifetime = platform::Lifetime::TiedToProgram;
    hide(ingestSpec);
    auto ingest = platform::startProcess(std::move(ingestSpec));
    if (!ingest) {
        take.reset();  // the ingest's output is never given: the decoder's input closes, and it ends
        decoder.process->kill();
        (void)decoder.process->wait();
        return ingest.error();
    }
    take->giveIngestOutput(std::move(ingest.value().output));
    decoder.ingest = ingest.value().process;
    decoder.take = std::move(take);
    return decoder;
}

Result<std::shared_ptr<platform::ChildProcess>> startBridgeLocked(const RunPlan& plan) {
    platform::ProcessSpec spec;
    spec.program = plan.bridge;
    spec.arguments = bridgeArguments();
    spec.output = platform::OutputStream::Writer;
    spec.outputWriter = LogWriter(plan.g, plan.secrets);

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
    int attempt =
        0;  // tries since the source last sent a picture (or, for a publisher, since a try went well)
    for (;;) {
        const Clock::time_point instanceStart = Clock::now();
        const std::uint64_t seqAtStart = livePicture.latest().seq;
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
                appendLogLocked(plan.mode->silenceText);
                decoder->kill();
                silenced = true;
            }
            lock.waitUntil(runChanged, Clock::now() + silenceCheck);
        }
        if (appState.generation != g) return;

        const std::optional<std::string> unreadable =
            decoder->take ? decoder->take->unreadable() : std::nullopt;
        if (unreadable) {
            // The copy came, but the program cannot read it: the rest of the run decodes its
            // source itself, at once, whatever the reconnect setting, so that the live picture
            // never depends on the copy. A recording of the copy ends well here; one from the
            // live picture goes on.
            appendLogLocked(std::string(texts::liveCopyUnreadablePrefix) + *unreadable +
                            std::string(texts::liveFromSourceSuffix));
            if (appState.recCopy) {
                stopRecordLocked();
                appendLogLocked(std::string(texts::recordingEndedPrefix) +
                                std::string(texts::recordingEnd::copyUnreadable));
            }
            plan.arguments = plan.directArguments;
            plan.ingestArguments.clear();
            plan.ingestFillingArguments.clear();
            plan.ring.reset();
            appState.ring.reset();
            if (!startNextLocked(plan, decoder)) return;
            continue;
        }
        if (!plan.ingestFillingArguments.empty() && decoder->take &&
            decoder->take->refusedPictureWithoutTime()) {
            // The source's first picture came without a presentation time: the rest of the run
            // copies it with the time filled in, at once.
            appendLogLocked(texts::liveCopyFillsTimes);
            plan.ingestArguments = std::move(plan.ingestFillingArguments);
            plan.ingestFillingArguments.clear();
            if (!startNextLocked(plan, decoder)) return;
            continue;
        }

        const LivePicture::Latest latest = livePicture.latest();
        const bool shown = latest.arrivedAt.has_value();
        if (plan.reconnect != Reconnect::Automatic || !plan.mode->live || !shown) {
            endRunLocked(silenced ? Status(Error{std::string(texts::status::networkSilentEnd)})
                                  : end->status);
            return;
        }

        // The source dropped: the run, its recording and the bridge go on; the picture is
        // gone and the state says so (stale after four seconds).
        appState.decoder.reset();
        appState.ingest.reset();
        livePicture.clear(LivePicture::Forget::PictureOnly);
        appState.status = texts::status::waiting;
        appState.rearming = true;
        // A try that showed pictures, or held its source a while, went well: a publisher is
        // listened for again at once, and what keeps failing will be said again. One that
        // failed at once waits, longer each time, so that a port someone else holds gives a
        // calm wait instead of a storm of starts.
        const bool showed = latest.seq > seqAtStart;
        // A take of a copied source went well when its stream came: how long it took to fail
        // says little there, as two processes start and end (seconds on a busy machine).
        const bool held = decoder->take ? decoder->take->streamBegan() || silenced
                                        : Clock::now() - instanceStart >= briefTry;
        const bool wentWell = showed || held;
        if (wentWell) plan.repeats->forget();
        if (showed || (wentWell && plan.mode->rearm == RearmPause::AtOnce)) attempt = 0;
        if (plan.repeats->firstTime(texts::sourceDropped)) appendLogLocked(texts::sourceDropped);
        const auto pause = wentWell && plan.mode->rearm == RearmPause::AtOnce ? std::chrono::seconds(0)
                                                                              : growingPause(attempt++);
        if (!pauseWhileCurrent(lock, g, Clock::now() + pause)) return;
        if (!startNextLocked(plan, decoder)) return;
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
        const std::uint64_t seq = livePicture.latest().seq;
        if (seq > seqAtDrop) attempt = 0;
        seqAtDrop = seq;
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
