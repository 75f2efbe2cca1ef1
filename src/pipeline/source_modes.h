#pragma once

// The source modes, one row each: what FFmpeg is told to open, how the pictures are timed, and
// what the run does when the source drops or goes silent. Everything that differs by mode is
// here; the code reads the row.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvra {

namespace modeName {
inline constexpr std::string_view rtmp = "rtmp";
inline constexpr std::string_view goggles = "g3";
inline constexpr std::string_view capture = "capture";
inline constexpr std::string_view network = "network";
inline constexpr std::string_view demo = "demo";
}  // namespace modeName

// How the pictures of a source are timed on their way to 25 a second.
enum class SourceClock {
    // A pushed or bridged stream arrives in real time: each packet is stamped with the moment it
    // arrived, whatever the sender's own timestamps do.
    Arrival,
    // A capture device or FFmpeg's test pattern: its own steady clock.
    Device,
    // A pulled stream may come in bursts (HLS segments, a recorded file): its own timestamps are
    // the measure of time, a jump in them counting as at most a fraction of a second.
    Own,
};

// Who decides that the source is there.
enum class SourceOrigin {
    Publisher,  // it connects to us (the drone app, the goggles bridge)
    Server,     // we ask it (a network camera, a streaming server)
    Device,     // a capture device we open
    Pattern,    // FFmpeg makes it
};

// When a reconnecting run gives up on a source that stays connected but sends nothing.
enum class SilenceRule {
    None,          // it may be silent for as long as it likes
    AfterPicture,  // once it has sent a picture, silence for the limit drops it
    SinceStart,    // silence for the limit drops it, whether or not it ever sent a picture
};

// How soon a dropped source is asked for again.
enum class RearmPause {
    AtOnce,   // a publisher decides itself when it comes back: be ready for it at once
    Growing,  // a device or a server is asked again less often the longer it stays away
};

struct SourceMode {
    std::string_view name;
    SourceOrigin origin;
    SourceClock clock;
    // A source that drops is taken up again within the same run (when the run reconnects).
    bool live;
    RearmPause rearm;
    // A compressed stream that can be taken in by stream copy (no decoding) and recorded as it
    // came; a device and the pattern are raw pictures.
    bool copyable;
    // Mode "g3": the goggles bridge program runs beside the decoder and feeds it.
    bool needsBridge;
    SilenceRule silence;
    std::chrono::seconds silenceLimit;
    // The log line when a silent source is let go.
    std::string_view silenceText;
    // FFmpeg's input options and the input itself ("-i" and what to open), for `source` as the
    // user typed it; a source the mode cannot take is refused with its message.
    Result<std::vector<std::string>> (*input)(std::string_view source);
};

// Every mode, in the order the control page lists them.
std::span<const SourceMode> sourceModes();

// The row of mode `name` (compared exactly, letter case counts), or null.
const SourceMode* findMode(std::string_view name);

// The pause before the `attempt`-th new start of something that went away (0 for the first):
// 1, 2, 4, 8, then every 10 s.
std::chrono::seconds growingPause(int attempt);

}  // namespace kelvra
