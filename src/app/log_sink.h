#pragma once

// What the tool programs write reaches the run's log through a sink that keeps secrets out of
// it and puts a few of FFmpeg's failures into the program's own words.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"

namespace kelvra {

// `text` with every password hidden: the password of each "scheme://user:password@host" shows
// as "***" ("rtsp://admin:***@192.168.1.10/…"), and so does every occurrence of each of
// `secrets` (the passwords the user typed, in case a tool prints one elsewhere). A password may
// hold anything but a line break, "/", "?", "#", a space and "@" included: it runs to the last
// "@" on its line that comes before a host name and before another address begins. Text without
// an address or a secret comes back unchanged.
std::string hideSecrets(std::string_view text, const std::vector<std::string>& secrets = {});

// The passwords in the address `source` as the user typed it (raw and percent-decoded), for
// hideSecrets; empty when it has none. Very short ones are left out: hiding every "a" in a log
// would hide the log, not the password.
std::vector<std::string> passwordsIn(std::string_view source);

// The sink that feeds a tool program's output into the log of run `g` (always accepting every
// byte, even when the run is stale and the text is dropped). Each stream gets a sink of its
// own; copies share its state. Text that may still hold the start of a password is held until
// its line ends, so that a secret split across two chunks is hidden as well; the empty chunk
// at the end of the stream lets go of what is held.
class LogWriter {
public:
    explicit LogWriter(std::uint64_t g, std::vector<std::string> secrets = {});
    void operator()(std::string_view chunk) const EXCLUDES(mu);

private:
    struct Held {
        std::vector<std::string> secrets;
        std::string pending;   // not yet written: may hold the start of a password
        std::string recent;    // the end of what was written, to find messages split in two
        bool noVideo = false;  // FFmpeg said that the source has no video
    };
    std::uint64_t g_;
    std::shared_ptr<Held> held_;
};

}  // namespace kelvra
