#pragma once

#include <string>
#include <vector>

#include "http/server.h"

namespace kelvra::http {

// Pages and icon: constant content, no lock.
void handleIndex(Exchange& exchange);
void handleIcon(Exchange& exchange);
void handleMonitor(Exchange& exchange);
void handleObs(Exchange& exchange);

// The state record; `serverURL` gives the OBS page address.
void handleState(Exchange& exchange, const std::string& serverURL);

// The live picture.
void handleFrame(Exchange& exchange);
void handleSnapshot(Exchange& exchange);
void handleStream(Exchange& exchange);

// The control endpoint; only requests whose Origin is `serverURL` get through.
void handleAction(Exchange& exchange, const std::string& serverURL);

}  // namespace kelvra::http

namespace kelvra::http {

// The host's usable IPv4 addresses, in the order the OS lists its interface addresses.
std::vector<std::string> ips();

// Of `addresses` ("address/prefix" texts), the IPv4 ones (IPv4-mapped IPv6 included) that are
// neither loopback nor link-local, in dotted form and in the given order.
std::vector<std::string> usableAddresses(const std::vector<std::string>& addresses);

}  // namespace kelvra::http
