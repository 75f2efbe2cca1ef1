#pragma once

// The handlers of the route table. Each takes the request and returns its reply, except the
// stream, which writes its parts until the client leaves.

#include <string>

#include "app/state.h"
#include "http/message.h"

namespace kelvra::http {

// Pages and icon: constant content, no lock.
Reply handleIndex(const Request& request);
Reply handleIcon(const Request& request);
Reply handleMonitor(const Request& request);
Reply handleObs(const Request& request);

// The state record; `serverURL` gives the OBS page address.
Reply handleState(const Request& request, const std::string& serverURL) EXCLUDES(mu);

// The live picture; they never take `mu`.
Reply handleFrame(const Request& request);
Reply handleSnapshot(const Request& request);
void handleStream(const Request& request, StreamWriter& writer);

// The control endpoint; only requests whose Origin is `serverURL` get through.
Reply handleAction(const Request& request, const std::string& serverURL) EXCLUDES(mu);

}  // namespace kelvra::http
