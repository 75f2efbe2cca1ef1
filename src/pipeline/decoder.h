#pragma once

// A decoder run: FFmpeg turning the chosen source into JPEG pictures (and, for the goggles, the
// bridge program beside it).

#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "pipeline/decoder_run.h"
#include "base/result.h"

namespace kelvra {

namespace modeName {
inline constexpr std::string_view rtmp = "rtmp";
inline constexpr std::string_view goggles = "g3";
inline constexpr std::string_view capture = "capture";
inline constexpr std::string_view network = "network";
inline constexpr std::string_view demo = "demo";
}  // namespace modeName

// Starts a decoder run for mode `m` (ending any previous run first).
//
// `mu` is held across the decoder's start: two "start" at the same moment must not both stop
// the old run and both launch a decoder (two FFmpeg on one port, one of them orphaned).
Status start(std::string_view m, std::string_view source, Reconnect reconnect) EXCLUDES(mu);

// Ends the current run, and any recording with it; moves `generation` on.
void stopLocked() REQUIRES(mu);

// The decoder's arguments for mode `m`, after the program path. The mode's own check fails
// with its message; `bridgeFound` tells whether the goggles bridge is available.
Result<std::vector<std::string>> decoderArguments(std::string_view m, std::string_view source,
                                                  bool bridgeFound);

// The bridge's arguments.
std::vector<std::string> bridgeArguments();

}  // namespace kelvra
