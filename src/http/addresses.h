#pragma once

// The PC's usable IPv4 addresses, from which the control page builds the RTMP addresses that a
// pilot types into the drone app.

#include <string>
#include <vector>

namespace kelvra::http {

// The host's usable IPv4 addresses, in the order the OS lists its interface addresses.
std::vector<std::string> ips();

// Of `addresses` ("address/prefix" texts), the IPv4 ones (IPv4-mapped IPv6 included) that are
// neither loopback nor link-local, in dotted form and in the given order.
std::vector<std::string> usableAddresses(const std::vector<std::string>& addresses);

}  // namespace kelvra::http
