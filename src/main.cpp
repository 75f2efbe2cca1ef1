// Start-up: base folder, update check, listener, route table, address line, browser window,
// then serving until the listener fails. The only file that sees every layer.

#include <string>

#include "app/state.h"
#include "app/texts.h"
#include "app/update.h"
#include "base/local_time.h"
#include "base/paths.h"
#include "http/handlers.h"
#include "base/task.h"
#include "http/server.h"
#include "pipeline/recorder.h"
#include "pipeline/shutdown.h"
#include "platform/platform.h"

namespace {

using namespace kelvra;

constexpr std::uint16_t preferredPort = 19360;

// "2025/03/07 09:41:05 " + text + "\n"
std::string logLine(const std::string& text) {
    return lineStamp(platform::localNow()) + " " + text + "\n";
}

}  // namespace

int main() {
    platform::initialize();

    auto executable = platform::executablePath();
    appState.root = paths::folderOf(executable ? executable.value() : std::string(), platform::pathSeparator);
    if (auto root = platform::environment("DJI_ROOT"); root && !root->empty()) appState.root = *root;

    removeLeftoverCopies(appState.root);
    startUpdateCheck();

    // A polite end from outside does what "exit" does; a second one ends at once, as a user who
    // presses Ctrl+C twice expects.
    const Status watching = platform::watchEndSignals([](int signal) {
        static bool ending = false;  // only ever touched by the signal task
        if (ending) platform::exitProcess(128 + signal);
        ending = true;
        if (!startTask("polite end", [] {
                beginShutdown();
                finishShutdown(recordingsFinishLimit);
            }))
            platform::exitProcess(128 + signal);
    });
    if (!watching)
        platform::writeStandardError(logLine(std::string(texts::noEndSignals) + watching.error().text));

    auto listener = http::listen("127.0.0.1", preferredPort);
    if (!listener) listener = http::listen("127.0.0.1", 0);
    if (!listener) {
        platform::writeStandardError(logLine(listener.error().text));
        platform::exitProcess(2);
    }

    const std::string serverURL = "http://" + listener.value().address();

    http::Router router;
    router.add("/", http::handleIndex);
    router.add("/monitor", http::handleMonitor);
    router.add("/obs", http::handleObs);
    router.add("/icon.png", http::handleIcon);
    router.add("/state",
               [serverURL](const http::Request& request) { return http::handleState(request, serverURL); });
    router.add("/frame", http::handleFrame);
    router.add("/snapshot", http::handleSnapshot);
    router.addStream("/stream", http::handleStream);
    router.add("/action",
               [serverURL](const http::Request& request) { return http::handleAction(request, serverURL); });

    platform::writeStandardError(logLine(serverURL));

    if (auto noBrowser = platform::environment("DJI_NO_BROWSER"); !noBrowser || noBrowser->empty())
        platform::openUI(serverURL);

    Error failure = listener.value().serve(router);
    platform::writeStandardError(logLine(failure.text));
    platform::exitProcess(1);
}
