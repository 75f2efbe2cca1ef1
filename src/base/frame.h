#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kelvra {

// One complete JPEG picture, FF D8 through FF D9. Never changed once published, so readers may
// keep a reference and send it after releasing the lock that guarded its publication.
using Frame = std::vector<std::uint8_t>;
using FramePtr = std::shared_ptr<const Frame>;

}  // namespace kelvra
