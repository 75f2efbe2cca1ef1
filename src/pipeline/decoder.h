#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"
#include "app/result.h"

namespace kelvra {

namespace modeName {
inline constexpr std::string_view rtmp = "rtmp";
inline constexpr std::string_view goggles = "g3";
inline constexpr std::string_view capture = "capture";
inline constexpr std::string_view network = "network";
inline constexpr std::string_view demo = "demo";
}  // namespace modeName

// Starts a decoder run for mode `m` (ending any previous run first). Takes `mu`.
Status start(std::string_view m, std::string_view source);

// Ends the current run, and any recording with it; moves `generation` on. Caller holds `mu`.
void stopLocked();

// The decoder's arguments for mode `m`, after the program path. The mode's own check fails
// with its message; `bridgeFound` tells whether the goggles bridge is available.
Result<std::vector<std::string>> decoderArguments(std::string_view m, std::string_view source,
                                                  bool bridgeFound);

// The bridge's arguments.
std::vector<std::string> bridgeArguments();

// FFmpeg's listing of the capture devices, as the "devices" action runs it.
std::vector<std::string> deviceListArguments();

}  // namespace kelvra
