// The Windows side of the platform layer: handles, files and folders, the environment, the
// network and the browser; child processes and their pipes are in process_windows.cpp. Text is
// UTF-8 everywhere else in the program; it becomes UTF-16 here, at each API call, and comes
// back as UTF-8.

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

#include <malloc.h>

#include <algorithm>
#include <array>

#include "base/paths.h"
#include "platform/platform_internal.h"
#include "platform/windows_error.h"
#include "platform/windows_text.h"

namespace kelvra::platform {

using windows::lastError;
using windows::narrow;
using windows::systemError;
using windows::widen;

namespace {

HANDLE handleOf(NativeHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

void initialize() {
    // Nothing to do: Winsock is started by Asio with the first socket, and a write to a pipe
    // whose reader has gone fails with an error instead of a signal.
}

void releaseFreeMemory() {
    ::_heapmin();
}

Status watchEndSignals(std::function<void(int)>) {
    return {};
}

// ---------------------------------------------------------------------------------------------
// Handles

void UniqueHandle::close() {
    if (handle_ != invalidHandle) ::CloseHandle(handleOf(handle_));
    handle_ = invalidHandle;
}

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

namespace detail {

std::size_t volumeLength(std::string_view path) {
    return paths::volumeLength(path);
}

bool isAbsolute(std::string_view path) {
    return paths::isAbsoluteWindowsPath(path);
}

bool isProgramFile(const std::string& path) {
    return fileKind(path) == FileKind::Other;
}

Status makeFolder(const std::string& path) {
    if (::CreateDirectoryW(widen(path).c_str(), nullptr)) return {};
    const DWORD code = ::GetLastError();
    // A folder that exists but may not be written to (a drive's root, "C:\Users") can answer
    // "access denied" instead; createFolders checks at the end that the folder is there.
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) return {};
    return systemError("mkdir " + path, code);
}

}  // namespace detail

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

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileExW(widen(folder + "\\*").c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(narrow(entry.cFileName));
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    return names;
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

namespace {

// Shared every way: a player may open the file meanwhile, and the file may be replaced or
// removed while it is open.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Status flushFile(const std::string& path) {
    // FlushFileBuffers needs a handle that may write.
    HANDLE opened = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, shareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return lastError("CreateFile " + path);
    const UniqueHandle handle(reinterpret_cast<NativeHandle>(opened));
    if (!::FlushFileBuffers(opened)) return lastError("FlushFileBuffers " + path);
    return {};
}

Status flushFolder(const std::string&) {
    // replaceFile moves with MOVEFILE_WRITE_THROUGH, which returns once the move is on the
    // disk; Win32 has no flush of a folder's entries short of flushing the whole volume.
    return {};
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
    HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError("CreateFile " + path);
    return ReadOnlyFile(UniqueHandle(reinterpret_cast<NativeHandle>(handle)), path);
}

Result<std::uint64_t> ReadOnlyFile::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handleOf(handle_.get()), &size)) return lastError("GetFileSizeEx " + path_);
    return static_cast<std::uint64_t>(size.QuadPart);
}

Status ReadOnlyFile::readAt(std::uint64_t offset, std::span<std::uint8_t> into) const {
    while (!into.empty()) {
        // The offset travels in the OVERLAPPED structure; the handle is synchronous, so the
        // call returns once the bytes are read.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
        DWORD count = 0;
        if (!::ReadFile(handleOf(handle_.get()), into.data(), wanted, &count, &at)) {
            const DWORD code = ::GetLastError();
            if (code != ERROR_HANDLE_EOF) return systemError("ReadFile " + path_, code);
            count = 0;
        }
        if (count == 0)
            return Error{"ReadFile " + path_ + ": the file ends before offset " +
                         std::to_string(offset + into.size())};
        offset += count;
        into = into.subspan(count);
    }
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
        if (detail::launchDetached(candidate, {"--app=" + url})) return;
    }
    // The default browser through the URL handler. CreateProcessW looks for a bare program
    // name only in the working folder, so rundll32.exe is named by its place in the system
    // folder; that also keeps a planted copy in the working folder from being run.
    const std::string folder = systemFolder();
    const std::string rundll = folder.empty() ? "rundll32.exe" : folder + "\\rundll32.exe";
    detail::launchDetached(rundll, {"url.dll,FileProtocolHandler", url});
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
