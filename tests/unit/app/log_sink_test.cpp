#include "app/log_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvra {
namespace {

TEST(HideSecrets, MasksEveryPasswordInAnAddress) {
    const std::pair<std::string, std::string> cases[] = {
        {"rtsp://admin:S3cretPass@192.168.1.10:554/live: Connection refused",
         "rtsp://admin:***@192.168.1.10:554/live: Connection refused"},
        {"rtsp://admin:S3cretPass@192.168.1.10: 401 Unauthorized",
         "rtsp://admin:***@192.168.1.10: 401 Unauthorized"},
        {"a rtmp://u:p@h/x and http://v:q@k?y=1", "a rtmp://u:***@h/x and http://v:***@k?y=1"},
        {"rtsp://admin:p@ss@cam/live", "rtsp://admin:***@cam/live"},  // an '@' in the password
        {"rtsp://admin:@cam/live", "rtsp://admin:***@cam/live"},
        {"'https://user:pw@host'", "'https://user:***@host'"},
        // A password may hold anything up to the last "@" before the host.
        {"rtsp://admin:Kamera#2024@192.0.2.10/live", "rtsp://admin:***@192.0.2.10/live"},
        {"rtsp://admin:a/b?c@192.0.2.10/live", "rtsp://admin:***@192.0.2.10/live"},
        {"rtsp://admin:my pass@cam/live: 401", "rtsp://admin:***@cam/live: 401"},
        {R"(from 'rtsp://admin:q"u\o	e@cam:554/x':)", "from 'rtsp://admin:***@cam:554/x':"},
        {"rtsp://admin:p@ss@[fe80::1]:554/x", "rtsp://admin:***@[fe80::1]:554/x"},
        // An "@" further on that could be the host's is taken as the end of the password: a
        // password is never shown, even where that hides more than it had to.
        {"rtsp://cam:554/live?user=a:b@c", "rtsp://cam:***@c"},
        // Each address on its own line, and two on one line, each to its own end.
        {"rtsp://a:x#1@h1/s\nrtsp://b:y#2@h2/s", "rtsp://a:***@h1/s\nrtsp://b:***@h2/s"},
        {"rtsp://a:x 1@h1/s and rtsp://b:y 2@h2/s", "rtsp://a:***@h1/s and rtsp://b:***@h2/s"},
        // Nothing to hide.
        {"rtsp://admin@cam/live", "rtsp://admin@cam/live"},
        {"rtsp://cam/live@", "rtsp://cam/live@"},
        {"udp://127.0.0.1:5600?fifo_size=100000", "udp://127.0.0.1:5600?fifo_size=100000"},
        {"no address: here", "no address: here"},
        {"", ""},
    };
    for (const auto& [text, hidden] : cases) EXPECT_EQ(hideSecrets(text), hidden) << text;
}

TEST(HideSecrets, TheTypedPasswordIsHiddenWhereverItShows) {
    const std::vector<std::string> secrets = passwordsIn("rtsp://admin:Kamera%232024@192.0.2.10/live");
    EXPECT_EQ(secrets, (std::vector<std::string>{"Kamera%232024", "Kamera#2024"}));
    EXPECT_EQ(hideSecrets("auth failed for admin with password Kamera#2024 (Kamera%232024)", secrets),
              "auth failed for admin with password *** (***)");
    EXPECT_TRUE(passwordsIn("rtsp://cam/live").empty());
    EXPECT_TRUE(passwordsIn("rtsp://admin:ab@cam/live").empty());  // too short to look for alone
    EXPECT_EQ(hideSecrets("rtsp://admin:ab@cam/live", passwordsIn("rtsp://admin:ab@cam/live")),
              "rtsp://admin:***@cam/live");
}

// What a sink writes into the current run's log for a stream cut into the given chunks.
std::string logged(const std::vector<std::string>& chunks, std::vector<std::string> secrets = {},
                   std::shared_ptr<RepeatedLines> repeats = nullptr) {
    std::uint64_t g;
    {
        MutexLock lock(mu);
        clearLogLocked();
        g = appState.generation;
    }
    LogWriter sink(g, std::move(secrets), std::move(repeats));
    for (const std::string& chunk : chunks) sink(chunk);
    sink(std::string_view());
    MutexLock lock(mu);
    std::string text = appState.logs;
    clearLogLocked();
    return text;
}

TEST(LogSink, HidesAPasswordSplitAcrossChunksAtEveryPoint) {
    struct Case {
        const char* line;
        const char* hidden;
        const char* secret;  // never in the log, whatever the cut
    };
    const Case cases[] = {
        {"[rtsp @ 0x1] method DESCRIBE failed: rtsp://admin:S3cretPass@10.0.0.5/s1\n",
         "[rtsp @ 0x1] method DESCRIBE failed: rtsp://admin:***@10.0.0.5/s1\n", "S3cret"},
        {"[rtsp @ 0x1] rtsp://admin:Kamera#2024@192.0.2.10/live: 401 Unauthorized\n",
         "[rtsp @ 0x1] rtsp://admin:***@192.0.2.10/live: 401 Unauthorized\n", "Kamera"},
        {"Input #0 from 'rtsp://admin:a b/c?d\\e\"f@cam/x':\n", "Input #0 from 'rtsp://admin:***@cam/x':\n",
         "b/c"},
        {"password Kamera#2024 refused\n", "password *** refused\n", "Kamera"},
    };
    const std::vector<std::string> secrets = {"Kamera#2024"};
    for (const Case& c : cases) {
        const std::string line = c.line;
        for (std::size_t cut = 0; cut <= line.size(); ++cut) {
            const std::string text = logged({line.substr(0, cut), line.substr(cut)}, secrets);
            EXPECT_EQ(text, c.hidden) << "cut at " << cut;
            EXPECT_EQ(text.find(c.secret), std::string::npos);
        }
        // Byte by byte, and the password never shows on the way either.
        std::vector<std::string> bytes;
        for (char b : line) bytes.emplace_back(1, b);
        EXPECT_EQ(logged(bytes, secrets), c.hidden);
    }
}

TEST(LogSink, SaysOnceWhatKeepsFailingUntilATryGoesWell) {
    // Each try is a new FFmpeg with its own sink and its own memory addresses.
    auto repeats = std::make_shared<RepeatedLines>();
    const std::string first =
        logged({"[tcp @ 0x55d0c8a4e2c0] bind failed: Address ",
                "already in use\nrtmp://0.0.0.0:1935/live/dji: ", "Input/output error\n"},
               {}, repeats);
    EXPECT_EQ(first,
              "[tcp @ 0x55d0c8a4e2c0] bind failed: Address already in use\n"
              "rtmp://0.0.0.0:1935/live/dji: Input/output error\n");
    EXPECT_EQ(logged({"[tcp @ 0x5611aa000010] bind failed: Address already in use\n",
                      "rtmp://0.0.0.0:1935/live/dji: Input/output error\n", "another failure\n"},
                     {}, repeats),
              "another failure\n");
    // A line left unended at the end of the stream counts too.
    EXPECT_EQ(logged({"no line feed"}, {}, repeats), "no line feed");
    EXPECT_EQ(logged({"no line feed"}, {}, repeats), "");
    repeats->forget();
    EXPECT_EQ(logged({"[tcp @ 0x1] bind failed: Address already in use\n"}, {}, repeats),
              "[tcp @ 0x1] bind failed: Address already in use\n");
}

TEST(LogSink, SaysInItsOwnWordsThatASourceHasNoVideo) {
    EXPECT_EQ(logged({"Stream map '0:v:0' matches no streams.\n",
                      "To ignore this, add a trailing '?' to the map.\n"}),
              "Stream map '0:v:0' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"
              "\nSumber ini tidak berisi video (hanya audio atau data).");
    EXPECT_EQ(
        logged({"Stream map '0:v", ":0' matches no streams.\n"}),
        "Stream map '0:v:0' matches no streams.\n\nSumber ini tidak berisi video (hanya audio atau data).");
    EXPECT_EQ(logged({"other warning\n"}), "other warning\n");
}

}  // namespace
}  // namespace kelvra
