#include <gtest/gtest.h>

#include "http/addresses.h"

namespace kelvra::http {
namespace {

TEST(UsableAddresses, KeepsRoutableIPv4InOrder) {
    const std::vector<std::string> input = {
        "127.0.0.1/8",               // loopback
        "192.168.1.20/24",           // kept
        "::1/128",                   // IPv6 loopback
        "fe80::1c2b:3ff:fe4a:1/64",  // IPv6
        "169.254.10.3/16",           // link-local
        "10.0.0.5/8",                // kept
        "::ffff:172.16.0.9/96",      // IPv4-mapped: kept, dotted
        "::ffff:127.0.0.2/96",       // mapped loopback
        "2001:db8::5/64",            // IPv6
        "not-an-address/24",
        "192.168.1.300/24",             // bad byte
        "192.168.01.2/24",              // leading zero
        "192.168.1.21",                 // no prefix
        "192.168.1.22/33",              // bad prefix
        "127.255.255.254/8",            // loopback
        "0:0:0:0:0:ffff:c0a8:0101/96",  // mapped, written in hex
    };
    const std::vector<std::string> expected = {"192.168.1.20", "10.0.0.5", "172.16.0.9", "192.168.1.1"};
    EXPECT_EQ(usableAddresses(input), expected);
    EXPECT_TRUE(usableAddresses({"127.0.0.1/8", "::1/128", "169.254.1.1/16"}).empty());
}

}  // namespace
}  // namespace kelvra::http
