#include <gtest/gtest.h>

#include "app/log_sink.h"
#include "app/state.h"

namespace kelvra {
namespace {

TEST(LogBound, KeepsExactlyTheLastBytes) {
    struct Case {
        const char* name;
        std::size_t before;
        std::size_t chunk;
        std::size_t expectedSize;
        std::size_t expectedDropped;  // bytes of the old log gone from the front
    };
    const Case cases[] = {
        {"one chunk over the limit", 0, 9500, 9000, 0},
        {"fills to exactly the limit", 8990, 10, 9000, 0},
        {"one byte over drops the oldest", 8990, 11, 9000, 1},
        {"small append", 10, 5, 15, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        for (std::size_t i = 0; i < c.before; ++i) log += static_cast<char>('a' + i % 26);
        std::string chunk;
        for (std::size_t i = 0; i < c.chunk; ++i) chunk += static_cast<char>('A' + i % 26);
        std::string expected = (log + chunk);
        expected = expected.substr(expected.size() - c.expectedSize);
        appendBounded(log, chunk, logLimit);
        EXPECT_EQ(log.size(), c.expectedSize);
        EXPECT_EQ(log, expected);
    }
}

TEST(LogBound, CutsByBytesEvenInsideACharacter) {
    std::string log(8999, 'x');
    appendBounded(log, "\xC3\xBC\xC3\xBC", logLimit);  // "üü", four bytes
    ASSERT_EQ(log.size(), 9000u);
    EXPECT_EQ(log.substr(log.size() - 4), "\xC3\xBC\xC3\xBC");
    std::string tail = "z\xE2\x82\xAC";  // '€' is three bytes; keep only its last two
    std::string small;
    appendBounded(small, tail, 3);
    EXPECT_EQ(small, "\xE2\x82\xAC");
    appendBounded(small, "q", 3);
    EXPECT_EQ(small,
              "\x82\xAC"
              "q");
}

TEST(GenerationRule, LogTextOfAStaleRunIsDropped) {
    std::uint64_t current;
    {
        MutexLock lock(mu);
        clearLogLocked();
        current = appState.generation;
    }
    appendLog(current, "kept ");
    LogWriter{current + 1}("from the future ");
    if (current > 0) LogWriter{current - 1}("stale ");
    LogWriter{current}("also kept");
    MutexLock lock(mu);
    EXPECT_EQ(appState.logs, "kept also kept");
    clearLogLocked();
}

// A tool's text never runs on from a line of the program's own: the page reads a line such as
// "Rekaman berhenti: …" to its end.
TEST(GenerationRule, AToolsTextStartsAfterTheProgramsLine) {
    std::uint64_t current;
    {
        MutexLock lock(mu);
        clearLogLocked();
        current = appState.generation;
    }
    const LogWriter tool{current};
    tool("half a ");
    tool("line\n");
    appendLog(current, "\nRekaman berhenti: perekam FFmpeg berhenti");
    tool("[matroska] EBML header parsing failed\n");
    appendLog(current, "\nSumber terputus");
    appendLog(current, "\nlagi");
    MutexLock lock(mu);
    EXPECT_EQ(
        appState.logs,
        "half a line\n\nRekaman berhenti: perekam FFmpeg berhenti\n[matroska] EBML header parsing failed\n"
        "\nSumber terputus\nlagi");
    clearLogLocked();
}

// What a run's tools finish after it (a recording's finishing copy) reaches its log while that
// log is on show: after the run has ended, but never once a later run has begun its own.
TEST(GenerationRule, AnEndedRunsLogTakesTextUntilTheNextRunBegins) {
    std::uint64_t run;
    {
        MutexLock lock(mu);
        clearLogLocked();
        appState.logRun = appState.generation;  // as a start does
        run = appState.generation;
    }
    appendRunLog(run, "during ");
    {
        MutexLock lock(mu);
        ++appState.generation;  // a stop
    }
    appendRunLog(run, "after the stop");
    appendRunLog(run + 1, " of no run");
    {
        MutexLock lock(mu);
        EXPECT_EQ(appState.logs, "during after the stop");
        clearLogLocked();  // the next start
        appState.logRun = appState.generation;
    }
    appendRunLog(run, "too late");
    MutexLock lock(mu);
    EXPECT_EQ(appState.logs, "");
}

}  // namespace
}  // namespace kelvra
