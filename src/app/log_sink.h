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

// The lines that a run's tools have printed during a streak of failed tries of its source (a
// port someone else holds, an address nobody serves): a line already logged in the streak (the
// memory addresses FFmpeg prints aside) is not logged again, so that the log says once what
// keeps failing instead of scrolling away. A try that goes well ends the streak.
class RepeatedLines {
public:
    // True the first time `line` comes in the current streak.
    bool firstTime(std::string_view line) EXCLUDES(lock_);
    void forget() EXCLUDES(lock_);

private:
    Mutex lock_;
    std::vector<std::string> seen_ GUARDED_BY(lock_);
};

// The sink that feeds a tool program's output into the log of run `g` (always accepting every
// byte, even when the run is stale and the text is dropped). Each stream gets a sink of its
// own; copies share its state. Text that may still hold the start of a password is held until
// its line ends, so that a secret split across two chunks is hidden as well; the empty chunk
// at the end of the stream lets go of what is held.
class LogWriter {
public:
    // With `repeats`, the output goes to the log line by line, and a line already logged in the
    // current streak of failed tries is left out.
    explicit LogWriter(std::uint64_t g, std::vector<std::string> secrets = {},
                       std::shared_ptr<RepeatedLines> repeats = nullptr);
    void operator()(std::string_view chunk) const EXCLUDES(mu);

private:
    struct Held {
        std::vector<std::string> secrets;
        std::shared_ptr<RepeatedLines> repeats;
        std::string pending;   // not yet written: may hold the start of a password
        std::string line;      // with `repeats`: the start of a line not yet ended
        std::string recent;    // the end of what was written, to find messages split in two
        bool noVideo = false;  // FFmpeg said that the source has no video
    };
    std::uint64_t g_;
    std::shared_ptr<Held> held_;
};

}  // namespace kelvra
