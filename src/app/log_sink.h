#pragma once

// What the tool programs write reaches the run's log through a sink that keeps secrets out of
// it and puts a few of FFmpeg's failures into the program's own words.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/state.h"

namespace kelvra {

// `text` with the password of every "scheme://user:password@host" replaced by "***": a camera
// address typed with its password shows as "rtsp://admin:***@192.168.1.10/…". Text without
// such an address comes back unchanged.
std::string hideSecrets(std::string_view text);

// The sink that feeds a tool program's output into the log of run `g` (always accepting every
// byte, even when the run is stale and the text is dropped). Each stream gets a sink of its
// own; copies share its state. Text that may still be the start of an address with a password
// is held until the rest arrives, so that a secret split across two chunks is hidden as well;
// the empty chunk at the end of the stream lets go of what is held.
class LogWriter {
public:
    explicit LogWriter(std::uint64_t g);
    void operator()(std::string_view chunk) const EXCLUDES(mu);

private:
    struct Held {
        std::string pending;   // not yet written: may be the start of an address
        std::string recent;    // the end of what was written, to find messages split in two
        bool noVideo = false;  // FFmpeg said that the source has no video
    };
    std::uint64_t g_;
    std::shared_ptr<Held> held_;
};

}  // namespace kelvra
