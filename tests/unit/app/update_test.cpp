#include "app/update.h"

#include "app/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvra {
namespace {

struct Notice {
    std::string version;
    std::string url;
    std::string notes;
};

// What the check would store for a reply body: the decode and the decision, without the
// network.
std::optional<Notice> noticeFor(std::string_view body) {
    const std::optional<json::UpdateInfo> info = json::decodeUpdateInfo(body);
    if (!info || !announcesUpdate(*info)) return std::nullopt;
    return Notice{info->version, info->downloadUrl, info->changelog};
}

struct UpdateCase {
    std::string body;
    std::optional<Notice> expected;
};

// A reply announcing `version`, built from the running version rather than typed: the tests
// stay right when the version moves on.
std::string versionReply(const std::string& version) {
    return R"({"ok":true,"version":")" + version + R"(","download_url":"x"})";
}

TEST(UpdateReply, DecidesTheNotice) {
    const std::string own(appVersion);
    const std::string url = "https://example.test/kelvra-9.9.9.zip";
    const UpdateCase cases[] = {
        {R"({"ok":true,"version":"9.9.9","download_url":"https://example.test/kelvra-9.9.9.zip","changelog":"Perbaikan <b>"})",
         Notice{"9.9.9", url, "Perbaikan <b>"}},
        // Our own version, byte for byte, is no notice; anything else is (there is no order of
        // versions: an older number, a longer form, a letter or a blank all count).
        {versionReply(own), std::nullopt},
        {versionReply(own + ".0"), Notice{own + ".0", "x", ""}},
        {versionReply(" " + own), Notice{" " + own, "x", ""}},
        {versionReply("v" + own), Notice{"v" + own, "x", ""}},
        {R"({"ok":true,"version":"0.9"})", Notice{"0.9", "", ""}},
        {R"({"ok":true,"version":""})", std::nullopt},
        {R"({"ok":true,"version":null})", std::nullopt},
        {R"({"ok":true})", std::nullopt},
        // "ok" must be true.
        {R"({"ok":false,"version":"9.9.9"})", std::nullopt},
        {R"({"ok":null,"version":"9.9.9"})", std::nullopt},
        {R"({"version":"9.9.9"})", std::nullopt},
        // A value of the wrong type voids the whole reply.
        {R"({"ok":"true","version":"9.9.9"})", std::nullopt},
        {R"({"ok":1,"version":"9.9.9"})", std::nullopt},
        {R"({"ok":true,"version":9.9.9})", std::nullopt},
        {R"({"ok":true,"version":"9.9.9","download_url":["x"]})", std::nullopt},
        {R"({"ok":true,"version":"9.9.9","changelog":{"id":"x"}})", std::nullopt},
        // Keys in any letter case; other keys ignored.
        {R"({"OK":true,"Version":"9.9.9","Download_URL":"u","ChangeLog":"n"})", Notice{"9.9.9", "u", "n"}},
        {"{\"o\xE2\x84\xAA\":true,\"ver\xC5\xBFion\":\"9.9.9\"}", Notice{"9.9.9", "", ""}},
        {R"({"ok":true,"version":"9.9.9","extra":{"a":[1,2,null]},"downloadUrl":"no"})",
         Notice{"9.9.9", "", ""}},
        // Texts are kept exactly as received, escapes decoded.
        {R"({"ok":true,"version":"9.9.9","download_url":" javascript:x ","changelog":"a\nb \u003ci\u003e"})",
         Notice{"9.9.9", " javascript:x ", "a\nb <i>"}},
        // Only the first value is read.
        {R"({"ok":true,"version":"9.9.9"} <html>error</html>)", Notice{"9.9.9", "", ""}},
        {"\r\n  {\"ok\":true,\"version\":\"9.9.9\"}{\"ok\":false}", Notice{"9.9.9", "", ""}},
        // Not an object, cut short, malformed.
        {"", std::nullopt},
        {"null", std::nullopt},
        {R"([{"ok":true,"version":"9.9.9"}])", std::nullopt},
        {"<html><body>502 Bad Gateway</body></html>", std::nullopt},
        {R"({"ok":true,"version":"9.9.9")", std::nullopt},
        {R"({"ok":true,"version":"9.9.9)", std::nullopt},
        {R"({"ok":true,"version":"9.9.9",})", std::nullopt},
        {R"({"ok":tru,"version":"9.9.9"})", std::nullopt},
        {std::string(200000, '['), std::nullopt},
    };
    for (const UpdateCase& c : cases) {
        const std::optional<Notice> notice = noticeFor(c.body);
        const std::string shown = c.body.substr(0, 100);
        ASSERT_EQ(notice.has_value(), c.expected.has_value()) << "body: " << shown;
        if (!notice) continue;
        EXPECT_EQ(notice->version, c.expected->version) << "body: " << shown;
        EXPECT_EQ(notice->url, c.expected->url) << "body: " << shown;
        EXPECT_EQ(notice->notes, c.expected->notes) << "body: " << shown;
    }
}

}  // namespace
}  // namespace kelvra
