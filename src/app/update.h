#pragma once

// The maker's update notice: one background check per program start.

#include <string>
#include <string_view>

#include "app/state.h"
#include "base/json_decode.h"

namespace kelvra {

// The update service. KELVRA_UPDATE_URL replaces the whole address (scheme, host, path and
// query), for a self-hosted service and for tests; http:// is accepted there. Set but empty,
// it turns the check off.
inline constexpr std::string_view defaultUpdateUrl =
    "https://kelvra.id/tavlo/api_mobile.php?action=kelvra/version";
inline constexpr std::string_view updateUrlVariable = "KELVRA_UPDATE_URL";

// The address the check asks; empty when the check is turned off.
std::string updateServiceUrl();

// True when a decoded reply announces a version other than ours: "ok" true, "version"
// non-empty and not byte for byte equal to appVersion. Versions are not ordered: "1.1",
// "1.2.0" and " 1.2" all count as another version.
bool announcesUpdate(const json::UpdateInfo& info);

// Asks the update service once and, when it announces another version, stores
// `updateAvailable`, `latestVersion`, `updateUrl` and `updateNotes` together under `mu`.
// Every failure is silent: nothing is logged and nothing else changes. Blocks for at most
// about eight seconds.
void checkAppUpdate() EXCLUDES(mu);

// Runs checkAppUpdate as a background task and returns at once; never fails (no task to be
// had means no check this run).
void startUpdateCheck();

}  // namespace kelvra
