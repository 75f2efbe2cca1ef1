#pragma once

// A finished recording made an ordinary MP4. The recorder writes fragmented MP4 (it plays
// whatever ends the recorder); once it has ended well, FFmpeg copies the recording into an
// ordinary MP4 beside it, which takes the recording's place only when it is checked to hold
// the same pictures and is on the disk. A copy that falls short never costs the recording.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace kelvra {

// The arguments that copy the finished recording `fullPath` into an ordinary MP4 at `partPath`.
std::vector<std::string> finishingArguments(const std::string& fullPath, const std::string& partPath);

// Makes the finished (fragmented) recording at `fullPath` an ordinary MP4 under the same name,
// through a copy at `fullPath` + ".part": the copy must end well, hold as many pictures (and as
// much time) in every track by its index as the recording does by its own, and be flushed to
// the disk; then it takes the recording's place in one step.
//
// On any failure the recording stays as it was (fragmented, and playable), the copy is
// removed, and one line in the log of run `g` (the run that recorded, read when the recording
// began) says so and why; that line is written even when the run has ended meanwhile, as long
// as no later run has begun its own log.
//
// Blocks while FFmpeg copies: runs on a task of its own (the recording's writer task).
Status finishRecording(const std::string& ffmpeg, const std::string& fullPath, std::uint64_t g);

}  // namespace kelvra
