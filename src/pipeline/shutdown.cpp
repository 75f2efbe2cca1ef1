#include "pipeline/shutdown.h"

#include "pipeline/decoder.h"
#include "pipeline/recorder_input.h"
#include "platform/platform.h"

namespace kelvra {

void beginShutdown() {
    MutexLock lock(mu);
    appState.shutting = true;
    stopLocked();
}

void finishShutdown(std::chrono::milliseconds limit) {
    RecorderInput::awaitAllFinished(std::chrono::steady_clock::now() + limit);
    platform::exitProcess(0);
}

}  // namespace kelvra
