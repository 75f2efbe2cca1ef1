#pragma once

// What follows a decoder run once it has started: its pictures, the end of its decoder, and,
// for live sources, taking a dropped source up again (re-arming) within the same run.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/log_sink.h"
#include "app/state.h"

#include "base/result.h"
#include "pipeline/source_modes.h"
#include "pipeline/stream_ring.h"
#include "platform/platform.h"

namespace kelvra {

class IngestTake;

// Whether a live run takes up its source again when the source drops.
enum class Reconnect { Off, Automatic };

// What a run needs to start its decoder (again).
struct RunPlan {
    std::uint64_t g = 0;  // the run's tag
    const SourceMode* mode = nullptr;
    std::string ffmpeg;
    std::vector<std::string> arguments;
    // For a source taken in by stream copy: the ingest's arguments, and the run's ring that the
    // ingest fills and the decoder is fed from (ingest.h). Empty and null otherwise.
    std::vector<std::string> ingestArguments;
    // The ingest's arguments that fill in a missing presentation time, for a source whose first
    // picture may lack one; empty otherwise, and once the run has taken them up.
    std::vector<std::string> ingestFillingArguments;
    std::shared_ptr<StreamRing> ring;
    // The decoder's arguments when it takes the source itself: where the run goes on when the
    // copy turns out unreadable, so that the live picture never depends on it.
    std::vector<std::string> directArguments;
    std::string bridge;                // the goggles bridge's program, for a mode that needs it
    std::vector<std::string> secrets;  // passwords the user typed, kept out of the log
    // What the run's decoders printed during the current streak of failed tries, said once.
    std::shared_ptr<RepeatedLines> repeats = std::make_shared<RepeatedLines>();

    Reconnect reconnect = Reconnect::Off;
};

// A started decoder process, and the ingest that feeds it, if any.
struct DecoderProcess {
    platform::PipeReader out;
    std::shared_ptr<platform::ChildProcess> process;
    std::shared_ptr<platform::ChildProcess> ingest;
    std::shared_ptr<IngestTake> take;  // between the two

    void kill() const {
        if (ingest) ingest->kill();
        process->kill();
    }
};

// Starts the decoder of `plan`: output on a pipe, messages into the run's log, no window. For a
// source taken in by stream copy, the ingest too, and the tasks between them.
Result<DecoderProcess> startDecoderLocked(const RunPlan& plan) REQUIRES(mu);
// Starts the goggles bridge of `plan`: output and error into the run's log, no window.
Result<std::shared_ptr<platform::ChildProcess>> startBridgeLocked(const RunPlan& plan) REQUIRES(mu);

// The bridge's arguments.
std::vector<std::string> bridgeArguments();

// Ends what the current run holds: its recording, its decoder and its bridge (both killed, and
// collected by their own tasks), and the wait to take up a dropped source. The picture, the
// status and `generation` are the caller's.
void clearRunLocked() REQUIRES(mu);

// The run's task: reads and publishes the pictures of `first` and of every decoder started
// after it, and ends the run when its decoder ends, or, for a live source that has shown a
// picture and a run that reconnects, starts the decoder again after the mode's pause. A
// reconnecting run also drops a source that goes silent, as its mode says. Ends when the run
// ends (a stop or a new start moves `generation` on).
void followRun(RunPlan plan, DecoderProcess first) EXCLUDES(mu);

// The goggles bridge's task: logs its end; a reconnecting run starts it again after a pause
// while the run lasts.
void followBridge(RunPlan plan, std::shared_ptr<platform::ChildProcess> bridge) EXCLUDES(mu);

}  // namespace kelvra
