// The POSIX side of the platform layer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "base/text.h"
#include "platform/process_internal.h"
#include "platform/spawn_posix.h"

namespace kelvra::platform {
namespace {

// The kind a caller may act on, from the error number.
ErrorKind kindOf(int code) {
    switch (code) {
        case EPIPE:
            return ErrorKind::ReaderGone;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case EAGAIN:
            return ErrorKind::NoResources;
        default:
            return ErrorKind::Other;
    }
}

Error systemError(std::string_view call, int code) {
    return Error{std::string(call) + ": " + std::strerror(code), kindOf(code)};
}

int fdOf(NativeHandle handle) {
    return static_cast<int>(handle);
}

}  // namespace

namespace {

// The signals that ask the program to end, taken by watchEndSignals' task.
sigset_t endSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

void initialize() {
    // A write to a pipe or socket whose reader has gone must fail with EPIPE, not end the
    // program. Children get the default disposition back (see forkExec).
    ::signal(SIGPIPE, SIG_IGN);
    // Held back here, before any other thread exists, so that every thread inherits the mask
    // and only watchEndSignals' task takes them. (Children get an empty mask.)
    const sigset_t signals = endSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#ifdef __GLIBC__
    // Each picture is a fresh buffer of 50 to 500 KB that lives for a frame period or two. With
    // glibc's defaults each one goes back to the system when it is freed (the heap is trimmed
    // beyond 128 KB of free space, larger buffers are mapped and unmapped one by one) and the
    // next one faults its pages in again, which doubled the CPU time of a one-client stream.
    // Pictures stay in the heap, and it is trimmed only beyond 4 MiB of free space.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

Status watchEndSignals(std::function<void(int)> onSignal) {
    // Ends with the process; touches only what `onSignal` touches.
    return startTask("end signals", [onSignal = std::move(onSignal)] {
        const sigset_t signals = endSignals();
        for (;;) {
            int number = 0;
            if (::sigwait(&signals, &number) == 0) onSignal(number);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Handles and pipes

void UniqueHandle::close() {
    if (handle_ != invalidHandle) ::close(fdOf(handle_));
    handle_ = invalidHandle;
}

Result<std::size_t> PipeReader::read(void* data, std::size_t size) {
    for (;;) {
        ssize_t count = ::read(fdOf(handle_.get()), data, size);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return systemError("read", errno);
    }
}

Status PipeWriter::writeAll(const void* data, std::size_t size, std::chrono::milliseconds stallLimit) {
    // The write end is non-blocking (startProcess), so a reader that stops taking input shows
    // as a poll that times out instead of a write that never returns.
    const auto* bytes = static_cast<const char*>(data);
    const int fd = fdOf(handle_.get());
    while (size > 0) {
        ssize_t count = ::write(fd, bytes, size);
        if (count > 0) {
            bytes += count;
            size -= static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return systemError("write", errno);
        pollfd entry{fd, POLLOUT, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(stallLimit.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return systemError("poll", errno);
        if (ready == 0) return Error{"write: the reader took nothing for too long", ErrorKind::Stalled};
        if (entry.revents & (POLLERR | POLLHUP))
            return Error{"write: the reader has gone", ErrorKind::ReaderGone};
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Child processes

namespace detail {

struct SystemProcess {
    pid_t pid = -1;
    std::mutex lock;  // orders kill() against the reaping in collect(): a reaped pid may be reused
    bool reaped = false;
};

void SystemProcessDeleter::operator()(SystemProcess* process) const {
    delete process;
}

Result<PipePair> makePipe(PipeUse use) {
    // Close-on-exec: the child gets its end only through dup2, so no other child can inherit a
    // copy that would keep the pipe open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe2", errno);
    PipePair pipe{UniqueHandle(fds[0]), UniqueHandle(fds[1])};
    if (use == PipeUse::ChildReads) ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    return pipe;
}

Result<SystemProcessPtr> spawn(const ProcessSpec& spec, const ChildStreams& streams) {
    auto pid = forkExec(spec, streams);
    if (!pid) return pid.error();
    SystemProcessPtr process(new SystemProcess);
    process->pid = pid.value();
    return process;
}

void kill(SystemProcess& process) {
    std::lock_guard guard(process.lock);
    if (!process.reaped) ::kill(process.pid, SIGKILL);
}

Status awaitEnd(SystemProcess& process) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) return systemError("waitid", errno);
    }
    return {};
}

bool awaitEndFor(SystemProcess& process, std::chrono::milliseconds limit) {
    // waitid has no time limit of its own; a look every few milliseconds is plenty for the
    // seconds-long limits this serves.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        int result = ::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOWAIT | WNOHANG);
        if (result == 0 && info.si_pid != 0) return true;
        if (result < 0 && errno != EINTR) return true;  // nothing left to wait for
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Status collect(SystemProcess& process) {
    int status = 0;
    {
        std::lock_guard guard(process.lock);
        pid_t result;
        do {
            result = ::waitpid(process.pid, &status, 0);
        } while (result < 0 && errno == EINTR);
        process.reaped = true;
        if (result < 0) return systemError("waitpid", errno);
    }
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code == 0) return {};
        return Error{formatExitCode(static_cast<std::uint32_t>(code))};
    }
    if (WIFSIGNALED(status)) {
        std::string name = ::strsignal(WTERMSIG(status));
        for (char& c : name) c = text::lowerAscii(c);
        return Error{"signal: " + name};
    }
    return Error{"exit status unknown"};
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Files, folders, environment

FileKind fileKind(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return FileKind::Missing;
    return S_ISDIR(info.st_mode) ? FileKind::Folder : FileKind::Other;
}

Status createFolders(const std::string& path) {
    if (path.empty()) return Error{"mkdir: empty path"};
    std::string partial;
    std::size_t position = 0;
    while (position != std::string::npos) {
        std::size_t next = path.find('/', position + 1);
        partial = path.substr(0, next);
        position = next;
        if (partial.empty() || partial == "/") continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return systemError("mkdir " + partial, errno);
    }
    if (fileKind(path) != FileKind::Folder) return Error{"mkdir " + path + ": not a folder"};
    return {};
}

NewFile createNewFile(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        ::close(fd);
        return NewFile::Created;
    }
    return errno == EEXIST ? NewFile::Exists : NewFile::Failed;
}

void removeFile(const std::string& path) {
    ::unlink(path.c_str());
}

Status replaceFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return systemError("rename " + from, errno);
    return {};
}

Result<std::string> executablePath() {
    std::string path(4096, '\0');
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return systemError("readlink", errno);
    path.resize(static_cast<std::size_t>(length));
    return path;
}

std::optional<std::string> environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string searchPath(const std::string& name) {
    std::string path = environment("PATH").value_or("");
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(':', start);
        std::string folder = path.substr(start, end == std::string::npos ? end : end - start);
        // An empty or relative entry names the working folder, which we never search: a
        // program planted there must not be run in place of the real tool.
        if (!folder.empty() && folder.front() == '/') {
            std::string candidate = folder + "/" + name;
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0)
                return candidate;
        }
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Network, time, output

std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        int prefix = 0;
        if (entry->ifa_addr->sa_family == AF_INET) {
            auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
            ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
            if (entry->ifa_netmask) {
                auto* mask = reinterpret_cast<sockaddr_in*>(entry->ifa_netmask);
                prefix = std::popcount(static_cast<std::uint32_t>(mask->sin_addr.s_addr));
            }
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            auto* address = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr);
            ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
            if (entry->ifa_netmask) {
                auto* mask = reinterpret_cast<sockaddr_in6*>(entry->ifa_netmask);
                for (unsigned char byte : mask->sin6_addr.s6_addr) prefix += std::popcount(byte);
            }
        } else {
            continue;
        }
        result.push_back(std::string(text) + "/" + std::to_string(prefix));
    }
    ::freeifaddrs(list);
    return result;
}

LocalTime localNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

void writeStandardError(std::string_view line) {
    while (!line.empty()) {
        ssize_t count = ::write(2, line.data(), line.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(count));
    }
}

namespace {

// Starts a program with normal window settings and forgets it; a background task collects it
// when it ends so that no zombie is left (without one, the zombie stays until we exit).
bool launchDetached(const std::string& program, std::vector<std::string> arguments) {
    ProcessSpec spec;
    spec.program = program;
    spec.arguments = std::move(arguments);
    spec.lifetime = Lifetime::MayOutliveProgram;  // the window stays open after we have gone
    auto started = startProcess(std::move(spec));
    if (!started) return false;
    // Ends when the browser does; touches nothing but its process.
    (void)startTask("browser reaper", [process = started.value().process] { (void)process->wait(); });
    return true;
}

}  // namespace

void openUI(const std::string& url) {
    // An installed Chromium-family browser in app mode gives a window of its own, like Edge's
    // app window on Windows; the desktop's URL handler is the fallback.
    for (const char* browser : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                                "microsoft-edge", "microsoft-edge-stable"}) {
        std::string path = searchPath(browser);
        if (!path.empty() && launchDetached(path, {"--app=" + url})) return;
    }
    std::string opener = searchPath("xdg-open");
    if (!opener.empty()) launchDetached(opener, {url});
}

void exitProcess(int status) {
    std::_Exit(status);
}

SocketEvent waitReadable(NativeHandle socket, std::chrono::milliseconds timeout) {
    const int fd = fdOf(socket);
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return SocketEvent::Timeout;
    if (ready < 0) return SocketEvent::Closed;
    if (entry.revents & (POLLERR | POLLNVAL)) return SocketEvent::Closed;
    char byte;
    ssize_t count = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (count > 0) return SocketEvent::Data;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return SocketEvent::Timeout;
    return SocketEvent::Closed;
}

bool waitSocket(NativeHandle socket, SocketWait what, std::chrono::milliseconds timeout) {
    pollfd entry{fdOf(socket), static_cast<short>(what == SocketWait::Readable ? POLLIN : POLLOUT), 0};
    const auto limit =
        std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, std::numeric_limits<int>::max());
    // A shutdown by another thread wakes poll on Linux (the socket reads its end at once).
    const int ready = ::poll(&entry, 1, static_cast<int>(limit));
    return ready != 0;
}

void shutdownSocket(NativeHandle socket) {
    ::shutdown(fdOf(socket), SHUT_RDWR);
}

std::optional<std::uint64_t> bytesTaken(NativeHandle socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fdOf(socket), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // Kernels before 4.2 fill in less.
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return info.tcpi_bytes_acked;
}

}  // namespace kelvra::platform
