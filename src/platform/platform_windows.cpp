// The Windows side of the platform layer. Text is UTF-8 everywhere else in the program; it
// becomes UTF-16 here, at each API call, and comes back as UTF-8.

// SIO_TCP_INFO's TCP_INFO_v0 is declared only for Windows 10 version 1703 and later; on an
// older system the call fails and bytesTaken tells nothing.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mstcpip.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/paths.h"
#include "base/text.h"
#include "platform/process_internal.h"
#include "platform/windows_text.h"

namespace kelvra::platform {

using windows::narrow;
using windows::widen;
namespace {

HANDLE handleOf(NativeHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}
NativeHandle nativeOf(HANDLE handle) {
    return reinterpret_cast<NativeHandle>(handle);
}

// The system's own text for an error code, without its trailing line break.
std::string errorMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer) {
        text = narrow(std::wstring_view(buffer, length));
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
    }
    if (buffer) ::LocalFree(buffer);
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

// The kind a caller may act on, from the error code.
ErrorKind kindOf(DWORD code) {
    switch (code) {
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return ErrorKind::ReaderGone;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_TOO_MANY_OPEN_FILES:
            return ErrorKind::NoResources;
        default:
            return ErrorKind::Other;
    }
}

Error systemError(std::string_view call, DWORD code) {
    return Error{std::string(call) + ": " + errorMessage(code), kindOf(code)};
}

Error lastError(std::string_view call) {
    return systemError(call, ::GetLastError());
}

// Pipes are made with a buffer large enough for a whole picture, so the frame writer rarely
// has to wait for the recorder and the decoder rarely for the splitter.
constexpr DWORD pipeBufferSize = 1 << 20;
// Non-blocking writes are all or nothing under some implementations (Wine's among them), so a
// write never asks for more than a small part of the buffer at once.
constexpr DWORD writeChunkSize = 64 * 1024;

}  // namespace

void initialize() {
    // Nothing to do: Winsock is started by Asio with the first socket, and a write to a pipe
    // whose reader has gone fails with an error instead of a signal.
}

Status watchEndSignals(std::function<void(int)>) {
    return {};
}

// ---------------------------------------------------------------------------------------------
// Handles and pipes

void UniqueHandle::close() {
    if (handle_ != invalidHandle) ::CloseHandle(handleOf(handle_));
    handle_ = invalidHandle;
}

Result<std::size_t> PipeReader::read(void* data, std::size_t size) {
    // The end of a pipe shows as ERROR_BROKEN_PIPE; a read of zero bytes that succeeds is a
    // zero-length write by the child, not the end, and is read past.
    const HANDLE pipe = handleOf(handle_.get());
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    for (;;) {
        DWORD count = 0;
        if (::ReadFile(pipe, data, wanted, &count, nullptr)) {
            if (count > 0 || wanted == 0) return static_cast<std::size_t>(count);
            continue;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
        return systemError("ReadFile", error);
    }
}

Status PipeWriter::writeAll(const void* data, std::size_t size, std::chrono::milliseconds stallLimit) {
    // Anonymous pipes have no overlapped I/O, so the write end is put in PIPE_NOWAIT mode
    // (startProcess): a write takes what fits and returns at once. A reader that takes nothing
    // shows as writes that keep taking nothing; the short sleeps between them are the price.
    const auto* bytes = static_cast<const char*>(data);
    const HANDLE pipe = handleOf(handle_.get());
    auto lastProgress = std::chrono::steady_clock::now();
    DWORD pause = 1;
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, writeChunkSize));
        DWORD written = 0;
        if (!::WriteFile(pipe, bytes, chunk, &written, nullptr)) {
            DWORD error = ::GetLastError();
            if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE)
                return Error{"write: the reader has gone", ErrorKind::ReaderGone};
            return systemError("WriteFile", error);
        }
        if (written > 0) {
            bytes += written;
            size -= written;
            lastProgress = std::chrono::steady_clock::now();
            pause = 1;
            continue;
        }
        if (std::chrono::steady_clock::now() - lastProgress >= stallLimit)
            return Error{"write: the reader took nothing for too long", ErrorKind::Stalled};
        ::Sleep(pause);
        pause = std::min<DWORD>(pause * 2, 10);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Child processes

namespace detail {

struct SystemProcess {
    UniqueHandle process;  // kept open until destruction, so kill() never meets a reused id
};

void SystemProcessDeleter::operator()(SystemProcess* process) const {
    delete process;
}

// Both ends are made non-inheritable; the child's end is made inheritable by spawn() only for
// its own CreateProcessW, and listed there as the only handles to inherit.
Result<PipePair> makePipe(PipeUse use) {
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, pipeBufferSize)) return lastError("CreatePipe");
    PipePair pipe{UniqueHandle(nativeOf(read)), UniqueHandle(nativeOf(write))};
    if (use == PipeUse::ChildReads) {
        // Anonymous pipes have no overlapped I/O; PIPE_NOWAIT makes a write take what fits and
        // return at once (see PipeWriter::writeAll).
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        if (!::SetNamedPipeHandleState(write, &mode, nullptr, nullptr))
            return lastError("SetNamedPipeHandleState");
    }
    return pipe;
}

namespace {

Result<UniqueHandle> openNullDevice() {
    HANDLE handle = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError("CreateFile NUL");
    return UniqueHandle(nativeOf(handle));
}

// The attribute list that names the handles a child may inherit; deleted on every path.
class InheritList {
public:
    Status build(std::vector<HANDLE>& handles) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
            return lastError("InitializeProcThreadAttributeList");
        list_ = list;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                         handles.size() * sizeof(HANDLE), nullptr, nullptr))
            return lastError("UpdateProcThreadAttribute");
        return {};
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
    ~InheritList() {
        if (list_) ::DeleteProcThreadAttributeList(list_);
    }

private:
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The job object that holds every child tied to the program. Only the program has a handle to
// it (not inheritable, never handed out, never closed), and it kills what it holds when its
// last handle closes: when the program ends, however it ends (an exit, a crash, "End task"),
// the system ends the tied children too. When the program itself already runs in a job (a
// console's, a launcher's), its children start in that one and ours nests inside it, which
// Windows allows from Windows 8 on.
Result<HANDLE> programJob() {
    static std::mutex lock;
    static HANDLE job = nullptr;  // guarded by lock; made by the first tied start that succeeds
    std::lock_guard guard(lock);
    if (job) return job;
    HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
    if (!created) return lastError("CreateJobObject");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        Error error = lastError("SetInformationJobObject");
        ::CloseHandle(created);
        return error;
    }
    job = created;
    return job;
}

}  // namespace

Result<SystemProcessPtr> spawn(const ProcessSpec& spec, const ChildStreams& streams) {
    // A tied child joins the job before it runs any code of its own, so neither it nor a
    // process it starts can escape: it is created suspended, put in the job, then let go.
    HANDLE job = nullptr;
    if (spec.lifetime == Lifetime::TiedToProgram) {
        auto made = programJob();
        if (!made) return made.error();
        job = made.value();
    }

    // Streams without a pipe read from or write to the null device.
    UniqueHandle nullDevice;
    if (streams.input == invalidHandle || streams.output == invalidHandle || streams.error == invalidHandle) {
        auto opened = openNullDevice();
        if (!opened) return opened.error();
        nullDevice = std::move(opened.value());
    }
    const auto childEnd = [&](NativeHandle handle) {
        return handleOf(handle != invalidHandle ? handle : nullDevice.get());
    };
    const HANDLE childInput = childEnd(streams.input);
    const HANDLE childOutput = childEnd(streams.output);
    const HANDLE childError = childEnd(streams.error);

    std::vector<HANDLE> inherited;
    for (HANDLE handle : {childInput, childOutput, childError})
        if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end())
            inherited.push_back(handle);
    for (HANDLE handle : inherited)
        if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            return lastError("SetHandleInformation");

    InheritList inheritList;
    if (Status built = inheritList.build(inherited); !built) return built.error();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = childInput;
    startup.StartupInfo.hStdOutput = childOutput;
    startup.StartupInfo.hStdError = childError;
    startup.lpAttributeList = inheritList.get();
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
    if (job) flags |= CREATE_SUSPENDED;
    if (spec.window == Window::Hidden) {
        // No window for the program, and no console window for a console program like FFmpeg.
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
        flags |= CREATE_NO_WINDOW;
    }

    std::vector<std::string> items;
    items.reserve(spec.arguments.size() + 1);
    items.push_back(spec.program);
    items.insert(items.end(), spec.arguments.begin(), spec.arguments.end());
    const std::wstring application = widen(spec.program);
    std::wstring commandLine = widen(quoteWindowsCommandLine(items));

    PROCESS_INFORMATION created{};
    const BOOL started = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                          flags, nullptr, nullptr, &startup.StartupInfo, &created);
    const DWORD startError = ::GetLastError();
    if (!started) return Error{"CreateProcess " + spec.program + ": " + errorMessage(startError)};
    UniqueHandle thread(nativeOf(created.hThread));
    SystemProcessPtr process(new SystemProcess);
    process->process = UniqueHandle(nativeOf(created.hProcess));
    if (job) {
        // A child that cannot join the job is not started at all: run outside it, it would
        // outlive the program, holding its port or device for nobody. The start fails with
        // the reason instead, and the suspended child is ended before it has done anything.
        if (!::AssignProcessToJobObject(job, created.hProcess)) {
            Error error = lastError("AssignProcessToJobObject " + spec.program);
            ::TerminateProcess(created.hProcess, 1);
            return error;
        }
        if (::ResumeThread(created.hThread) == static_cast<DWORD>(-1)) {
            Error error = lastError("ResumeThread " + spec.program);
            ::TerminateProcess(created.hProcess, 1);
            return error;
        }
    }
    return process;
}

void kill(SystemProcess& process) {
    // Fails harmlessly once the process has ended; the exit code of a killed process is 1.
    ::TerminateProcess(handleOf(process.process.get()), 1);
}

Status awaitEnd(SystemProcess& process) {
    if (::WaitForSingleObject(handleOf(process.process.get()), INFINITE) != WAIT_OBJECT_0)
        return lastError("WaitForSingleObject");
    return {};
}

bool awaitEndFor(SystemProcess& process, std::chrono::milliseconds limit) {
    const DWORD milliseconds = static_cast<DWORD>(std::min<long long>(limit.count(), INFINITE - 1));
    return ::WaitForSingleObject(handleOf(process.process.get()), milliseconds) != WAIT_TIMEOUT;
}

Status collect(SystemProcess& process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(handleOf(process.process.get()), &code)) return lastError("GetExitCodeProcess");
    if (code == 0) return {};
    return Error{formatExitCode(code)};
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Files, folders, environment

FileKind fileKind(const std::string& path) {
    const std::wstring wide = widen(path);
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::Missing;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link: what counts is what it leads to. Opening with no access rights follows it
        // and is allowed even where reading is not.
        HANDLE handle = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return FileKind::Missing;
        BY_HANDLE_FILE_INFORMATION information{};
        BOOL known = ::GetFileInformationByHandle(handle, &information);
        ::CloseHandle(handle);
        if (!known) return FileKind::Missing;
        attributes = information.dwFileAttributes;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Folder : FileKind::Other;
}

namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

}  // namespace

Status createFolders(const std::string& path) {
    if (path.empty()) return Error{"mkdir: empty path"};
    // The volume ("C:", "\\server\share") and the separator after it cannot be created.
    std::size_t root = paths::volumeLength(path);
    if (root < path.size() && isSeparator(path[root])) ++root;
    for (std::size_t at = root; at <= path.size(); ++at) {
        if (at < path.size() && !isSeparator(path[at])) continue;
        const std::string partial = path.substr(0, at);
        if (partial.empty() || isSeparator(partial.back())) continue;
        if (!::CreateDirectoryW(widen(partial).c_str(), nullptr)) {
            DWORD code = ::GetLastError();
            if (code != ERROR_ALREADY_EXISTS && code != ERROR_ACCESS_DENIED)
                return systemError("mkdir " + partial, code);
        }
    }
    if (fileKind(path) != FileKind::Folder) return Error{"mkdir " + path + ": not a folder"};
    return {};
}

NewFile createNewFile(const std::string& path) {
    HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return NewFile::Created;
    }
    const DWORD code = ::GetLastError();
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? NewFile::Exists : NewFile::Failed;
}

void removeFile(const std::string& path) {
    ::DeleteFileW(widen(path).c_str());
}

Status replaceFile(const std::string& from, const std::string& to) {
    if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastError("MoveFileEx " + from);
    return {};
}

Result<std::string> executablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return lastError("GetModuleFileName");
        if (length < buffer.size()) {
            buffer.resize(length);
            return narrow(buffer);
        }
        if (buffer.size() >= 32768) return Error{"GetModuleFileName: path too long"};
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> environment(const std::string& name) {
    // The process's own environment block, not the C runtime's copy of it.
    const std::wstring wideName = widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        // A result of 0 is an empty value or a missing one; only the error code tells which.
        ::SetLastError(ERROR_SUCCESS);
        DWORD length =
            ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return narrow(value);
        }
        value.resize(length);  // too small: `length` is the size needed, terminator included
    }
}

namespace {

bool endsWithExe(std::string_view name) {
    return name.size() >= 4 && text::equalsIgnoringCase(name.substr(name.size() - 4), ".exe");
}

}  // namespace

std::string searchPath(const std::string& name) {
    // Only absolute PATH folders: the working folder and relative entries are never searched,
    // so a program planted there is never run in place of the real tool.
    const std::string file = endsWithExe(name) ? name : name + ".exe";
    const std::string path = environment("PATH").value_or("");
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(';', start);
        std::string folder = path.substr(start, end == std::string::npos ? end : end - start);
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
            folder = folder.substr(1, folder.size() - 2);
        if (paths::isAbsoluteWindowsPath(folder)) {
            std::string candidate = folder;
            if (!isSeparator(candidate.back())) candidate += '\\';
            candidate += file;
            if (fileKind(candidate) == FileKind::Other) return candidate;
        }
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Network, time, output

std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> result;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                        GAA_FLAG_SKIP_FRIENDLY_NAME;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG code = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the two calls; a few tries settle it.
    for (int attempt = 0; attempt < 4 && code == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        code = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (code != NO_ERROR) return result;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        for (IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast;
             unicast = unicast->Next) {
            const SOCKADDR* address = unicast->Address.lpSockaddr;
            if (!address) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (address->sa_family == AF_INET) {
                auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
                if (!::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text)) continue;
            } else if (address->sa_family == AF_INET6) {
                auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
                if (!::inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text)) continue;
            } else {
                continue;
            }
            result.push_back(std::string(text) + "/" + std::to_string(unicast->OnLinkPrefixLength));
        }
    }
    return result;
}

LocalTime localNow() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

void writeStandardError(std::string_view line) {
    // Started from the desktop, a GUI program has no standard error at all; the line is then
    // lost, as intended. The bytes go out as given: a bare line feed, no CR added.
    HANDLE stream = ::GetStdHandle(STD_ERROR_HANDLE);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
    while (!line.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(line.size(), 1u << 20));
        if (!::WriteFile(stream, line.data(), chunk, &written, nullptr) || written == 0) return;
        line.remove_prefix(written);
    }
}

namespace {

// Starts a program with normal window settings and forgets it: Windows keeps no zombies, and
// nothing ever waits for the browser.
bool launchDetached(const std::string& program, std::vector<std::string> arguments) {
    ProcessSpec spec;
    spec.program = program;
    spec.arguments = std::move(arguments);
    spec.window = Window::Normal;
    spec.lifetime = Lifetime::MayOutliveProgram;  // the window stays open after we have gone
    return startProcess(std::move(spec)).ok();
}

std::string systemFolder() {
    std::array<wchar_t, MAX_PATH> buffer{};
    UINT length = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return {};
    return narrow(std::wstring_view(buffer.data(), length));
}

}  // namespace

void openUI(const std::string& url) {
    // All three variables are read before any candidate is tried.
    const std::array<std::string, 3> bases{environment("ProgramFiles(x86)").value_or(""),
                                           environment("ProgramFiles").value_or(""),
                                           environment("LOCALAPPDATA").value_or("")};
    for (const std::string& base : bases) {
        // An empty value gives the relative candidate, resolved against the working folder.
        std::string candidate = base;
        for (const char* piece : {"Microsoft", "Edge", "Application", "msedge.exe"}) {
            if (!candidate.empty() && candidate.back() != '\\') candidate += '\\';
            candidate += piece;
        }
        if (fileKind(candidate) == FileKind::Missing) continue;
        if (launchDetached(candidate, {"--app=" + url})) return;
    }
    // The default browser through the URL handler. CreateProcessW looks for a bare program
    // name only in the working folder, so rundll32.exe is named by its place in the system
    // folder; that also keeps a planted copy in the working folder from being run.
    const std::string folder = systemFolder();
    const std::string rundll = folder.empty() ? "rundll32.exe" : folder + "\\rundll32.exe";
    launchDetached(rundll, {"url.dll,FileProtocolHandler", url});
}

void exitProcess(int status) {
    // Ends every thread at once; no destructor, atexit handler or DLL detach code runs under
    // threads that are still at work.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    ::ExitProcess(static_cast<UINT>(status));
}

SocketEvent waitReadable(NativeHandle socket, std::chrono::milliseconds timeout) {
    const SOCKET handle = static_cast<SOCKET>(socket);
    WSAPOLLFD entry{};
    entry.fd = handle;
    entry.events = POLLRDNORM;
    int ready = ::WSAPoll(&entry, 1, static_cast<INT>(timeout.count()));
    if (ready == 0) return SocketEvent::Timeout;
    if (ready == SOCKET_ERROR) return SocketEvent::Closed;
    // A peer that has closed shows as POLLHUP (Wine reports it without POLLRDNORM).
    if (entry.revents & (POLLERR | POLLNVAL | POLLHUP)) return SocketEvent::Closed;
    char byte;
    int count = ::recv(handle, &byte, 1, MSG_PEEK);
    if (count > 0) return SocketEvent::Data;
    if (count == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return SocketEvent::Timeout;
    return SocketEvent::Closed;
}

bool waitSocket(NativeHandle socket, SocketWait what, std::chrono::milliseconds timeout) {
    // WSAPoll does not wake when another thread shuts the socket down (seen under Wine, and not
    // promised by Windows either), so the wait goes in short steps and asks between them
    // whether the socket was shut down: a peek then fails with WSAESHUTDOWN. On a
    // non-blocking socket the peek never waits.
    constexpr std::chrono::milliseconds step(200);
    const SOCKET handle = static_cast<SOCKET>(socket);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        WSAPOLLFD entry{};
        entry.fd = handle;
        entry.events = what == SocketWait::Readable ? POLLRDNORM : POLLWRNORM;
        const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(std::min(left, step).count()));
        if (ready != 0) return true;
        char byte;
        if (::recv(handle, &byte, 1, MSG_PEEK) == SOCKET_ERROR && ::WSAGetLastError() == WSAESHUTDOWN)
            return true;
    }
}

void shutdownSocket(NativeHandle socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

std::optional<std::uint64_t> bytesTaken(NativeHandle socket) {
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD length = 0;
    if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info,
                   &length, nullptr, nullptr) != 0 ||
        length < sizeof info)
        return std::nullopt;
    return info.BytesOut - info.BytesInFlight;
}

}  // namespace kelvra::platform
