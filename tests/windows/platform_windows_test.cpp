// What only the Windows platform layer promises, against the real system calls, run under Wine
// on the build machines (the promises both systems share are in
// tests/unit/platform/platform_contract_test.cpp): exit codes beyond a byte, the handles a
// child inherits, the job that ties children to the program, hidden windows, UTF-16 at the
// API, PATH's own rules, the tool lookup with Windows paths, the WinHTTP fetch and the browser
// launch. The child processes are test_child.exe (beside this program); the HTTP client talks
// to a small server on loopback inside this test.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/state.h"
#include "app/tools.h"
#include "platform/platform.h"
#include "platform/windows_error.h"
#include "../unit/platform/captured_output.h"
#include "../unit/platform/platform_testing.h"

namespace kelvra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable from UTF-16 for the scope, and puts the old value back: what
// reaches the program from outside arrives as UTF-16.
class ScopedWideVariable {
public:
    ScopedWideVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
        DWORD length = ::GetEnvironmentVariableW(name, nullptr, 0);
        if (length > 0) {
            old_.resize(length);
            old_.resize(::GetEnvironmentVariableW(name, old_.data(), length));
            hadValue_ = true;
        }
        ::SetEnvironmentVariableW(name, value);
    }
    ~ScopedWideVariable() { ::SetEnvironmentVariableW(name_.c_str(), hadValue_ ? old_.c_str() : nullptr); }

private:
    std::wstring name_;
    std::wstring old_;
    bool hadValue_ = false;
};

// Runs the child with `arguments` and its output captured; returns the output and the wait.
std::pair<std::string, Status> run(std::vector<std::string> arguments, Window window = Window::Hidden) {
    Captured output;
    ProcessSpec spec;
    spec.program = childProgram();
    spec.arguments = std::move(arguments);
    spec.window = window;
    spec.output = OutputStream::Writer;
    spec.outputWriter = output.writer();
    auto started = startProcess(std::move(spec));
    if (!started) return {"", Status(started.error())};
    Status ended = waitWithPatience(started.value().process);
    return {output.get(), ended};
}

TEST(ChildProcess, ExitCodesBeyondAByte) {
    // A Windows exit code has 32 bits; a crash leaves an NTSTATUS such as an access violation.
    const std::pair<const char*, const char*> cases[] = {
        {"65535", "exit status 65535"},
        {"65536", "exit status 0x10000"},
        {"0xC0000005", "exit status 0xc0000005"},
    };
    for (auto [code, expected] : cases) {
        auto [output, ended] = run({"exit", code});
        EXPECT_EQ(ended.ok() ? "" : ended.error().text, expected) << code;
    }
}

TEST(ChildProcess, AHiddenChildShowsNoWindow) {
    // FFmpeg is a console program: without CREATE_NO_WINDOW each start would open a console
    // window, and without SW_HIDE a program with a window of its own would show it. A browser
    // starts with the default settings. (Wine shows no console window either way, so there
    // only the SW_HIDE half of this can fail.)
    auto [hidden, hiddenEnded] = run({"window"}, Window::Hidden);
    ASSERT_TRUE(hiddenEnded.ok()) << hiddenEnded.error().text;
    EXPECT_EQ(hidden, "hide no-console-window");
    auto [normal, normalEnded] = run({"window"}, Window::Normal);
    ASSERT_TRUE(normalEnded.ok()) << normalEnded.error().text;
    EXPECT_EQ(normal.substr(0, normal.find(' ')), "default");
}

TEST(Inheritance, OnlyTheChildsOwnEndsAreInherited) {
    // An inheritable handle that belongs to nobody's standard streams must stay ours.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE semaphore = ::CreateSemaphoreW(&inheritable, 7, 100, nullptr);
    ASSERT_NE(semaphore, nullptr);
    auto [output, ended] = run({"semaphore", std::to_string(reinterpret_cast<std::uintptr_t>(semaphore))});
    EXPECT_TRUE(ended.ok());
    EXPECT_EQ(output, "absent");
    ::CloseHandle(semaphore);
}

TEST(Lifetime, TiedChildrenRunInAJobThatEndsThemWithTheProgram) {
    // A child tied to the program runs in a job that ends its processes when its last handle
    // closes, which only the program holds; one that may outlive the program runs in no job
    // of ours. (A test that itself runs in a job passes that job on to every child.)
    BOOL ownJob = TRUE;
    ASSERT_TRUE(::IsProcessInJob(::GetCurrentProcess(), nullptr, &ownJob));
    // Wine answers every question about a job's limits with none set (Wine 8), so there only
    // the membership shows; lifetime.py sees the limit at work.
    const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    const std::pair<Lifetime, const char*> cases[] = {
        {Lifetime::TiedToProgram, "kill-on-close"},
        {Lifetime::MayOutliveProgram, "none"},
    };
    for (auto [lifetime, expected] : cases) {
        if (ownJob && lifetime == Lifetime::MayOutliveProgram) continue;
        Captured output;
        ProcessSpec spec;
        spec.program = childProgram();
        spec.arguments = {"job"};
        spec.window = Window::Hidden;
        spec.lifetime = lifetime;
        spec.output = OutputStream::Writer;
        spec.outputWriter = output.writer();
        auto started = startProcess(std::move(spec));
        ASSERT_TRUE(started.ok()) << started.error().text;
        EXPECT_TRUE(waitWithPatience(started.value().process).ok());
        if (wine && lifetime == Lifetime::TiedToProgram)
            EXPECT_NE(output.get(), "none");
        else
            EXPECT_EQ(output.get(), expected) << static_cast<int>(lifetime);
    }
}

TEST(Files, FoldersWithEitherSeparator) {
    TemporaryFolder folder;
    const std::string base = toUtf8(folder.path());
    const std::string mixed = base + "/mixed/separators\\here";
    ASSERT_TRUE(createFolders(mixed).ok());
    EXPECT_EQ(fileKind(base + "\\mixed\\separators\\here"), FileKind::Folder);
    ASSERT_TRUE(createFolders(base + "\\trailing\\").ok());
    EXPECT_EQ(fileKind(base + "\\trailing"), FileKind::Folder);
}

// A player opens the file it plays without FILE_SHARE_DELETE: while it does, a recording
// cannot be replaced by its finishing copy, and both files stay as they were.
TEST(Files, ReplaceFileIsRefusedWhileAPlayerHoldsTheTarget) {
    TemporaryFolder folder;
    const fs::path from = folder.path() / "copy.mp4.part", to = folder.path() / L"Kelvra \u00DC.mp4";
    std::ofstream(from, std::ios::binary) << "ordinary";
    std::ofstream(to, std::ios::binary) << "fragmented";
    auto contentOf = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    HANDLE player = ::CreateFileW(to.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(player, INVALID_HANDLE_VALUE);
    const Status refused = replaceFile(toUtf8(from), toUtf8(to));
    ::CloseHandle(player);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(contentOf(to), "fragmented");
    EXPECT_EQ(contentOf(from), "ordinary");

    const Status replaced = replaceFile(toUtf8(from), toUtf8(to));
    EXPECT_TRUE(replaced.ok()) << replaced.error().text;
    EXPECT_EQ(contentOf(to), "ordinary");
}

TEST(Environment, UtfSixteenValuesArriveAsUtf8) {
    ScopedWideVariable text(L"KELVRA_TEST_VARIABLE", L"C:\\Kamera \u00DC\\\U0001F3A5");
    EXPECT_EQ(environment("KELVRA_TEST_VARIABLE"),
              std::optional<std::string>("C:\\Kamera \xC3\x9C\\\xF0\x9F\x8E\xA5"));
}

TEST(PathSearch, QuotedEntriesAndTheExeSuffix) {
    // Windows takes a PATH entry in double quotes; the name may carry ".exe" in any case.
    TemporaryFolder folder;
    const fs::path good = folder.path() / fromUtf8("bin \xC3\x9C");
    fs::create_directories(good);
    std::ofstream(good / "ffmpeg.exe") << "x";
    const std::wstring path = L"\"" + good.wstring() + L"\"";
    ScopedWideVariable variable(L"PATH", path.c_str());
    const std::pair<const char*, const char*> cases[] = {
        {"ffmpeg", "ffmpeg.exe"},
        {"ffmpeg.exe", "ffmpeg.exe"},
        {"ffmpeg.EXE", "ffmpeg.EXE"},  // no second suffix
    };
    for (auto [name, found] : cases) EXPECT_EQ(fromUtf8(searchPath(name)), good / found) << name;
}

TEST(ToolLookup, ToolsFolderThenRootThenPath) {
    // The base folder as a user may give it in DJI_ROOT: with a trailing separator and '/'.
    TemporaryFolder folder;
    const fs::path root = folder.path() / fromUtf8("Kelvra \xC3\x9C");
    const fs::path onPath = folder.path() / "bin";
    fs::create_directories(root / "tools");
    fs::create_directories(onPath);
    const std::string savedRoot = appState.root;
    appState.root = toUtf8(root) + "/";
    const std::string clean = toUtf8(root);
    ScopedWideVariable path(L"PATH", onPath.wstring().c_str());

    EXPECT_EQ(tool(ffmpegTool), "");
    std::ofstream(onPath / "ffmpeg.exe") << "x";
    EXPECT_EQ(tool(ffmpegTool), toUtf8(onPath / "ffmpeg.exe"));
    fs::create_directories(root / "tools" / "ffmpeg.exe");  // a folder of that name does not count
    std::ofstream(root / "ffmpeg.exe") << "x";
    EXPECT_EQ(tool(ffmpegTool), clean + "\\ffmpeg.exe");
    fs::remove(root / "tools" / "ffmpeg.exe");
    std::ofstream(root / "tools" / "ffmpeg.exe") << "x";
    EXPECT_EQ(tool(ffmpegTool), clean + "\\tools\\ffmpeg.exe");
    EXPECT_EQ(tool(bridgeTool), "");
    appState.root = savedRoot;
}

TEST(ErrorText, TheMessageInUtf8OnOneLine) {
    // test_messages.mc is linked into this program, as WinHTTP's texts are in winhttp.dll.
    const HMODULE self = ::GetModuleHandleW(nullptr);
    const std::pair<DWORD, const char*> cases[] = {
        {0x2a, "Kamera \xC3\x9C tidak ditemukan \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xA5"},
        {0x2b, "The first line, the second line"},
        {0x20000001, "error 536870913"},  // a code that nobody has a text for
    };
    for (auto [code, text] : cases) {
        EXPECT_EQ(windows::errorText(code, self), text) << code;
        EXPECT_EQ(windows::systemError("Call", code, self).text, "Call: " + std::string(text)) << code;
    }
    // The system's own table (its wording differs between Windows and Wine).
    const std::string denied = windows::errorText(ERROR_ACCESS_DENIED);
    EXPECT_NE(denied, "error 5");
    EXPECT_EQ(denied.find_first_of("\r\n"), std::string::npos) << denied;
    EXPECT_NE(denied.back(), '.') << denied;
}

// A small HTTP server on loopback for the fetch tests: one thread, one connection at a time.
class TestServer {
public:
    using Handler = std::function<void(const std::string& path, boost::asio::ip::tcp::socket&)>;

    explicit TestServer(Handler handler)
        : acceptor_(context_, {boost::asio::ip::address_v4::loopback(), 0}), handler_(std::move(handler)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~TestServer() {
        stopping_ = true;
        stopped_.set_value();
        // Wakes the accept call with a connection of our own.
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket waker(context_);
        waker.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }
    // For handlers that keep sending until the test ends.
    bool stopsWithin(std::chrono::milliseconds pause) {
        return stoppedFuture_.wait_for(pause) == std::future_status::ready;
    }

private:
    void serve() {
        while (!stopping_) {
            boost::asio::ip::tcp::socket socket(context_);
            boost::system::error_code error;
            acceptor_.accept(socket, error);
            if (error || stopping_) return;
            boost::asio::streambuf request;
            boost::asio::read_until(socket, request, "\r\n\r\n", error);
            if (error) continue;
            std::string head(boost::asio::buffers_begin(request.data()),
                             boost::asio::buffers_end(request.data()));
            const std::size_t start = head.find(' ') + 1;
            handler_(head.substr(start, head.find(' ', start) - start), socket);
        }
    }

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    Handler handler_;
    std::atomic<bool> stopping_ = false;
    std::promise<void> stopped_;
    std::shared_future<void> stoppedFuture_ = stopped_.get_future().share();
    std::thread thread_;
};

void respond(boost::asio::ip::tcp::socket& socket, const std::string& status, const std::string& headers,
             const std::string& body) {
    std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n" + headers + "\r\n" + body;
    boost::system::error_code ignored;
    boost::asio::write(socket, boost::asio::buffer(reply), ignored);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

TEST(Fetch, BodiesRedirectsAndLimits) {
    TestServer* self = nullptr;
    TestServer server([&](const std::string& path, boost::asio::ip::tcp::socket& socket) {
        if (path == "/ok") return respond(socket, "200 OK", "", "{\"ok\":true}");
        if (path == "/missing")
            return respond(socket, "404 Not Found", "", "{\"ok\":true,\"version\":\"1.1\"}");
        if (path == "/big") return respond(socket, "200 OK", "", std::string(100000, 'b'));
        if (path.rfind("/hop/", 0) == 0) {
            int left = std::stoi(path.substr(5));
            if (left == 0) return respond(socket, "200 OK", "", "arrived");
            return respond(socket, "302 Found", "Location: /hop/" + std::to_string(left - 1) + "\r\n", "");
        }
        if (path == "/trickle") {
            // One byte at a time, each soon enough for every single step to succeed: only a
            // limit on the whole exchange ends it.
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
            boost::system::error_code error;
            boost::asio::write(socket, boost::asio::buffer(head), error);
            while (!error && !self->stopsWithin(200ms))
                boost::asio::write(socket, boost::asio::buffer("x", 1), error);
            return;
        }
        respond(socket, "500 Internal Server Error", "", "unexpected " + path);
    });
    self = &server;
    const FetchLimits limits{.total = std::chrono::milliseconds(60000), .maxRedirects = 3, .maxBody = 1000};

    struct Case {
        std::string path;
        std::optional<std::string> body;  // nullopt: the fetch fails
    };
    const Case cases[] = {
        {"/ok", "{\"ok\":true}"},
        {"/missing", "{\"ok\":true,\"version\":\"1.1\"}"},  // the status code is not looked at
        {"/big", std::string(1000, 'b')},                   // cut at the cap
        {"/hop/3", "arrived"},                              // three redirects are allowed
        {"/hop/4", std::nullopt},                           // a fourth is one too many
    };
    for (const Case& c : cases) {
        Result<std::string> fetched = fetch(server.url(c.path), limits);
        if (c.body) {
            ASSERT_TRUE(fetched.ok()) << c.path << ": " << fetched.error().text;
            EXPECT_EQ(fetched.value(), *c.body) << c.path;
        } else {
            EXPECT_FALSE(fetched.ok()) << c.path << " gave " << fetched.value();
        }
    }

    // The overall limit ends an exchange that never finishes, however lively each step is.
    const FetchLimits short_{.total = std::chrono::milliseconds(2000), .maxRedirects = 3, .maxBody = 1 << 20};
    auto trickled = std::async(std::launch::async, [&] { return fetch(server.url("/trickle"), short_); });
    ASSERT_EQ(trickled.wait_for(patience), std::future_status::ready) << "the time limit was not kept";
    Result<std::string> ended = trickled.get();
    ASSERT_FALSE(ended.ok());
    EXPECT_NE(ended.error().text.find("time limit"), std::string::npos) << ended.error().text;
}

TEST(Fetch, RefusesOtherSchemesAndUnreachableHosts) {
    const FetchLimits limits{.total = std::chrono::milliseconds(20000), .maxRedirects = 3, .maxBody = 1000};
    EXPECT_FALSE(fetch("ftp://127.0.0.1/file", limits).ok());
    EXPECT_FALSE(fetch("not a url", limits).ok());
    // Port 9 (discard) on loopback: nobody listens, the connection is refused.
    EXPECT_FALSE(fetch("http://127.0.0.1:9/", limits).ok());
}

// The browser is never waited for: the record of its arguments shows up once it has run.
std::string firstLineOf(const fs::path& record) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(record);
        if (std::getline(in, line) && !line.empty()) return line;
        std::this_thread::sleep_for(100ms);
    }
    return "";
}

TEST(OpenUI, StartsTheFirstEdgeThatExistsWithTheAppArgument) {
    TemporaryFolder folder;
    const fs::path empty = folder.path() / "x86";
    const fs::path programFiles = folder.path() / fromUtf8("Program Files \xC3\x9C");
    const fs::path edgeFolder = programFiles / "Microsoft" / "Edge" / "Application";
    fs::create_directories(empty);
    fs::create_directories(edgeFolder);
    fs::copy_file(fromUtf8(childProgram()), edgeFolder / "msedge.exe");
    const fs::path record = edgeFolder / "msedge.args.jsonl";

    {
        ScopedWideVariable first(L"ProgramFiles(x86)", empty.wstring().c_str());
        ScopedWideVariable second(L"ProgramFiles", programFiles.wstring().c_str());
        ScopedWideVariable third(L"LOCALAPPDATA", empty.wstring().c_str());
        openUI("http://127.0.0.1:19360");
    }
    EXPECT_EQ(firstLineOf(record), R"(["--app=http://127.0.0.1:19360"])");
}

TEST(OpenUI, AnEmptyVariableGivesTheRelativeCandidate) {
    TemporaryFolder folder;
    const fs::path edgeFolder = folder.path() / "Microsoft" / "Edge" / "Application";
    fs::create_directories(edgeFolder);
    fs::copy_file(fromUtf8(childProgram()), edgeFolder / "msedge.exe");
    const fs::path record = edgeFolder / "msedge.args.jsonl";
    ScopedWorkingFolder inFolder(folder.path());
    {
        ScopedWideVariable first(L"ProgramFiles(x86)", L"");
        ScopedWideVariable second(L"ProgramFiles", (folder.path() / "none").wstring().c_str());
        ScopedWideVariable third(L"LOCALAPPDATA", (folder.path() / "none").wstring().c_str());
        openUI("http://127.0.0.1:5");
    }
    EXPECT_EQ(firstLineOf(record), R"(["--app=http://127.0.0.1:5"])");
}

}  // namespace
}  // namespace kelvra::platform
