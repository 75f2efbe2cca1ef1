#include "http/addresses.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace kelvra::http {

namespace {

// One decimal number of 0 to `max`, with no sign and no leading zero.
std::optional<unsigned> parseDecimal(std::string_view text, unsigned max) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
    std::array<std::uint8_t, 4> bytes{};
    for (int part = 0; part < 4; ++part) {
        std::size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        auto value = parseDecimal(text.substr(0, dot), 255);
        if (!value) return std::nullopt;
        bytes[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(*value);
        text.remove_prefix(std::min(dot + 1, text.size()));
    }
    return bytes;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    std::optional<std::size_t> gap;  // where "::" stands, in bytes
    if (text.substr(0, 2) == "::") {
        gap = 0;
        text.remove_prefix(2);
    }
    while (!text.empty()) {
        std::size_t colon = text.find(':');
        std::string_view group = text.substr(0, colon);
        if (group.find('.') != std::string_view::npos && colon == std::string_view::npos) {
            auto v4 = parseIPv4(group);
            if (!v4 || filled + 4 > 16) return std::nullopt;
            for (std::uint8_t b : *v4) bytes[filled++] = b;
            text = {};
            break;
        }
        if (group.empty() || group.size() > 4 || filled + 2 > 16) return std::nullopt;
        unsigned value = 0;
        auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
        if (error != std::errc() || end != group.data() + group.size()) return std::nullopt;
        bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
        bytes[filled++] = static_cast<std::uint8_t>(value & 0xFF);
        if (colon == std::string_view::npos) {
            text = {};
            break;
        }
        text.remove_prefix(colon + 1);
        if (text.substr(0, 1) == ":") {
            if (gap) return std::nullopt;
            gap = filled;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return std::nullopt;
        }
    }
    if (gap) {
        if (filled == 16) return std::nullopt;
        std::size_t tail = filled - *gap;
        std::array<std::uint8_t, 16> expanded{};
        for (std::size_t i = 0; i < *gap; ++i) expanded[i] = bytes[i];
        for (std::size_t i = 0; i < tail; ++i) expanded[16 - tail + i] = bytes[*gap + i];
        return expanded;
    }
    if (filled != 16) return std::nullopt;
    return bytes;
}

// The IPv4 address of an "address/prefix" text, when it has one.
std::optional<std::array<std::uint8_t, 4>> ipv4Of(std::string_view cidr) {
    std::size_t slash = cidr.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view address = cidr.substr(0, slash);
    std::string_view prefix = cidr.substr(slash + 1);
    if (auto v4 = parseIPv4(address)) {
        if (!parseDecimal(prefix, 32)) return std::nullopt;
        return v4;
    }
    auto v6 = parseIPv6(address);
    if (!v6 || !parseDecimal(prefix, 128)) return std::nullopt;
    for (std::size_t i = 0; i < 10; ++i)
        if ((*v6)[i] != 0) return std::nullopt;
    if ((*v6)[10] != 0xFF || (*v6)[11] != 0xFF) return std::nullopt;
    return std::array<std::uint8_t, 4>{(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]};
}

}  // namespace

std::vector<std::string> usableAddresses(const std::vector<std::string>& addresses) {
    std::vector<std::string> usable;
    for (const std::string& cidr : addresses) {
        auto v4 = ipv4Of(cidr);
        if (!v4) continue;
        if ((*v4)[0] == 127) continue;                     // loopback
        if ((*v4)[0] == 169 && (*v4)[1] == 254) continue;  // link-local
        char dotted[16];
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
        usable.emplace_back(dotted);
    }
    return usable;
}

std::vector<std::string> ips() {
    return usableAddresses(platform::interfaceAddresses());
}

}  // namespace kelvra::http
