#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kelvra {

inline constexpr std::string_view ffmpegTool = "ffmpeg";
inline constexpr std::string_view bridgeTool = "dji-goggles-bridge-windows";

// The path of the tool program `name`: root/tools/<file>, then root/<file>, then an absolute
// folder of PATH, where <file> is the name plus the platform's executable suffix. Empty when
// it is nowhere. Nothing is cached, so a tool copied in while the program runs is found next
// time. Reads appState.root without `mu`.
std::string tool(std::string_view name);

// Starts a tool process without a window of its own.
void hide(platform::ProcessSpec& spec);

}  // namespace kelvra
