#pragma once

// What follows a decoder run once it has started: its pictures, the end of its decoder, and,
// for live sources, taking a dropped source up again (re-arming) within the same run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "base/result.h"
#include "platform/platform.h"

namespace kelvra {

// Whether a live run takes up its source again when the source drops.
enum class Reconnect { Off, Automatic };

// What a run needs to start its decoder (again).
struct RunPlan {
    std::uint64_t g = 0;  // the run's tag
    std::string mode;
    std::string ffmpeg;
    std::vector<std::string> arguments;
    std::string bridge;  // the goggles bridge's program, in mode "g3"
    Reconnect reconnect = Reconnect::Off;
};

// A started decoder process.
struct DecoderProcess {
    platform::PipeReader out;
    std::shared_ptr<platform::ChildProcess> process;
};

// Starts the decoder of `plan`: output on a pipe, messages into the run's log, no window.
Result<DecoderProcess> startDecoderLocked(const RunPlan& plan) REQUIRES(mu);
// Starts the goggles bridge of `plan`: output and error into the run's log, no window.
Result<std::shared_ptr<platform::ChildProcess>> startBridgeLocked(const RunPlan& plan) REQUIRES(mu);

// The run's task: cuts and publishes the pictures of `first` and of every decoder started
// after it, and ends the run when its decoder ends, or, for a live source that has shown a
// picture and a run that reconnects, starts the decoder again after a pause (none for "rtmp"
// and "g3", 1, 2, 4, 8, then every 10 s for "network" and "capture"). A reconnecting run also
// drops a source that stops sending: an RTMP publisher silent for 10 s, a network stream
// silent for 15 s. Ends when the run ends (a stop or a new start moves `generation` on).
void followRun(RunPlan plan, DecoderProcess first) EXCLUDES(mu);

// The goggles bridge's task: logs its end; a reconnecting run starts it again after a pause
// while the run lasts.
void followBridge(RunPlan plan, std::shared_ptr<platform::ChildProcess> bridge) EXCLUDES(mu);

// The pause before the `attempt`-th new start of something that went away (0 for the first):
// 1, 2, 4, 8, then every 10 s.
std::chrono::seconds growingPause(int attempt);
// The pause before the `attempt`-th start of a dropped source in `mode`: none for a publisher
// ("rtmp", "g3"), the growing pause for a device or a server.
std::chrono::seconds rearmDelay(std::string_view mode, int attempt);

}  // namespace kelvra
