// Start-up: base folder, update check, listener, route table, address line, browser window,
// then serving until the listener fails.

#include <cstdio>
#include <string>
#include <thread>

#include "app/platform.h"
#include "app/state.h"
#include "app/update.h"
#include "http/handlers.h"
#include "http/server.h"

namespace {

using namespace kelvra;

constexpr std::uint16_t preferredPort = 19360;

// "2025/03/07 09:41:05 " + text + "\n"
std::string logLine(const std::string& text) {
    platform::LocalTime now = platform::localNow();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", now.year, now.month,
                  now.day, now.hour, now.minute, now.second);
    return stamp + text + "\n";
}

// The folder of `path`: everything before its last separator, "." when there is none.
std::string folderOf(const std::string& path) {
    std::size_t end = path.find_last_of(platform::pathSeparator == '\\' ? "\\/" : "/");
    if (end == std::string::npos) return ".";
    if (end == 0) return path.substr(0, 1);
    return path.substr(0, end);
}

}  // namespace

int main() {
    platform::initialize();

    auto executable = platform::executablePath();
    appState.root = folderOf(executable ? executable.value() : std::string());
    if (auto root = platform::environment("DJI_ROOT"); root && !root->empty()) appState.root = *root;

    startUpdateCheck();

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
    router.add("/state", [serverURL](http::Exchange& exchange) { http::handleState(exchange, serverURL); });
    router.add("/frame", http::handleFrame);
    router.add("/snapshot", http::handleSnapshot);
    router.add("/stream", http::handleStream);
    router.add("/action", [serverURL](http::Exchange& exchange) { http::handleAction(exchange, serverURL); });

    platform::writeStandardError(logLine(serverURL));

    if (auto noBrowser = platform::environment("DJI_NO_BROWSER"); !noBrowser || noBrowser->empty())
        platform::openUI(serverURL);

    Error failure = listener.value().serve(router);
    platform::writeStandardError(logLine(failure.text));
    platform::exitProcess(1);
}
