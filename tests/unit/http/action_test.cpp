// The gatekeeping of "/action", on requests built in memory: what is refused, with which reply,
// before anything changes.

#include <gtest/gtest.h>

#include <string>

#include "http/handlers.h"

namespace kelvra::http {
namespace {

const std::string serverURL = "http://127.0.0.1:19360";

Request post(std::string body, std::optional<std::string> origin = serverURL, std::string method = "POST") {
    Request request;
    request.method = std::move(method);
    request.path = "/action";
    if (origin) request.headers.push_back({"Origin", *origin});
    request.body = std::move(body);
    return request;
}

std::string bodyOf(const Reply& reply) {
    return std::string(reply.body.bytes());
}

TEST(ActionGate, RefusalsInOrder) {
    struct Case {
        const char* name;
        Request request;
        int status;
        std::string body;
        bool closes = false;
    };
    const Case cases[] = {
        {"GET", post(R"({"action":"exit"})", serverURL, "GET"), 403, "Forbidden\n"},
        {"lower-case post", post(R"({"action":"exit"})", serverURL, "post"), 403, "Forbidden\n"},
        {"no Origin", post(R"({"action":"exit"})", std::nullopt), 403, "Forbidden\n"},
        {"another port", post(R"({"action":"exit"})", "http://127.0.0.1:19361"), 403, "Forbidden\n"},
        {"localhost", post(R"({"action":"exit"})", "http://localhost:19360"), 403, "Forbidden\n"},
        {"null origin", post(R"({"action":"exit"})", "null"), 403, "Forbidden\n"},
        {"empty origin", post(R"({"action":"exit"})", ""), 403, "Forbidden\n"},
        {"another site", post(R"({"action":"exit"})", "http://evil.example"), 403, "Forbidden\n"},
        {"a name that begins like ours", post(R"({"action":"exit"})", "http://127.0.0.1.evil.example:19360"),
         403, "Forbidden\n"},
        {"https", post(R"({"action":"exit"})", "https://127.0.0.1:19360"), 403, "Forbidden\n"},
        {"a trailing slash", post(R"({"action":"exit"})", serverURL + "/"), 403, "Forbidden\n"},
        {"a longer name", post(R"({"action":"exit"})", serverURL + ".evil.example"), 403, "Forbidden\n"},
        {"HEAD", post(R"({"action":"exit"})", serverURL, "HEAD"), 403, "Forbidden\n"},
        {"OPTIONS", post(R"({"action":"exit"})", serverURL, "OPTIONS"), 403, "Forbidden\n"},

        {"empty body", post(""), 400, "Invalid request\n"},
        {"array", post("[]"), 400, "Invalid request\n"},
        {"wrong type", post(R"({"action":1})"), 400, "Invalid request\n"},
        {"cut short", post(R"({"action":"st)"), 400, "Invalid request\n"},
        {"runs past 8192 bytes", post(R"({"action":")" + std::string(9000, 'x') + "\"}"), 400,
         "Invalid request\n", true},
        {"null", post("null"), 400, "Unknown action\n"},
        {"capitals", post(R"({"action":"EXIT"})"), 400, "Unknown action\n"},
        {"unknown", post(R"({"action":"reboot"})"), 400, "Unknown action\n"},
        // No run keeps the source: nothing to save.
        {"replay_save", post(R"({"action":"replay_save"})"), 400, "Belum ada video untuk disimpan\n"},
    };
    for (const Case& c : cases) {
        const Reply reply = handleAction(c.request, serverURL);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(bodyOf(reply), c.body) << c.name;
        EXPECT_EQ(reply.close, c.closes) << c.name;
    }
    // None of the refused "exit" requests took effect.
    MutexLock lock(mu);
    EXPECT_FALSE(appState.shutting);
}

}  // namespace
}  // namespace kelvra::http
