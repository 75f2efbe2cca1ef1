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
        // Nothing to hide.
        {"rtsp://admin@cam/live", "rtsp://admin@cam/live"},
        {"rtsp://cam:554/live?user=a:b@c", "rtsp://cam:554/live?user=a:b@c"},
        {"udp://127.0.0.1:5600?fifo_size=100000", "udp://127.0.0.1:5600?fifo_size=100000"},
        {"no address: here", "no address: here"},
        {"", ""},
    };
    for (const auto& [text, hidden] : cases) EXPECT_EQ(hideSecrets(text), hidden) << text;
}

// What a sink writes into the current run's log for a stream cut into the given chunks.
std::string logged(const std::vector<std::string>& chunks) {
    std::uint64_t g;
    {
        MutexLock lock(mu);
        appState.logs.clear();
        g = appState.generation;
    }
    LogWriter sink(g);
    for (const std::string& chunk : chunks) sink(chunk);
    sink(std::string_view());
    MutexLock lock(mu);
    std::string text = appState.logs;
    appState.logs.clear();
    return text;
}

TEST(LogSink, HidesAPasswordSplitAcrossChunksAtEveryPoint) {
    const std::string line = "[rtsp @ 0x1] method DESCRIBE failed: rtsp://admin:S3cretPass@10.0.0.5/s1\n";
    const std::string hidden = "[rtsp @ 0x1] method DESCRIBE failed: rtsp://admin:***@10.0.0.5/s1\n";
    for (std::size_t cut = 0; cut <= line.size(); ++cut) {
        const std::string text = logged({line.substr(0, cut), line.substr(cut)});
        EXPECT_EQ(text, hidden) << "cut at " << cut;
        EXPECT_EQ(text.find("S3cret"), std::string::npos);
    }
    // Byte by byte, and the password never shows on the way either.
    std::vector<std::string> bytes;
    for (char c : line) bytes.emplace_back(1, c);
    EXPECT_EQ(logged(bytes), hidden);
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
