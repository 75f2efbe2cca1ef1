#pragma once

// Ending the program politely, as "exit" does: nothing that a recording was given is lost.

#include <chrono>

#include "app/state.h"

namespace kelvra {

// How long the end waits for recordings to be finished before it ends anyway: a recorder that
// has fallen behind by its whole backlog (twenty seconds of pictures) still writes it and makes
// the file ordinary within this on a 2-core laptop.
inline constexpr std::chrono::seconds recordingsFinishLimit{30};

// Stops the run, and any recording with it, and refuses every later start.
void beginShutdown() EXCLUDES(mu);

// Ends the process with status 0 once every recording has written what it was given to its
// recorder and the recorder has finished its file, or once `limit` has passed, whichever comes
// first; a recording that was not finished by then is named on standard error (it stays in its
// fragmented form, which plays). No destructor runs under tasks that are still at work.

[[noreturn]] void finishShutdown(std::chrono::milliseconds limit);

}  // namespace kelvra
