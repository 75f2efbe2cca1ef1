#pragma once

// The decoder's output, read and cut into pictures, each published as the live picture and
// handed to a running recording.

#include <cstdint>

#include "app/state.h"
#include "base/frame.h"
#include "platform/platform.h"

namespace kelvra {

// Reads the decoder's output until it ends or fails, publishing each picture of run `g` while
// that run is current (and handing it to a running recording).
void readAndPublishPictures(platform::PipeReader& output, std::uint64_t g) EXCLUDES(mu);

// Publishes one picture of run `g`: the newest live picture, and the next picture of a running
// recording. Takes `mu` only for the first picture after the picture was cleared (the status
// changes then) and when a recording's input refuses the picture.
void publishPicture(FramePtr picture, std::uint64_t g) EXCLUDES(mu);

}  // namespace kelvra
