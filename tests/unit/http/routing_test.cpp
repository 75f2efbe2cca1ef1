#include <gtest/gtest.h>

#include "http/routing.h"

#include <string>

namespace kelvra::http {
namespace {

TEST(CleanPath, MatchesTheRouterForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"},
        {"", "/"},
        {"/state", "/state"},
        {"//state", "/state"},
        {"/a/../obs", "/obs"},
        {"/./obs", "/obs"},
        {"/monitor/", "/monitor/"},
        {"/monitor//", "/monitor/"},
        {"/..", "/"},
        {"/../../state", "/state"},
        {"/a/b/..", "/a"},
        {"/a/.", "/a"},
        {"/a/./b/../c/", "/a/c/"},
        {"/...", "/..."},
    };
    for (auto [input, expected] : cases) {
        EXPECT_EQ(cleanPath(input), expected) << input;
        EXPECT_EQ(cleanPath(cleanPath(input)), cleanPath(input)) << "idempotent for " << input;
    }
}

TEST(EscapePath, WritesBackOnlyUnreservedBytesAndSlashes) {
    const std::pair<std::string, std::string> cases[] = {
        {"/obs", "/obs"},
        {"/a-b.c_d~e/", "/a-b.c_d~e/"},
        {"/x\r\nSet-Cookie: a=1", "/x%0D%0ASet-Cookie%3A%20a%3D1"},
        {"/\\evil.example/", "/%5Cevil.example/"},
        {"/a%b", "/a%25b"},
        {std::string("/nul\0x", 6), "/nul%00x"},
        {"/\xC3\xBC?#", "/%C3%BC%3F%23"},
        {"/\x7F\xFF", "/%7F%FF"},
    };
    for (const auto& [path, escaped] : cases) {
        EXPECT_EQ(escapePath(path), escaped) << path;
        EXPECT_EQ(escapePath(path).find_first_of(std::string("\r\n\0\\ ", 5)), std::string::npos);
    }
}

TEST(HostRule, OnlyThisServersOwnNames) {
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {"127.0.0.1:19360", true},
        {"localhost:19360", true},
        {"LocalHost:19360", true},
        {std::nullopt, false},
        {"", false},
        {"127.0.0.1", false},
        {"localhost", false},
        {"127.0.0.1:19361", false},
        {"127.0.0.1:193600", false},
        {"127.0.0.1.evil.example:19360", false},
        {"evil.example:19360", false},
        {"[::1]:19360", false},
        {"127.0.0.2:19360", false},
        {" 127.0.0.1:19360", false},
        {"0x7f.0.0.1:19360", false},
        {"127.0.0.1:19360.evil.example", false},
        {"127.0.0.1:019360", false},
    };

    for (auto [host, allowed] : cases)
        EXPECT_EQ(hostAllowed(host, 19360), allowed) << (host ? *host : "(none)");
}

TEST(Router, ExactPathsAndTheCatchAll) {
    Router router;
    router.add("/", [](const Request&) { return Reply{}; });
    router.add("/state", [](const Request&) { return Reply{}; });
    router.addStream("/stream", [](const Request&, StreamWriter&) {});
    ASSERT_NE(router.find("/state"), nullptr);
    EXPECT_EQ(router.find("/state")->path, "/state");
    EXPECT_TRUE(router.find("/stream")->stream);
    EXPECT_FALSE(router.find("/state")->stream);
    EXPECT_EQ(router.find("/state/"), router.find("/"));
    EXPECT_EQ(router.find("/state/x"), router.find("/"));
    EXPECT_EQ(router.find("/STATE"), router.find("/"));
    EXPECT_NE(router.find("/state"), router.find("/"));
}

}  // namespace
}  // namespace kelvra::http
