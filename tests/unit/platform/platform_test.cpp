// The platform-neutral texts of the process layer: exit codes, and the Windows command line
// that must split back into exactly the arguments it was built from.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kelvra::platform {
namespace {

TEST(ExitCode, DecimalBelow65536ThenHex) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {1, "exit status 1"},
        {255, "exit status 255"},
        {65535, "exit status 65535"},
        {65536, "exit status 0x10000"},
        {0xC0000005u, "exit status 0xc0000005"},
        {0xFFFFFFFFu, "exit status 0xffffffff"},
    };
    for (auto [code, expected] : cases) EXPECT_EQ(formatExitCode(code), expected) << code;
}

// The splitting rules of CommandLineToArgvW, written out independently of the quoting:
// https://learn.microsoft.com/en-us/windows/win32/api/shellapi/nf-shellapi-commandlinetoargvw
// The program name ends at the next quote when it starts with one, else at white space, and
// knows no escapes. After it, 2n backslashes and a quote give n backslashes and open or close
// a quoted part, 2n+1 backslashes and a quote give n backslashes and a quote, backslashes
// before anything else are themselves, and inside a quoted part "" is a quote.
std::vector<std::string> splitLikeWindows(const std::string& line) {
    std::vector<std::string> items;
    std::size_t at = 0;
    std::string program;
    if (at < line.size() && line[at] == '"') {
        ++at;
        while (at < line.size() && line[at] != '"') program += line[at++];
        if (at < line.size()) ++at;
    } else {
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') program += line[at++];
    }
    items.push_back(program);
    for (;;) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at >= line.size()) return items;
        std::string item;
        bool quoted = false;
        while (at < line.size()) {
            char c = line[at];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t backslashes = 0;
                while (at < line.size() && line[at] == '\\') ++backslashes, ++at;
                if (at < line.size() && line[at] == '"') {
                    item.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        item += '"';
                        ++at;
                    }
                } else {
                    item.append(backslashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
                    item += '"';
                    at += 2;
                    continue;
                }
                quoted = !quoted;
                ++at;
                continue;
            }
            item += c;
            ++at;
        }
        items.push_back(item);
    }
}

#ifdef _WIN32
std::wstring widen(const std::string& text) {
    int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// The real thing, on Windows (and under Wine).
std::vector<std::string> splitBySystem(const std::string& line) {
    int count = 0;
    LPWSTR* split = ::CommandLineToArgvW(widen(line).c_str(), &count);
    std::vector<std::string> items;
    for (int i = 0; split && i < count; ++i) {
        std::wstring item = split[i];
        int length = ::WideCharToMultiByte(CP_UTF8, 0, item.data(), static_cast<int>(item.size()), nullptr, 0,
                                           nullptr, nullptr);
        std::string text(static_cast<std::size_t>(length), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, item.data(), static_cast<int>(item.size()), text.data(), length,
                              nullptr, nullptr);
        items.push_back(text);
    }
    if (split) ::LocalFree(split);
    return items;
}
#endif

const std::string program = "C:\\Program Files\\FFmpeg\\ffmpeg.exe";

struct QuoteCase {
    const char* name;
    std::vector<std::string> arguments;  // after the program
    std::string expected;                // after the quoted program and a space
};

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
    const QuoteCase cases[] = {
        {"plain items stay bare", {"-f", "dshow", "-i"}, "-f dshow -i"},
        {"a device name with spaces and non-ASCII letters",
         {"video=Kamera \xC3\x9C HD"},
         "\"video=Kamera \xC3\x9C HD\""},
        {"an empty item", {"a", "", "b"}, "a \"\" b"},
        {"a tab", {"a\tb"}, "\"a\tb\""},
        {"line breaks", {"a\nb", "a\vb"}, "\"a\nb\" \"a\vb\""},
        {"a quote", {"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {"a lone quote", {"\""}, "\"\\\"\""},
        {"inner backslashes are literal", {"C:\\a b\\c"}, "\"C:\\a b\\c\""},
        {"bare backslashes need nothing", {"C:\\dir\\", "\\\\server\\share"}, "C:\\dir\\ \\\\server\\share"},
        {"a trailing backslash before the closing quote is doubled",
         {"C:\\Program Files\\"},
         "\"C:\\Program Files\\\\\""},
        {"backslashes before a quote are doubled and the quote escaped", {"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},
        {"a URL with query characters",
         {"udp://127.0.0.1:5600?fifo_size=100000&reuse=0"},
         "udp://127.0.0.1:5600?fifo_size=100000&reuse=0"},
    };
    for (const QuoteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> items{program};
        items.insert(items.end(), c.arguments.begin(), c.arguments.end());
        const std::string line = quoteWindowsCommandLine(items);
        EXPECT_EQ(line, "\"" + program + "\" " + c.expected);
        EXPECT_EQ(splitLikeWindows(line), items);
#ifdef _WIN32
        EXPECT_EQ(splitBySystem(line), items);
#endif
    }
}

TEST(WindowsCommandLine, EveryMixOfTheHardCharactersSplitsBack) {
    // Short items over the characters that the rules treat specially; every run is the same.
    const std::vector<std::string> pieces{"a", " ", "\t", "\"", "\\", "\xC3\x9C", "="};
    std::mt19937 random(20250307);
    std::uniform_int_distribution<std::size_t> pieceOf(0, pieces.size() - 1), lengthOf(0, 7), countOf(1, 4);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> items{program};
        for (std::size_t item = countOf(random); item > 0; --item) {
            std::string text;
            for (std::size_t length = lengthOf(random); length > 0; --length) text += pieces[pieceOf(random)];
            items.push_back(text);
        }
        const std::string line = quoteWindowsCommandLine(items);
        ASSERT_EQ(splitLikeWindows(line), items) << line;
#ifdef _WIN32
        ASSERT_EQ(splitBySystem(line), items) << line;
#endif
    }
}

}  // namespace
}  // namespace kelvra::platform
