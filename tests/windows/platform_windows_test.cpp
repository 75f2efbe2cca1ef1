// The Windows platform layer against the real system calls, run under Wine on the build
// machines. The child processes are test_child.exe (beside this program); the HTTP client
// talks to a small server on loopback inside this test.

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
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "app/state.h"
#include "app/tools.h"
#include "../unit/platform/captured_output.h"

namespace kelvra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the machines that run these tests are slow and busy, and Wine adds its own delays.
constexpr auto patience = 120s;

fs::path fromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string toUtf8(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path ownFolder() {
    auto path = executablePath();
    EXPECT_TRUE(path.ok());
    return fromUtf8(path.value()).parent_path();
}

std::string childProgram() {
    return toUtf8(ownFolder() / "test_child.exe");
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        static int counter = 0;
        path_ = fs::temp_directory_path() /
                ("kelvra-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter));
        fs::create_directories(path_);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets an environment variable for the scope, and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
        DWORD length = ::GetEnvironmentVariableW(name, nullptr, 0);
        if (length > 0) {
            old_.resize(length);
            old_.resize(::GetEnvironmentVariableW(name, old_.data(), length));
            hadValue_ = true;
        }
        ::SetEnvironmentVariableW(name, value);
    }
    ~ScopedVariable() { ::SetEnvironmentVariableW(name_.c_str(), hadValue_ ? old_.c_str() : nullptr); }

private:
    std::wstring name_;
    std::wstring old_;
    bool hadValue_ = false;
};

// Runs the child with `arguments` and its output captured; returns the output and the wait.
std::pair<std::string, Status> run(const std::string& program, std::vector<std::string> arguments) {
    Captured output;
    ProcessSpec spec;
    spec.program = program;
    spec.arguments = std::move(arguments);
    spec.window = Window::Hidden;
    spec.output = OutputStream::Writer;
    spec.outputWriter = output.writer();
    auto started = startProcess(std::move(spec));
    if (!started) return {"", Status(started.error())};
    Status ended = started.value().process->wait();
    return {output.get(), ended};
}

// Waits on another thread, so that a wait that never returns fails the test instead of hanging.
Status waitWithPatience(const std::shared_ptr<ChildProcess>& process) {
    auto waited = std::async(std::launch::async, [process] { return process->wait(); });
    if (waited.wait_for(patience) != std::future_status::ready) {
        ADD_FAILURE() << "the wait did not return";
        process->kill();
    }
    return waited.get();
}

TEST(ChildProcess, ArgumentsArriveExactly) {
    const std::vector<std::string> arguments{
        "plain",
        "",
        "with space",
        "tab\there",
        "line\nbreak",
        "quote\"inside",
        "\"",
        "trailing backslash\\",
        "trailing backslashes\\\\",
        "C:\\Program Files\\",
        "backslashes before quote\\\\\"x",
        "\\\\server\\share\\file",
        "video=Kamera \xC3\x9C HD",
        "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xA5",  // CJK and a character outside the BMP
        "--app=http://127.0.0.1:19360",
    };
    std::vector<std::string> withRole{"args"};
    withRole.insert(withRole.end(), arguments.begin(), arguments.end());
    auto [output, ended] = run(childProgram(), withRole);
    ASSERT_TRUE(ended.ok()) << ended.error().text;
    EXPECT_EQ(nlohmann::json::parse(output).get<std::vector<std::string>>(), arguments);
}

TEST(ChildProcess, ProgramPathWithSpacesAndNonAscii) {
    TemporaryFolder folder;
    const fs::path place = folder.path() / fromUtf8("Kamera \xC3\x9C tools");
    fs::create_directories(place);
    fs::copy_file(fromUtf8(childProgram()), place / "ffmpeg.exe");
    auto [output, ended] = run(toUtf8(place / "ffmpeg.exe"), {"args", "one", "two words"});
    ASSERT_TRUE(ended.ok()) << ended.error().text;
    EXPECT_EQ(output, R"(["one","two words"])");
}

TEST(ChildProcess, ExitCodesBecomeTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"0", ""},
        {"1", "exit status 1"},
        {"65535", "exit status 65535"},
        {"65536", "exit status 0x10000"},
        {"0xC0000005", "exit status 0xc0000005"},
    };
    for (auto [code, expected] : cases) {
        auto [output, ended] = run(childProgram(), {"exit", code});
        EXPECT_EQ(ended.ok() ? "" : ended.error().text, expected) << code;
    }
}

TEST(ChildProcess, MissingProgramIsAnError) {
    TemporaryFolder folder;
    auto [output, ended] = run(toUtf8(folder.path() / "nothing.exe"), {});
    ASSERT_FALSE(ended.ok());
    EXPECT_NE(ended.error().text.find("CreateProcess"), std::string::npos) << ended.error().text;
}

TEST(ChildProcess, KillEndsWithCodeOne) {
    ProcessSpec spec;
    spec.program = childProgram();
    spec.arguments = {"sleep"};
    spec.window = Window::Hidden;
    spec.error = ErrorStream::Writer;  // a reader that must drain for the wait to return
    auto started = startProcess(std::move(spec));
    ASSERT_TRUE(started.ok()) << started.error().text;
    auto process = started.value().process;
    process->kill();
    Status ended = waitWithPatience(process);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().text, "exit status 1");
    process->kill();  // after the end: nothing happens
}

TEST(ChildProcess, SharedWriterKeepsTheOrderOfBothStreams) {
    Captured combined;
    ProcessSpec spec;
    spec.program = childProgram();
    spec.arguments = {"interleave", "300"};
    spec.window = Window::Hidden;
    spec.output = OutputStream::Writer;
    spec.outputWriter = combined.writer();
    spec.error = ErrorStream::SameAsOutput;
    auto started = startProcess(std::move(spec));
    ASSERT_TRUE(started.ok()) << started.error().text;
    Status ended = waitWithPatience(started.value().process);
    ASSERT_TRUE(ended.ok()) << ended.error().text;
    // Everything is there once the wait has returned, in the order it was written.
    std::string expected;
    for (int i = 1; i <= 300; ++i)
        expected += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
    EXPECT_EQ(combined.get(), expected);
}

TEST(ChildProcess, SeparateWritersEachGetTheirStream) {
    Captured output, error;
    ProcessSpec spec;
    spec.program = childProgram();
    spec.arguments = {"interleave", "50"};
    spec.window = Window::Hidden;
    spec.output = OutputStream::Writer;
    spec.outputWriter = output.writer();
    spec.error = ErrorStream::Writer;
    spec.errorWriter = error.writer();
    auto started = startProcess(std::move(spec));
    ASSERT_TRUE(started.ok()) << started.error().text;
    ASSERT_TRUE(waitWithPatience(started.value().process).ok());
    std::string expectedOutput, expectedError;
    for (int i = 1; i <= 50; ++i) {
        expectedOutput += "out " + std::to_string(i) + "\n";
        expectedError += "err " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(output.get(), expectedOutput);
    EXPECT_EQ(error.get(), expectedError);
}

TEST(Pipes, DataGoesThroughAndTheEndArrives) {
    ProcessSpec spec;
    spec.program = childProgram();
    spec.arguments = {"cat"};
    spec.window = Window::Hidden;
    spec.input = InputStream::Pipe;
    spec.output = OutputStream::Pipe;
    auto started = startProcess(std::move(spec));
    ASSERT_TRUE(started.ok()) << started.error().text;
    StartedProcess& child = started.value();

    // More than one pipe buffer, so the writer has to wait for the reader at least once.
    std::string sent(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
    std::string received;
    std::thread reader([&] {
        std::vector<char> buffer(50000);
        for (;;) {
            auto count = child.output.read(buffer.data(), buffer.size());
            if (!count || count.value() == 0) return;
            received.append(buffer.data(), count.value());
        }
    });
    Status written = child.input.writeAll(sent.data(), sent.size(), std::chrono::milliseconds(30000));
    child.input.close();
    reader.join();
    EXPECT_TRUE(written.ok()) << written.error().text;
    EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
    EXPECT_TRUE(waitWithPatience(child.process).ok());
}

TEST(Pipes, WriteFailsWhenTheReaderTakesNothing) {
    ProcessSpec spec;
    spec.program = childProgram();
    spec.arguments = {"sleep"};  // never reads its input
    spec.window = Window::Hidden;
    spec.input = InputStream::Pipe;
    auto started = startProcess(std::move(spec));
    ASSERT_TRUE(started.ok()) << started.error().text;
    StartedProcess& child = started.value();
    std::string data(8 * 1024 * 1024, 'x');
    Status written = child.input.writeAll(data.data(), data.size(), std::chrono::milliseconds(300));
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is(ErrorKind::Stalled)) << written.error().text;

    child.process->kill();
    (void)waitWithPatience(child.process);
    written = child.input.writeAll("abc", 3, std::chrono::milliseconds(300));
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is(ErrorKind::ReaderGone)) << written.error().text;
}

TEST(Inheritance, OnlyTheChildsOwnEndsAreInherited) {
    // An inheritable handle that belongs to nobody's standard streams must stay ours.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE semaphore = ::CreateSemaphoreW(&inheritable, 7, 100, nullptr);
    ASSERT_NE(semaphore, nullptr);
    auto [output, ended] =
        run(childProgram(), {"semaphore", std::to_string(reinterpret_cast<std::uintptr_t>(semaphore))});
    EXPECT_TRUE(ended.ok());
    EXPECT_EQ(output, "absent");
    ::CloseHandle(semaphore);
}

TEST(Inheritance, AnotherChildNeverHoldsAPipeOpen) {
    // The recorder's case: its input must end when we close it, even though a second child
    // was started while the pipe was open.
    ProcessSpec recorderSpec;
    recorderSpec.program = childProgram();
    recorderSpec.arguments = {"cat"};
    recorderSpec.window = Window::Hidden;
    recorderSpec.input = InputStream::Pipe;
    auto recorder = startProcess(std::move(recorderSpec));
    ASSERT_TRUE(recorder.ok()) << recorder.error().text;

    // Meanwhile, other starts with pipes run on another thread, with sleepers among them.
    std::vector<std::shared_ptr<ChildProcess>> sleepers;
    std::thread others([&] {
        for (int i = 0; i < 10; ++i) {
            ProcessSpec sleeper;
            sleeper.program = childProgram();
            sleeper.arguments = {"sleep"};
            sleeper.window = Window::Hidden;
            sleeper.input = InputStream::Pipe;
            sleeper.error = ErrorStream::Writer;
            auto started = startProcess(std::move(sleeper));
            if (started) sleepers.push_back(started.value().process);
        }
    });
    std::vector<std::shared_ptr<ChildProcess>> quick;
    for (int i = 0; i < 10; ++i) {
        ProcessSpec spec;
        spec.program = childProgram();
        spec.arguments = {"exit", "0"};
        spec.window = Window::Hidden;
        spec.output = OutputStream::Writer;
        auto started = startProcess(std::move(spec));
        ASSERT_TRUE(started.ok());
        quick.push_back(started.value().process);
    }
    others.join();

    // Had a sleeper inherited a copy of a quick child's output, that child's wait would not
    // return while the sleeper lives.
    for (auto& process : quick) EXPECT_TRUE(waitWithPatience(process).ok());
    recorder.value().input.close();
    EXPECT_TRUE(waitWithPatience(recorder.value().process).ok());
    for (auto& sleeper : sleepers) {
        sleeper->kill();
        (void)waitWithPatience(sleeper);
    }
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

TEST(Files, KindsAndFolders) {
    TemporaryFolder folder;
    const std::string base = toUtf8(folder.path());
    const std::string nested = base + "\\Rekaman \xC3\x9C\\a\\b";
    ASSERT_TRUE(createFolders(nested).ok());
    EXPECT_EQ(fileKind(nested), FileKind::Folder);
    ASSERT_TRUE(createFolders(nested).ok()) << "an existing folder is no error";
    const std::string mixed = base + "/mixed/separators\\here";
    ASSERT_TRUE(createFolders(mixed).ok());
    EXPECT_EQ(fileKind(base + "\\mixed\\separators\\here"), FileKind::Folder);

    const std::string file = nested + "\\ffmpeg.exe";
    std::ofstream(fromUtf8(file)) << "x";
    EXPECT_EQ(fileKind(file), FileKind::Other);
    EXPECT_EQ(fileKind(nested + "\\missing.exe"), FileKind::Missing);
    Status onFile = createFolders(file + "\\below");
    EXPECT_FALSE(onFile.ok());
}

TEST(Files, ExecutablePathIsThisProgram) {
    auto path = executablePath();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(fromUtf8(path.value()).filename(), "platform_windows_test.exe");
    EXPECT_EQ(fileKind(path.value()), FileKind::Other);
}

TEST(Environment, UnsetEmptyAndNonAscii) {
    {
        ScopedVariable unset(L"KELVRA_TEST_VARIABLE", nullptr);
        EXPECT_EQ(environment("KELVRA_TEST_VARIABLE"), std::nullopt);
    }
    {
        ScopedVariable empty(L"KELVRA_TEST_VARIABLE", L"");
        EXPECT_EQ(environment("KELVRA_TEST_VARIABLE"), std::optional<std::string>(""));
    }
    {
        ScopedVariable text(L"KELVRA_TEST_VARIABLE", L"C:\\Kamera \u00DC\\\U0001F3A5");
        EXPECT_EQ(environment("KELVRA_TEST_VARIABLE"),
                  std::optional<std::string>("C:\\Kamera \xC3\x9C\\\xF0\x9F\x8E\xA5"));
    }
}

TEST(PathSearch, OnlyAbsoluteFoldersOfPath) {
    TemporaryFolder folder;
    const fs::path good = folder.path() / fromUtf8("bin \xC3\x9C");
    const fs::path planted = folder.path() / "work";
    const fs::path asFolder = folder.path() / "folder";
    fs::create_directories(good);
    fs::create_directories(planted);
    fs::create_directories(asFolder / "ffmpeg.exe");  // a folder with the program's name
    std::ofstream(good / "ffmpeg.exe") << "x";
    std::ofstream(planted / "ffmpeg.exe") << "x";

    // The working folder holds a planted copy, and a relative entry names it too.
    const fs::path previous = fs::current_path();
    fs::current_path(planted);
    const std::wstring path = L".;work;" + asFolder.wstring() + L";\"" + good.wstring() + L"\"";
    {
        ScopedVariable variable(L"PATH", path.c_str());
        EXPECT_EQ(fromUtf8(searchPath("ffmpeg.exe")), good / "ffmpeg.exe");
        EXPECT_EQ(fromUtf8(searchPath("ffmpeg")), good / "ffmpeg.exe");
    }
    {
        ScopedVariable variable(L"PATH", L".;work;;");
        EXPECT_EQ(searchPath("ffmpeg.exe"), "");
    }
    fs::current_path(previous);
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
    ScopedVariable path(L"PATH", onPath.wstring().c_str());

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

TEST(Network, InterfaceAddressesHaveTheirPrefixes) {
    const std::vector<std::string> addresses = interfaceAddresses();
    bool loopback = false;
    for (const std::string& entry : addresses) {
        const std::size_t slash = entry.find('/');
        ASSERT_NE(slash, std::string::npos) << entry;
        const int prefix = std::stoi(entry.substr(slash + 1));
        EXPECT_GE(prefix, 0) << entry;
        EXPECT_LE(prefix, entry.find(':') == std::string::npos ? 32 : 128) << entry;
        if (entry.rfind("127.", 0) == 0) loopback = true;
    }
    EXPECT_TRUE(loopback) << "the loopback interface is listed on Windows and under Wine";
}

TEST(Network, WaitReadableTellsDataTimeoutAndClose) {
    namespace asio = boost::asio;
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(context), server(context);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    const NativeHandle handle = static_cast<NativeHandle>(server.native_handle());

    EXPECT_EQ(waitReadable(handle, 50ms), SocketEvent::Timeout);
    asio::write(client, asio::buffer("x", 1));
    EXPECT_EQ(waitReadable(handle, 30s), SocketEvent::Data);
    char byte;
    server.read_some(asio::buffer(&byte, 1));
    client.close();
    EXPECT_EQ(waitReadable(handle, 30s), SocketEvent::Closed);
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
        ScopedVariable first(L"ProgramFiles(x86)", empty.wstring().c_str());
        ScopedVariable second(L"ProgramFiles", programFiles.wstring().c_str());
        ScopedVariable third(L"LOCALAPPDATA", empty.wstring().c_str());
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
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    {
        ScopedVariable first(L"ProgramFiles(x86)", L"");
        ScopedVariable second(L"ProgramFiles", (folder.path() / "none").wstring().c_str());
        ScopedVariable third(L"LOCALAPPDATA", (folder.path() / "none").wstring().c_str());
        openUI("http://127.0.0.1:5");
    }
    EXPECT_EQ(firstLineOf(record), R"(["--app=http://127.0.0.1:5"])");
    fs::current_path(previous);
}

}  // namespace
}  // namespace kelvra::platform
