#pragma once

// The decoder's output, cut into pictures and published as the live frame.

#include <cstdint>

#include "app/state.h"
#include "base/frame.h"
#include "platform/platform.h"

namespace kelvra {

// Reads the decoder's output until it ends or fails, publishing each picture of run `g`
// while that run is current (and feeding it to a running recording).
void readJPEG(platform::PipeReader& r, std::uint64_t g) EXCLUDES(mu);

// Publishes one picture of run `g`.
void publishFrame(FramePtr picture, std::uint64_t g) EXCLUDES(mu);

}  // namespace kelvra
