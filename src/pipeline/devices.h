#pragma once

// FFmpeg's listing of the capture devices, for the device button of the control page.

#include <chrono>
#include <string>
#include <vector>

namespace kelvra {

// A listing that has not ended by then is ended, and what it printed so far is its answer.
inline constexpr std::chrono::seconds deviceListLimit{15};

// FFmpeg's arguments for the listing: DirectShow on Windows, V4L2 elsewhere.
std::vector<std::string> deviceListArguments();

// Runs the listing with the FFmpeg at `ffmpeg` and returns its output and error text in the
// order written, whatever its exit status; empty when it cannot be started. One listing runs
// at a time: a request that comes while one runs waits for it and gets its text.
std::string listDevices(const std::string& ffmpeg);

}  // namespace kelvra
