#include "app/update.h"

#include <chrono>

#include "app/version.h"
#include "base/task.h"
#include "platform/platform.h"

namespace kelvra {

namespace {

// The whole exchange, from name lookup to the last body byte, redirects included.
constexpr platform::FetchLimits updateFetchLimits{
    .total = std::chrono::seconds(8),
    .maxRedirects = 10,
    // The reply is a few hundred bytes; only its first JSON value is read.
    .maxBody = 1 << 20,
};

}  // namespace

std::string updateServiceUrl() {
    if (auto configured = platform::environment(std::string(updateUrlVariable))) {
        return *configured;
    }
    return std::string(defaultUpdateUrl);
}

bool announcesUpdate(const json::UpdateInfo& info) {
    return info.ok && !info.version.empty() && info.version != appVersion;
}

void checkAppUpdate() {
    const std::string url = updateServiceUrl();
    if (url.empty()) return;
    // The status code is not looked at: a reply that decodes is a reply, whatever it says.
    Result<std::string> body = platform::fetch(url, updateFetchLimits);
    if (!body) return;
    std::optional<json::UpdateInfo> info = json::decodeUpdateInfo(body.value());
    if (!info || !announcesUpdate(*info)) return;

    MutexLock lock(mu);
    appState.updateAvailable = true;
    appState.latestVersion = std::move(info->version);
    appState.updateUrl = std::move(info->downloadUrl);
    appState.updateNotes = std::move(info->changelog);
}

void startUpdateCheck() {
    // Nobody waits for this task. It ends when checkAppUpdate returns, which the fetch's
    // eight-second limit bounds; the process may also end under it, which is harmless, since
    // the task owns nothing but its HTTP exchange. It touches the environment, the network, and
    // the four update fields of appState under `mu`, once.
    (void)startTask("update check", [] {
        try {
            checkAppUpdate();
        } catch (...) {
            // Out of memory mid-check: the notice is optional, the program is not.
        }
    });
}

}  // namespace kelvra
