// The Linux side of the platform layer: signals, handles, files and folders, the environment,
// the network and the browser; child processes and their pipes are in process_linux.cpp.
// Linux rather than POSIX: the executable's path comes from /proc/self/exe, and the heap is
// tuned through glibc's mallopt.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/task.h"
#include "platform/platform_internal.h"
#include "platform/posix_error.h"

namespace kelvra::platform {

using posix::systemError;

namespace {

int fdOf(NativeHandle handle) {
    return static_cast<int>(handle);
}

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

void releaseFreeMemory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

void initialize() {
    // A write to a pipe or socket whose reader has gone must fail with EPIPE, not end the
    // program. Children get the default disposition back (see runChild in process_linux.cpp).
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
    Status started = startTask("end signals", [onSignal = std::move(onSignal)] {
        const sigset_t signals = endSignals();
        for (;;) {
            int number = 0;
            if (::sigwait(&signals, &number) == 0) onSignal(number);
        }
    });
    // Without the task nobody would take them: held back, they could not end the program at all.
    // Given back their default action, they end it at once, as they would any program.
    if (!started) {
        const sigset_t signals = endSignals();
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
    return started;
}

// ---------------------------------------------------------------------------------------------
// Handles

void UniqueHandle::close() {
    if (handle_ != invalidHandle) ::close(fdOf(handle_));
    handle_ = invalidHandle;
}

// ---------------------------------------------------------------------------------------------
// Files, folders, environment

FileKind fileKind(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return FileKind::Missing;
    return S_ISDIR(info.st_mode) ? FileKind::Folder : FileKind::Other;
}

namespace detail {

std::size_t volumeLength(std::string_view) {
    return 0;
}

bool isAbsolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

bool isProgramFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0;
}

Status makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return systemError("mkdir " + path, errno);
    return {};
}

}  // namespace detail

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

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* entries = ::opendir(folder.c_str());
    if (!entries) return names;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (fileKind(folder + "/" + name) == FileKind::Other) names.push_back(name);
    }
    ::closedir(entries);
    return names;
}

void removeFile(const std::string& path) {
    ::unlink(path.c_str());
}

Status replaceFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return systemError("rename " + from, errno);
    return {};
}

namespace {

// open(2), tried again when a signal interrupts it.
int openRetrying(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// fsync of what `path` names, opened with `flags`. Linux syncs a file or a folder opened for
// reading only.
Status syncPath(const std::string& path, int flags) {
    UniqueHandle handle(openRetrying(path, flags | O_RDONLY | O_CLOEXEC));
    if (!handle.valid()) return systemError("open " + path, errno);
    if (::fsync(fdOf(handle.get())) != 0) return systemError("fsync " + path, errno);
    return {};
}

}  // namespace

Status flushFile(const std::string& path) {
    return syncPath(path, 0);
}

Status flushFolder(const std::string& path) {
    return syncPath(path, O_DIRECTORY);
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
    UniqueHandle handle(openRetrying(path, O_RDONLY | O_CLOEXEC));
    if (!handle.valid()) return systemError("open " + path, errno);
    return ReadOnlyFile(std::move(handle), path);
}

Result<std::uint64_t> ReadOnlyFile::size() const {
    struct stat info {};
    if (::fstat(fdOf(handle_.get()), &info) != 0) return systemError("fstat " + path_, errno);
    return static_cast<std::uint64_t>(info.st_size);
}

Status ReadOnlyFile::readAt(std::uint64_t offset, std::span<std::uint8_t> into) const {
    while (!into.empty()) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            return Error{"read " + path_ + ": offset " + std::to_string(offset) + " is beyond any file"};
        const ssize_t count =
            ::pread(fdOf(handle_.get()), into.data(), into.size(), static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return systemError("read " + path_, errno);
        if (count == 0)
            return Error{"read " + path_ + ": the file ends before offset " +
                         std::to_string(offset + into.size())};
        offset += static_cast<std::uint64_t>(count);
        into = into.subspan(static_cast<std::size_t>(count));
    }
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

void openUI(const std::string& url) {
    // An installed Chromium-family browser in app mode gives a window of its own, like Edge's
    // app window on Windows; the desktop's URL handler is the fallback.
    for (const char* browser : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                                "microsoft-edge", "microsoft-edge-stable"}) {
        std::string path = searchPath(browser);
        if (!path.empty() && detail::launchDetached(path, {"--app=" + url})) return;
    }
    std::string opener = searchPath("xdg-open");
    if (!opener.empty()) detail::launchDetached(opener, {url});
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
