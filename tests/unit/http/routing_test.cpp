#include <gtest/gtest.h>

#include "http/routing.h"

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
