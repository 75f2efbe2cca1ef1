#pragma once

// The one interface between Kelvra and the operating system. Everything that needs an OS
// header lives behind it: platform.cpp holds what both systems share; each system does the
// rest its own way, child processes and their pipes in process_linux.cpp and
// process_windows.cpp, everything else in platform_linux.cpp and platform_windows.cpp. Text is
// UTF-8 on this side; the Windows implementation converts to UTF-16 at each API call. The
// promises below are tested once for both systems (tests/unit/platform/platform_contract_test.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/local_time.h"
#include "base/result.h"

namespace kelvra::platform {

#ifdef _WIN32
inline constexpr char pathSeparator = '\\';
inline constexpr std::string_view executableSuffix = ".exe";
#else
inline constexpr char pathSeparator = '/';
inline constexpr std::string_view executableSuffix = "";
#endif

// Called once at program start, before any other task exists (signal dispositions, sockets).
void initialize();

// Gives the memory that freed blocks leave in the middle of the heap back to the system. A
// ring of the last seconds frees its oldest packets while it takes new ones of other sizes;
// the holes between them stay resident until this is called (every few seconds is enough).
void releaseFreeMemory();

// Ending the program from outside, politely: SIGTERM, SIGINT and SIGHUP on POSIX (a service
// manager, a log-out, Ctrl+C). initialize() holds these signals back in every thread; this
// starts the task that takes them, one at a time, and calls `onSignal` with each one's number
// on that task. When the task cannot start, the signals get their default action back in the
// calling thread and the threads it starts later (they end the program at once) and the error
// is returned. On Windows, where a program without a console is ended only by itself or by
// force, it does nothing.

Status watchEndSignals(std::function<void(int)> onSignal);

// ---------------------------------------------------------------------------------------------
// Handles and pipes

// A file descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle invalidHandle = -1;

// Sole owner of one OS handle; closes it on destruction.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(NativeHandle handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept;
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { close(); }

    NativeHandle get() const { return handle_; }
    bool valid() const { return handle_ != invalidHandle; }
    // Hands the handle over; this owner forgets it without closing it.
    NativeHandle release();
    // Closes the handle now; failures are ignored.
    void close();

private:
    NativeHandle handle_ = invalidHandle;
};

// The read end of a pipe from a child process.
class PipeReader {
public:
    PipeReader() = default;
    explicit PipeReader(UniqueHandle handle) : handle_(std::move(handle)) {}

    bool valid() const { return handle_.valid(); }
    // Blocks until some bytes arrive. 0 bytes means the other end was closed.
    Result<std::size_t> read(void* data, std::size_t size);

private:
    UniqueHandle handle_;
};

// What a pipe into a child holds that the child has not read yet, at most. Small: what a child
// has not read yet is data it is behind on (the live decoder's delay hides there), and a writer
// that must not wait for it has a queue of its own.
#ifdef _WIN32
inline constexpr std::size_t childInputPipeBytes = 128 * 1024;
#else
inline constexpr std::size_t childInputPipeBytes = 64 * 1024;  // Linux's default
#endif

// The write end of a pipe into a child process.
class PipeWriter {
public:
    static constexpr std::size_t capacity = childInputPipeBytes;

    PipeWriter() = default;
    explicit PipeWriter(UniqueHandle handle) : handle_(std::move(handle)) {}

    bool valid() const { return handle_.valid(); }
    // Writes every byte. Fails with ErrorKind::ReaderGone when the reader has gone, and with
    // ErrorKind::Stalled when the reader takes nothing for longer than stallLimit (progress of
    // any size restarts the limit).
    Status writeAll(const void* data, std::size_t size, std::chrono::milliseconds stallLimit);
    // How many bytes written are still in the pipe, not yet read; capacity where the system
    // cannot tell (Windows: an anonymous pipe's write end cannot be asked).
    std::size_t unread() const;
    // The reader sees the end of its input once every copy of this end is closed.
    void close() { handle_.close(); }

private:
    UniqueHandle handle_;
};

// ---------------------------------------------------------------------------------------------
// Child processes

enum class Window { Normal, Hidden };

// Whether a child may go on running once the program has ended, however it ends (an exit, a
// crash, a kill, "End task").
enum class Lifetime {
    // Ended by the system together with the program: a tool that would otherwise hold a port,
    // a device or a pipe for nobody. On Windows the child runs in a job object that only the
    // program holds, on Linux it asks for SIGKILL when its parent goes.
    TiedToProgram,
    // Runs on by itself: a recorder that finishes its file once its input ends, a browser
    // window.
    MayOutliveProgram,
};

// Receives a child's output chunk by chunk, on a reader task of its own; an empty chunk, last,
// marks the end of the stream.
using ChunkWriter = std::function<void(std::string_view)>;

// The share of the processors a child gets beside the program's other work. Below: a tool
// whose work may wait (a recorder with a queue in front of it), so that the live picture keeps
// its pace on a machine with few cores (nice 5 on POSIX, BELOW_NORMAL_PRIORITY_CLASS on
// Windows).
enum class Priority { Normal, Below };

enum class InputStream { Null, Pipe };
enum class OutputStream { Null, Pipe, Writer };
enum class ErrorStream { Null, Writer, SameAsOutput };

struct ProcessSpec {
    std::string program;                 // an absolute or relative path, never searched for
    std::vector<std::string> arguments;  // each arrives as one argument, the program excluded
    Window window = Window::Normal;
    Lifetime lifetime = Lifetime::TiedToProgram;
    Priority priority = Priority::Normal;
    InputStream input = InputStream::Null;
    OutputStream output = OutputStream::Null;
    ErrorStream error = ErrorStream::Null;
    ChunkWriter outputWriter;  // with OutputStream::Writer; also gets the error stream with
                               // ErrorStream::SameAsOutput (one pipe, so the order is kept)
    ChunkWriter errorWriter;   // with ErrorStream::Writer
};

// A started child process. kill() may be called from any thread at any time; wait() by
// exactly one thread.
class ChildProcess {
public:
    struct Impl;
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Forced termination; returns at once. Does nothing once the process has been collected.
    void kill();
    // Returns once the process has ended and every ChunkWriter stream has been read to its end.
    // No error for exit code 0; otherwise "exit status N" (see formatExitCode) or the
    // platform's own text, such as "signal: killed" on POSIX.
    Status wait();
    // True once the process has ended, false when `limit` passes first; collects nothing, so
    // wait() still follows.
    bool endsWithin(std::chrono::milliseconds limit);

private:
    std::unique_ptr<Impl> impl_;
};

struct StartedProcess {
    std::shared_ptr<ChildProcess> process;
    PipeWriter input;   // with InputStream::Pipe
    PipeReader output;  // with OutputStream::Pipe
};

// Starts a child. Pipe ends never leak into other children. Each ChunkWriter stream is read by
// a background task of its own, started before the child. On failure nothing is left running.
// On Linux every child is forked by one long-lived task of the platform layer, whoever asks,
// because Linux delivers a child's parent-death signal when the forking thread ends; a start
// fails when that task cannot be had.
Result<StartedProcess> startProcess(ProcessSpec spec);

// "exit status N" below 65536, else "exit status 0x" and lower-case hex digits.
std::string formatExitCode(std::uint32_t code);

// The Windows command line that CommandLineToArgvW splits back into exactly `arguments`.
// The first item is the program.
std::string quoteWindowsCommandLine(const std::vector<std::string>& arguments);

// ---------------------------------------------------------------------------------------------
// Files, folders, environment

enum class FileKind { Missing, Folder, Other };

// The kind of the entry at `path`, links followed.
FileKind fileKind(const std::string& path);
// Creates `path` and its missing parents (permission 0755 on POSIX).
Status createFolders(const std::string& path);
// The names of the files (not folders) directly in `folder`, in no particular order; empty when
// it cannot be read.
std::vector<std::string> filesIn(const std::string& folder);

// Creates an empty file at `path` if, and only if, nothing is there yet: of two programs that
// try the same name at the same moment exactly one gets Created.
enum class NewFile { Created, Exists, Failed };
NewFile createNewFile(const std::string& path);
// Removes the file at `path`; failures are ignored.
void removeFile(const std::string& path);
// Puts the file at `from` in the place of the file at `to`, in one step: a reader sees the old
// file or the new one, never neither.
Status replaceFile(const std::string& from, const std::string& to);
// Writes the file at `path` through to the disk, its data and what it takes to find it again
// (fsync on Linux, FlushFileBuffers on Windows): what a power cut must not lose before the
// file takes another's place.
Status flushFile(const std::string& path);
// Writes the entries of the folder at `path` through to the disk, so that a replaceFile into
// it outlives a power cut (fsync of the folder on Linux; on Windows nothing more is needed,
// replaceFile's move is written through).
Status flushFolder(const std::string& path);

// A file opened for reading only and read at any offset: a read moves no position that
// another read relies on. Opening it stands in no one's way: others may read, write, rename
// or remove the file meanwhile (on Windows it is shared for all of these), and reads go on
// reaching the file that was opened.
class ReadOnlyFile {
public:
    static Result<ReadOnlyFile> open(const std::string& path);

    // The file's size now.
    Result<std::uint64_t> size() const;
    // Fills `into` with the bytes at `offset`; an error when the file ends before it is full or
    // a read fails.
    Status readAt(std::uint64_t offset, std::span<std::uint8_t> into) const;

private:
    ReadOnlyFile(UniqueHandle handle, std::string path)
        : handle_(std::move(handle)), path_(std::move(path)) {}

    UniqueHandle handle_;
    std::string path_;  // for the errors
};

// The full path of the running executable.
Result<std::string> executablePath();
// The value of an environment variable; nullopt when unset.
std::optional<std::string> environment(const std::string& name);
// The first "<name><executableSuffix>" (the suffix not doubled, in any letter case) in an
// absolute folder of PATH that is a file the system would run (on Linux: with an execute
// permission); empty when none. Never the working folder, never a relative PATH entry.
std::string searchPath(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Network, time, output

// Every interface address of the host as "address/prefix", in the order the OS lists them.
std::vector<std::string> interfaceAddresses();

LocalTime localNow();

// Writes `line` (which carries its own line feed) to the standard error stream; failures
// are ignored.
void writeStandardError(std::string_view line);

// Opens `url` in a browser app window; absorbs every failure.
void openUI(const std::string& url);

// Ends the process at once with `status`, running no destructors.
[[noreturn]] void exitProcess(int status);

// What a socket has to say after waiting up to `timeout` for it to become readable.
enum class SocketEvent { Timeout, Data, Closed };
SocketEvent waitReadable(NativeHandle socket, std::chrono::milliseconds timeout);

// What a wait on a non-blocking socket is for.
enum class SocketWait { Readable, Writable };
// Waits up to `timeout` until `socket` (non-blocking) can be read (bytes, its end, an error) or
// written (room, an error), or until another thread shuts it down (shutdownSocket). True when
// one of these happened, false when the time passed; the next read or write says which. A
// signal may end the wait early, so callers wait again until their own deadline.
bool waitSocket(NativeHandle socket, SocketWait what, std::chrono::milliseconds timeout);
// Shuts down both directions of a connected socket without closing it: its peer sees the end,
// the socket's reads give its end, and a thread waiting on it in waitSocket wakes. Any thread
// may call it while the socket is open; the socket's owner still closes it.
void shutdownSocket(NativeHandle socket);
// How many of the bytes written to a connected TCP socket its peer has acknowledged so far: it
// grows whenever the peer takes some, even while the system offers no room to write yet.
// Nullopt where the system does not tell (Windows before 10 version 1703, Wine).
std::optional<std::uint64_t> bytesTaken(NativeHandle socket);

// ---------------------------------------------------------------------------------------------
// HTTP(S) client, for the update check

struct FetchLimits {
    std::chrono::milliseconds total;  // the whole exchange, redirects and body included
    int maxRedirects;
    std::size_t maxBody;
};

// GET `url`, following redirects; the body of the final response, whatever its status code.
// Certificates are verified against the platform's store.
Result<std::string> fetch(const std::string& url, const FetchLimits& limits);

}  // namespace kelvra::platform
