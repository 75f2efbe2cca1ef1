// The promises of platform.h, tested once and built for both systems: on Linux here, on
// Windows under Wine (tests/windows/run.sh). Children, their arguments, exits and kills; pipes
// and writers, a reader that stalls or goes; files, folders, the environment, the PATH search,
// interface addresses and waitReadable. The child is test_child (test_child.cpp). What only
// one system promises is tested beside this file: platform_linux_test.cpp here and
// tests/windows/platform_windows_test.cpp.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "platform/platform.h"
#include "platform_testing.h"

namespace kelvra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What platform.h leaves to each system.
#ifdef _WIN32
constexpr std::string_view killedText = "exit status 1";  // TerminateProcess(process, 1)
constexpr char pathListSeparator = ';';
#else
constexpr std::string_view killedText = "signal: killed";
constexpr char pathListSeparator = ':';
#endif

ProcessSpec childSpec(std::vector<std::string> arguments) {
    ProcessSpec spec;
    spec.program = childProgram();
    spec.arguments = std::move(arguments);
    spec.window = Window::Hidden;
    return spec;
}

// Runs `spec` with its output captured; returns the output and the wait.
std::pair<std::string, Status> run(ProcessSpec spec) {
    Captured output;
    spec.output = OutputStream::Writer;
    spec.outputWriter = output.writer();
    auto started = startProcess(std::move(spec));
    if (!started) return {"", Status(started.error())};
    Status ended = waitWithPatience(started.value().process);
    return {output.get(), ended};
}

// Runs `program` with `arguments` and its output captured; returns the output and the wait.
std::pair<std::string, Status> run(const std::string& program, std::vector<std::string> arguments) {
    ProcessSpec spec = childSpec(std::move(arguments));
    spec.program = program;
    return run(std::move(spec));
}

// A "sleep" child once it sleeps. Under Wine a console child killed while it is still starting
// can leave its conhost.exe behind, holding copies of the child's pipe ends open for good (a
// reader that never ends, a writer that stalls instead of losing its reader); a sleeper is
// killed only once it has said "asleep".
Result<StartedProcess> startSleeper(ProcessSpec spec) {
    Captured said;
    spec.program = childProgram();
    spec.arguments = {"sleep"};
    spec.output = OutputStream::Writer;
    spec.outputWriter = said.writer();
    auto started = startProcess(std::move(spec));
    if (!started) return started;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (said.get() != "asleep" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (said.get() == "asleep") return started;
    started.value().process->kill();
    (void)waitWithPatience(started.value().process);
    return Error{"the sleeper said \"" + said.get() + "\""};
}

std::string readAll(PipeReader& reader) {
    std::string received;
    std::vector<char> buffer(50000);
    for (;;) {
        auto count = reader.read(buffer.data(), buffer.size());
        if (!count || count.value() == 0) return received;
        received.append(buffer.data(), count.value());
    }
}

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------------------------
// Children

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
    const fs::path program = place / ("ffmpeg" + std::string(executableSuffix));
    fs::create_directories(place);
    fs::copy_file(fromUtf8(childProgram()), program);
    auto [output, ended] = run(toUtf8(program), {"args", "one", "two words"});
    ASSERT_TRUE(ended.ok()) << ended.error().text;
    EXPECT_EQ(output, R"(["one","two words"])");
}

TEST(ChildProcess, ABelowNormalChildYieldsToTheProgram) {
    std::string said[2];
    for (Priority priority : {Priority::Normal, Priority::Below}) {
        ProcessSpec spec = childSpec({"priority"});
        spec.priority = priority;
        auto [output, ended] = run(std::move(spec));
        ASSERT_TRUE(ended.ok()) << ended.error().text;
        said[priority == Priority::Below] = output;
    }
#ifdef _WIN32
    EXPECT_EQ(said[0], "normal");
    EXPECT_EQ(said[1], "below-normal");
#else
    // Relative to the program's own nice value, up to the system's highest.
    EXPECT_EQ(std::stoi(said[1]), std::min(19, std::stoi(said[0]) + 5)) << said[0] << " " << said[1];
#endif
}

TEST(ChildProcess, ExitCodesBecomeTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"0", ""},
        {"1", "exit status 1"},
        {"255", "exit status 255"},
    };
    for (auto [code, expected] : cases) {
        auto [output, ended] = run(childProgram(), {"exit", code});
        EXPECT_EQ(ended.ok() ? "" : ended.error().text, expected) << code;
    }
}

TEST(ChildProcess, AMissingProgramIsAnErrorThatNamesIt) {
    TemporaryFolder folder;
    const std::string missing = toUtf8(folder.path() / ("nothing" + std::string(executableSuffix)));
    ProcessSpec spec = childSpec({});
    spec.program = missing;
    spec.output = OutputStream::Writer;  // a reader task that sees the end of its pipe at once
    auto started = startProcess(std::move(spec));
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().text.find(missing), std::string::npos) << started.error().text;
}

TEST(ChildProcess, KillEndsTheChildAndWaitReturns) {
    ProcessSpec spec = childSpec({});
    spec.error = ErrorStream::Writer;  // a reader that must drain for the wait to return
    auto started = startSleeper(std::move(spec));
    ASSERT_TRUE(started.ok()) << started.error().text;
    auto process = started.value().process;
    EXPECT_FALSE(process->endsWithin(50ms)) << "the child sleeps until it is killed";
    process->kill();
    EXPECT_TRUE(process->endsWithin(patience));
    Status ended = waitWithPatience(process);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().text, killedText);
    process->kill();  // after the end: nothing happens
}

TEST(ChildProcess, ASharedWriterKeepsTheOrderOfBothStreams) {
    Captured combined;
    ProcessSpec spec = childSpec({"interleave", "300"});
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

TEST(ChildProcess, SeparateWritersEachGetTheirStreamAndItsEnd) {
    Captured output, error;
    bool outputEnded = false, errorEnded = false;
    ProcessSpec spec = childSpec({"interleave", "50"});
    spec.output = OutputStream::Writer;
    spec.outputWriter = [&, write = output.writer()](std::string_view chunk) {
        if (chunk.empty()) outputEnded = true;
        write(chunk);
    };
    spec.error = ErrorStream::Writer;
    spec.errorWriter = [&, write = error.writer()](std::string_view chunk) {
        if (chunk.empty()) errorEnded = true;
        write(chunk);
    };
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
    // The empty chunk that ends each stream has come before the wait returned.
    EXPECT_TRUE(outputEnded);
    EXPECT_TRUE(errorEnded);
}

// ---------------------------------------------------------------------------------------------
// Pipes

TEST(Pipes, DataGoesThroughAndTheEndArrives) {
    ProcessSpec spec = childSpec({"cat"});
    spec.input = InputStream::Pipe;
    spec.output = OutputStream::Pipe;
    auto started = startProcess(std::move(spec));
    ASSERT_TRUE(started.ok()) << started.error().text;
    StartedProcess& child = started.value();

    // More than one pipe buffer, so the writer has to wait for the reader at least once.
    std::string sent(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
    std::string received;
    std::thread reader([&] { received = readAll(child.output); });
    Status written = child.input.writeAll(sent.data(), sent.size(), patience);
    child.input.close();
    reader.join();
    EXPECT_TRUE(written.ok()) << written.error().text;
    EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
    EXPECT_TRUE(waitWithPatience(child.process).ok());
}

#ifndef _WIN32
// In the program, initialize() ignores SIGPIPE, so that a write to a pipe whose reader has gone
// fails instead of ending the program. (initialize() itself is not called here: it also holds
// back SIGTERM and SIGINT, and a test run must stay easy to interrupt.)
class BrokenPipesIgnored {
public:
    BrokenPipesIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~BrokenPipesIgnored() { ::sigaction(SIGPIPE, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};
#else
struct BrokenPipesIgnored {
    BrokenPipesIgnored() {}  // Windows has no such signal: the write fails by itself
};
#endif

TEST(Pipes, AWriteFailsWhenTheReaderStallsAndWhenItHasGone) {
    BrokenPipesIgnored ignored;
    ProcessSpec spec = childSpec({});
    spec.input = InputStream::Pipe;  // which the sleeper never reads
    auto started = startSleeper(std::move(spec));
    ASSERT_TRUE(started.ok()) << started.error().text;
    StartedProcess& child = started.value();
    // More than any pipe buffer: the writer must find that the reader takes nothing.
    const std::string data(8 * 1024 * 1024, 'x');
    Status written = child.input.writeAll(data.data(), data.size(), 300ms);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is(ErrorKind::Stalled)) << written.error().text;

    child.process->kill();
    (void)waitWithPatience(child.process);
    written = child.input.writeAll("abc", 3, patience);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is(ErrorKind::ReaderGone)) << written.error().text;
}

TEST(Pipes, AWriterKnowsWhatItsReaderHasNotReadAtMostItsCapacity) {
    ProcessSpec spec = childSpec({});
    spec.input = InputStream::Pipe;  // which the sleeper never reads
    auto started = startSleeper(std::move(spec));
    ASSERT_TRUE(started.ok()) << started.error().text;
    StartedProcess& child = started.value();
    const std::string data(1000, 'x');
    ASSERT_TRUE(child.input.writeAll(data.data(), data.size(), patience).ok());
    ASSERT_TRUE(child.input.writeAll(data.data(), data.size(), patience).ok());
#ifdef _WIN32
    EXPECT_EQ(child.input.unread(), PipeWriter::capacity);  // cannot be asked: the most it holds
#else
    EXPECT_EQ(child.input.unread(), 2000u);
#endif
    // What it can hold is what the skip ahead of the live decoder cannot see.
    const std::string more(8 * 1024 * 1024, 'x');
    EXPECT_FALSE(child.input.writeAll(more.data(), more.size(), 300ms).ok());
    EXPECT_LE(child.input.unread(), PipeWriter::capacity);
    child.process->kill();
    (void)waitWithPatience(child.process);
}

TEST(Pipes, AnotherChildNeverHoldsAPipeOpen) {
    // The recorder's case: its input must end when we close it, even though other children
    // were started while the pipe was open.
    ProcessSpec recorderSpec = childSpec({"cat"});
    recorderSpec.input = InputStream::Pipe;
    auto recorder = startProcess(std::move(recorderSpec));
    ASSERT_TRUE(recorder.ok()) << recorder.error().text;

    // Meanwhile, other starts with pipes run on another thread, with sleepers among them.
    std::vector<std::shared_ptr<ChildProcess>> sleepers;
    std::thread others([&] {
        for (int i = 0; i < 10; ++i) {
            ProcessSpec sleeper = childSpec({});
            sleeper.input = InputStream::Pipe;
            sleeper.error = ErrorStream::Writer;
            auto started = startSleeper(std::move(sleeper));
            EXPECT_TRUE(started.ok()) << started.error().text;
            if (started) sleepers.push_back(started.value().process);
        }
    });
    std::vector<std::shared_ptr<ChildProcess>> quick;
    for (int i = 0; i < 10; ++i) {
        ProcessSpec spec = childSpec({"exit", "0"});
        spec.output = OutputStream::Writer;
        auto started = startProcess(std::move(spec));
        EXPECT_TRUE(started.ok()) << started.error().text;
        if (started) quick.push_back(started.value().process);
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

// ---------------------------------------------------------------------------------------------
// Files, folders, environment

TEST(Files, KindsAndFolders) {
    TemporaryFolder folder;
    const fs::path nested = folder.path() / fromUtf8("Rekaman \xC3\x9C") / "a" / "b";
    ASSERT_TRUE(createFolders(toUtf8(nested)).ok());
    EXPECT_EQ(fileKind(toUtf8(nested)), FileKind::Folder);
    EXPECT_TRUE(createFolders(toUtf8(nested)).ok()) << "an existing folder is no error";

    const fs::path file = nested / "ffmpeg";
    std::ofstream(file) << "x";
    EXPECT_EQ(fileKind(toUtf8(file)), FileKind::Other);
    EXPECT_EQ(fileKind(toUtf8(nested / "missing")), FileKind::Missing);
    EXPECT_FALSE(createFolders(toUtf8(file / "below")).ok()) << "a file in the way";
    EXPECT_FALSE(createFolders(toUtf8(file)).ok()) << "a file where the folder should be";
    EXPECT_FALSE(createFolders("").ok());

    // Files only, their names as UTF-8; a folder that is not there has none.
    std::ofstream(nested / fromUtf8("Kelvra \xC3\x9C.mp4.part")) << "x";
    ASSERT_TRUE(createFolders(toUtf8(nested / "c")).ok());
    std::vector<std::string> names = filesIn(toUtf8(nested));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Kelvra \xC3\x9C.mp4.part", "ffmpeg"}));
    EXPECT_TRUE(filesIn(toUtf8(nested / "missing")).empty());
}

TEST(Files, ANewFileIsCreatedOnlyWhereNothingIs) {
    TemporaryFolder folder;
    const std::string name = toUtf8(folder.path() / fromUtf8("Kelvra \xC3\x9C.mp4"));
    EXPECT_EQ(createNewFile(name), NewFile::Created);
    EXPECT_EQ(fileKind(name), FileKind::Other);
    std::ofstream(fromUtf8(name), std::ios::binary) << "recorded";
    EXPECT_EQ(createNewFile(name), NewFile::Exists);
    EXPECT_EQ(contentOf(fromUtf8(name)), "recorded") << "an existing file is left as it is";
    EXPECT_EQ(createNewFile(toUtf8(folder.path() / "missing" / "file.mp4")), NewFile::Failed);
}

TEST(Files, ReplaceFilePutsOneFileInThePlaceOfAnother) {
    TemporaryFolder folder;
    const fs::path from = folder.path() / "copy.mp4", to = folder.path() / fromUtf8("Kelvra \xC3\x9C.mp4");
    std::ofstream(from, std::ios::binary) << "ordinary";
    std::ofstream(to, std::ios::binary) << "fragmented";
    ASSERT_TRUE(replaceFile(toUtf8(from), toUtf8(to)).ok());
    EXPECT_EQ(contentOf(to), "ordinary");
    EXPECT_EQ(fileKind(toUtf8(from)), FileKind::Missing);

    // Into an empty place, too; a source that is not there is an error and changes nothing.
    const fs::path elsewhere = folder.path() / "moved.mp4";
    ASSERT_TRUE(replaceFile(toUtf8(to), toUtf8(elsewhere)).ok());
    EXPECT_EQ(contentOf(elsewhere), "ordinary");
    EXPECT_FALSE(replaceFile(toUtf8(from), toUtf8(elsewhere)).ok());
    EXPECT_EQ(contentOf(elsewhere), "ordinary");
}

// The finishing copy's check reads two indexes this way: a few bytes here and there, some of
// them beyond 4 GiB in a long recording.
TEST(Files, AReadOnlyFileIsReadAtAnyOffset) {
    TemporaryFolder folder;
    const fs::path path = folder.path() / fromUtf8("Kelvra \xC3\x9C.mp4");
    // A byte beyond 4 GiB: the offset's high half must reach the system (a hole before it
    // costs no disk).
    constexpr std::uint64_t highOffset = (std::uint64_t{5} << 30) + 3;
    {
        std::ofstream out(path, std::ios::binary);
        out << "ftypmoov";
        out.seekp(static_cast<std::streamoff>(highOffset));
        out << 'K';
    }
    auto file = ReadOnlyFile::open(toUtf8(path));
    ASSERT_TRUE(file.ok()) << file.error().text;
    auto size = file.value().size();
    ASSERT_TRUE(size.ok()) << size.error().text;
    EXPECT_EQ(size.value(), highOffset + 1);

    auto read = [&](std::uint64_t offset, std::size_t count) -> Result<std::string> {
        std::string bytes(count, '\0');
        Status done = file.value().readAt(
            offset, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
        if (!done) return done.error();
        return bytes;
    };
    struct Case {
        std::uint64_t offset;
        std::size_t count;
        const char* bytes;  // null: an error
    };
    for (const Case& c : {Case{4, 4, "moov"}, Case{0, 4, "ftyp"}, Case{highOffset, 1, "K"},
                          Case{highOffset - 1, 2, "\0K"}, Case{highOffset, 2, nullptr},
                          Case{highOffset + 1, 1, nullptr}, Case{highOffset + 100, 1, nullptr}}) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
        Result<std::string> got = read(c.offset, c.count);
        if (c.bytes) {
            ASSERT_TRUE(got.ok()) << got.error().text;
            EXPECT_EQ(got.value(), std::string(c.bytes, c.count));
        } else {
            ASSERT_FALSE(got.ok()) << "read beyond the end";
            EXPECT_NE(got.error().text.find(toUtf8(path)), std::string::npos) << got.error().text;
        }
    }

    // Renamed while open: the rename is not refused, and the reads reach the same file.
    const fs::path moved = folder.path() / "moved.mp4";
    ASSERT_TRUE(replaceFile(toUtf8(path), toUtf8(moved)).ok());
    Result<std::string> after = read(highOffset - 1, 2);
    ASSERT_TRUE(after.ok()) << after.error().text;
    EXPECT_EQ(after.value(), std::string("\0K", 2));

    auto missing = ReadOnlyFile::open(toUtf8(path));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().text.find(toUtf8(path)), std::string::npos) << missing.error().text;
}

// Whether the bytes reach the disk no test can see short of a power cut; what it can see is
// that a flush leaves the file as it was and names what it could not flush.
TEST(Files, FlushingAFileAndItsFolder) {
    TemporaryFolder folder;
    const fs::path path = folder.path() / fromUtf8("Kelvra \xC3\x9C.mp4.part");
    std::ofstream(path, std::ios::binary) << "ordinary";
    Status flushed = flushFile(toUtf8(path));
    EXPECT_TRUE(flushed.ok()) << flushed.error().text;
    EXPECT_EQ(contentOf(path), "ordinary");
    flushed = flushFolder(toUtf8(folder.path()));
    EXPECT_TRUE(flushed.ok()) << flushed.error().text;

    const std::string missing = toUtf8(folder.path() / "missing.mp4");
    flushed = flushFile(missing);
    ASSERT_FALSE(flushed.ok());
    EXPECT_NE(flushed.error().text.find(missing), std::string::npos) << flushed.error().text;
    EXPECT_EQ(fileKind(missing), FileKind::Missing) << "nothing is created";
}

TEST(Files, ExecutablePathIsThisProgram) {
    auto path = executablePath();
    ASSERT_TRUE(path.ok()) << path.error().text;
    EXPECT_EQ(fromUtf8(path.value()).filename(), "kelvra_unit" + std::string(executableSuffix));
    EXPECT_EQ(fileKind(path.value()), FileKind::Other);
}

TEST(Environment, SetEmptyAndUnset) {
    const std::string name = "KELVRA_TEST_VARIABLE";
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"C:\\Kamera \xC3\x9C", "set"},
        {"", "empty"},
        {std::nullopt, "unset"},
    };
    for (const auto& [value, what] : cases) {
        ScopedVariable variable(name, value);
        EXPECT_EQ(environment(name), value) << what;
    }
}

TEST(PathSearch, OnlyAbsoluteFoldersOfPath) {
    // The working folder holds a planted copy, and relative entries name it too; a folder
    // named like the program comes first. Only the absolute folder that holds the program counts.
    TemporaryFolder folder;
    const std::string program = "ffmpeg" + std::string(executableSuffix);
    const fs::path good = folder.path() / fromUtf8("bin \xC3\x9C");
    const fs::path work = folder.path() / "work";
    const fs::path asFolder = folder.path() / "folder";
    fs::create_directories(good);
    fs::create_directories(work / "work");
    fs::create_directories(asFolder / program);
    for (const fs::path& copy : {good / program, work / program, work / "work" / program}) {
        fs::copy_file(fromUtf8(childProgram()), copy);
        EXPECT_EQ(fileKind(toUtf8(copy)), FileKind::Other);
    }
    ScopedWorkingFolder inWork(work);

    const std::string separator(1, pathListSeparator);
    const std::string relative = "." + separator + "work" + separator + separator;
    struct Case {
        std::string path;
        fs::path found;  // empty: nothing
    };
    const Case cases[] = {
        {relative + toUtf8(asFolder) + separator + toUtf8(good), good / program},
        {toUtf8(good) + std::string(1, pathSeparator), good / program},  // a trailing separator
        {relative, {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        ScopedVariable path("PATH", c.path);
        EXPECT_EQ(fromUtf8(searchPath("ffmpeg")), c.found) << c.path;
    }
    ScopedVariable unset("PATH", std::nullopt);
    EXPECT_EQ(searchPath("ffmpeg"), "");
}

// ---------------------------------------------------------------------------------------------
// Network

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
    EXPECT_TRUE(loopback) << "the loopback interface is listed";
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
    EXPECT_EQ(waitReadable(handle, patience), SocketEvent::Data);
    EXPECT_EQ(waitReadable(handle, patience), SocketEvent::Data) << "the byte is still there";
    char byte;
    server.read_some(asio::buffer(&byte, 1));
    client.close();
    EXPECT_EQ(waitReadable(handle, patience), SocketEvent::Closed);
}

}  // namespace
}  // namespace kelvra::platform
