#pragma once

// FFmpeg's listing of the capture devices, for the device button of the control page.

#include <string>
#include <vector>

namespace kelvra {

// FFmpeg's arguments for the listing: DirectShow on Windows, V4L2 elsewhere.
std::vector<std::string> deviceListArguments();

// Runs the listing with the FFmpeg at `ffmpeg` and returns its output and error text in the
// order written, whatever its exit status; empty when it cannot be started. No time limit:
// the listing ends by itself.
std::string listDevices(const std::string& ffmpeg);

}  // namespace kelvra
