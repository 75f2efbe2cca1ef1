// The child process of the platform tests, built for Linux and for Windows. The first argument
// picks what it does:
//
//   args ARG...          writes the arguments after "args" to standard output as one JSON
//                        array of UTF-8 strings (on Windows as CommandLineToArgvW splits them)
//   exit CODE            exits with CODE (decimal, or hexadecimal with 0x)
//   cat                  copies standard input to standard output until its end
//   interleave N         writes "out I\n" to standard output and "err I\n" to standard error,
//                        for I from 1 to N, each write on its own
//   sleep                writes "asleep" to standard output, then reads nothing and waits
//                        until it is killed
//   priority             writes its scheduling priority to standard output: its nice value on
//                        POSIX; on Windows "normal", "below-normal" or the priority class's
//                        number
//
// and on Windows only:
//
//   semaphore VALUE      tells on standard output whether VALUE is, in this process, a handle
//                        to a semaphore: "inherited" or "absent"
//   job                  tells on standard output which job it runs in: "none", or
//                        "kill-on-close" for a job that ends its processes when its last handle
//                        closes, or "other"
//   window               tells on standard output how it was asked to show its window and
//                        whether it has a console window: "<show> <console>", where <show> is
//                        "hide", "default" (no STARTF_USESHOWWINDOW) or another SW_ number, and
//                        <console> is "console-window" or "no-console-window"
//   count NAME           writes the number of running processes named NAME (such as
//                        "ffmpeg.exe") to standard output
//   terminate NAME       ends every process named NAME with TerminateProcess, the way Task
//                        Manager's "End task" does, and writes how many it ended
//   anything else        appends the whole argument vector, one JSON array per line, to
//                        "<name>.args.jsonl" beside the program (the way a browser started by
//                        the program under test is observed)

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Stream { Output, Error };

#ifdef _WIN32

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                     nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length,
                        nullptr, nullptr);
    return result;
}

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// The command line as the C runtimes of Windows programs split it, in UTF-8.
std::vector<std::string> commandLine(int, char**) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; wide && i < count; ++i) arguments.push_back(narrow(wide[i]));
    if (wide) LocalFree(wide);
    return arguments;
}

bool writeTo(HANDLE handle, std::string_view data) {
    while (!data.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) return false;
        data.remove_prefix(written);
    }
    return true;
}

bool writeAll(Stream stream, std::string_view data) {
    return writeTo(GetStdHandle(stream == Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), data);
}

// Some bytes of standard input; 0 at its end.
std::size_t readSome(char* buffer, std::size_t size) {
    DWORD read = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &read, nullptr)) return 0;
    return read;
}

[[noreturn]] void sleepUntilKilled() {
    for (;;) Sleep(INFINITE);
}

#else

std::vector<std::string> commandLine(int count, char** items) {
    return std::vector<std::string>(items, items + count);
}

bool writeAll(Stream stream, std::string_view data) {
    const int fd = stream == Stream::Output ? 1 : 2;
    while (!data.empty()) {
        ssize_t written = write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::size_t readSome(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t count = read(0, buffer, size);
        if (count < 0 && errno == EINTR) continue;
        return count > 0 ? static_cast<std::size_t>(count) : 0;
    }
}

[[noreturn]] void sleepUntilKilled() {
    for (;;) pause();
}

#endif

std::string jsonArray(const std::vector<std::string>& items, std::size_t from) {
    std::string out = "[";
    for (std::size_t i = from; i < items.size(); ++i) {
        if (i > from) out += ",";
        out += "\"";
        for (unsigned char c : items[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
        out += "\"";
    }
    return out + "]";
}

#ifdef _WIN32

// Calls `act` with the id of every running process named `name`; returns how many there were.
template <class Act>
int forEachProcessNamed(const std::wstring& name, Act act) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int found = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (lstrcmpiW(entry.szExeFile, name.c_str()) != 0 || entry.th32ProcessID == GetCurrentProcessId())
            continue;
        ++found;
        act(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return found;
}

// The roles that only Windows has; see the top of this file.
int windowsRole(const std::vector<std::string>& arguments) {
    const std::string& role = arguments[1];
    if (role == "semaphore" && arguments.size() > 2) {
        auto handle = reinterpret_cast<HANDLE>(
            static_cast<std::uintptr_t>(std::strtoull(arguments[2].c_str(), nullptr, 10)));
        LONG previous = 0;
        // Only a semaphore handle with the right to release it takes this; any other value,
        // or none, refuses it.
        bool inherited = ReleaseSemaphore(handle, 1, &previous) != FALSE;
        return writeAll(Stream::Output, inherited ? "inherited" : "absent") ? 0 : 1;
    }
    if (role == "job") {
        BOOL inJob = FALSE;
        if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob)
            return writeAll(Stream::Output, "none") ? 0 : 1;
        // With no handle, the job of this process is asked (the innermost one when nested).
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                       nullptr))
            return 1;
        const bool killOnClose =
            (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
        return writeAll(Stream::Output, killOnClose ? "kill-on-close" : "other") ? 0 : 1;
    }
    if (role == "window") {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        GetStartupInfoW(&startup);
        std::string show = "default";
        if (startup.dwFlags & STARTF_USESHOWWINDOW)
            show = startup.wShowWindow == SW_HIDE ? "hide" : std::to_string(startup.wShowWindow);
        const bool consoleWindow = GetConsoleWindow() != nullptr;
        return writeAll(Stream::Output, show + (consoleWindow ? " console-window" : " no-console-window"))
                   ? 0
                   : 1;
    }
    if (role == "count" && arguments.size() > 2) {
        const int found = forEachProcessNamed(widen(arguments[2]), [](DWORD) {});
        return writeAll(Stream::Output, std::to_string(found)) ? 0 : 1;
    }
    if (role == "terminate" && arguments.size() > 2) {
        int ended = 0;
        forEachProcessNamed(widen(arguments[2]), [&](DWORD id) {
            HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
            if (!process) return;
            if (TerminateProcess(process, 1)) ++ended;
            CloseHandle(process);
        });
        return writeAll(Stream::Output, std::to_string(ended)) ? 0 : 1;
    }

    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    std::size_t dot = path.rfind(L'.');
    if (dot != std::wstring::npos) path.resize(dot);
    HANDLE file =
        CreateFileW((path + L".args.jsonl").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    bool written = writeTo(file, jsonArray(arguments, 1) + "\n");
    CloseHandle(file);
    return written ? 0 : 1;
}

#endif

}  // namespace

int main(int count, char** items) {
    const std::vector<std::string> arguments = commandLine(count, items);
    const std::string role = arguments.size() > 1 ? arguments[1] : "";

    if (role == "args") return writeAll(Stream::Output, jsonArray(arguments, 2)) ? 0 : 1;
    if (role == "exit" && arguments.size() > 2)
        return static_cast<int>(std::strtoul(arguments[2].c_str(), nullptr, 0));
    if (role == "cat") {
        char buffer[65536];
        for (std::size_t read; (read = readSome(buffer, sizeof buffer)) > 0;)
            if (!writeAll(Stream::Output, std::string_view(buffer, read))) return 1;
        return 0;
    }
    if (role == "interleave" && arguments.size() > 2) {
        const unsigned long lines = std::strtoul(arguments[2].c_str(), nullptr, 10);
        for (unsigned long i = 1; i <= lines; ++i) {
            if (!writeAll(Stream::Output, "out " + std::to_string(i) + "\n")) return 1;
            if (!writeAll(Stream::Error, "err " + std::to_string(i) + "\n")) return 1;
        }
        return 0;
    }
    if (role == "priority") {
#ifdef _WIN32
        const DWORD priorityClass = GetPriorityClass(GetCurrentProcess());
        const std::string name = priorityClass == NORMAL_PRIORITY_CLASS ? "normal"
                                 : priorityClass == BELOW_NORMAL_PRIORITY_CLASS
                                     ? "below-normal"
                                     : std::to_string(priorityClass);
#else
        const std::string name = std::to_string(getpriority(PRIO_PROCESS, 0));
#endif
        return writeAll(Stream::Output, name) ? 0 : 1;
    }
    if (role == "sleep") {
        (void)writeAll(Stream::Output, "asleep");
        sleepUntilKilled();
    }
#ifdef _WIN32
    if (arguments.size() > 1) return windowsRole(arguments);
#endif
    return 2;
}
