#include "pipeline/shutdown.h"

#include "app/texts.h"
#include "base/local_time.h"
#include "pipeline/decoder.h"
#include "pipeline/unfinished_recordings.h"
#include "platform/platform.h"

namespace kelvra {

void beginShutdown() {
    MutexLock lock(mu);
    appState.shutting = true;
    stopLocked();
}

void finishShutdown(std::chrono::milliseconds limit) {
    // The state's log goes with the program: a recording it could not wait for is named where
    // the user who ended it looks, on standard error.
    for (const std::string& file : unfinished::awaitAll(std::chrono::steady_clock::now() + limit))
        platform::writeStandardError(lineStamp(platform::localNow()) + " " +
                                     std::string(texts::recordingLeftFragmented) + file + "\n");
    platform::exitProcess(0);
}

}  // namespace kelvra
