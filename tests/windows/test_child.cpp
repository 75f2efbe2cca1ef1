// A child process for the tests of the Windows platform layer. The first argument picks what
// it does:
//
//   args ARG...          writes the arguments after "args" to standard output as one JSON
//                        array of UTF-8 strings, as CommandLineToArgvW splits them
//   exit CODE            exits with CODE (decimal, or hexadecimal with 0x)
//   cat                  copies standard input to standard output until its end
//   interleave N         writes "out I\n" to standard output and "err I\n" to standard error,
//                        for I from 1 to N, each write on its own
//   sleep                waits until it is killed
//   semaphore VALUE      tells on standard output whether VALUE is, in this process, a handle
//                        to a semaphore: "inherited" or "absent"
//   job                  tells on standard output which job it runs in: "none", or
//                        "kill-on-close" for a job that ends its processes when its last handle
//                        closes, or "other"
//   count NAME           writes the number of running processes named NAME (such as
//                        "ffmpeg.exe") to standard output
//   terminate NAME       ends every process named NAME with TerminateProcess, the way Task
//                        Manager's "End task" does, and writes how many it ended
//   anything else        appends the whole argument vector, one JSON array per line, to
//                        "<name>.args.jsonl" beside the program (the way a browser started by
//                        the program under test is observed)

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                     nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length,
                        nullptr, nullptr);
    return result;
}

std::string jsonArray(const std::vector<std::wstring>& items, std::size_t from) {
    std::string out = "[";
    for (std::size_t i = from; i < items.size(); ++i) {
        if (i > from) out += ",";
        out += "\"";
        for (unsigned char c : narrow(items[i])) {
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

bool writeAll(HANDLE stream, std::string_view data) {
    while (!data.empty()) {
        DWORD written = 0;
        if (!WriteFile(stream, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) return false;
        data.remove_prefix(written);
    }
    return true;
}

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

}  // namespace

int main() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments;
    for (int i = 0; wide && i < count; ++i) arguments.emplace_back(wide[i]);
    if (wide) LocalFree(wide);
    const std::wstring role = arguments.size() > 1 ? arguments[1] : L"";
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);

    if (role == L"args") return writeAll(output, jsonArray(arguments, 2)) ? 0 : 1;
    if (role == L"exit" && arguments.size() > 2)
        return static_cast<int>(std::wcstoul(arguments[2].c_str(), nullptr, 0));
    if (role == L"cat") {
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        char buffer[65536];
        DWORD read = 0;
        while (ReadFile(input, buffer, sizeof buffer, &read, nullptr))
            if (!writeAll(output, std::string_view(buffer, read))) return 1;
        return 0;
    }
    if (role == L"interleave" && arguments.size() > 2) {
        const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
        const unsigned long lines = std::wcstoul(arguments[2].c_str(), nullptr, 10);
        for (unsigned long i = 1; i <= lines; ++i) {
            if (!writeAll(output, "out " + std::to_string(i) + "\n")) return 1;
            if (!writeAll(error, "err " + std::to_string(i) + "\n")) return 1;
        }
        return 0;
    }
    if (role == L"sleep") {
        Sleep(INFINITE);
        return 0;
    }
    if (role == L"semaphore" && arguments.size() > 2) {
        auto handle = reinterpret_cast<HANDLE>(
            static_cast<std::uintptr_t>(std::wcstoull(arguments[2].c_str(), nullptr, 10)));
        LONG previous = 0;
        // Only a semaphore handle with the right to release it takes this; any other value,
        // or none, refuses it.
        bool inherited = ReleaseSemaphore(handle, 1, &previous) != FALSE;
        return writeAll(output, inherited ? "inherited" : "absent") ? 0 : 1;
    }

    if (role == L"job") {
        BOOL inJob = FALSE;
        if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob)
            return writeAll(output, "none") ? 0 : 1;
        // With no handle, the job of this process is asked (the innermost one when nested).
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                       nullptr))
            return 1;
        const bool killOnClose =
            (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
        return writeAll(output, killOnClose ? "kill-on-close" : "other") ? 0 : 1;
    }
    if (role == L"count" && arguments.size() > 2) {
        const int found = forEachProcessNamed(arguments[2], [](DWORD) {});
        return writeAll(output, std::to_string(found)) ? 0 : 1;
    }
    if (role == L"terminate" && arguments.size() > 2) {
        int ended = 0;
        forEachProcessNamed(arguments[2], [&](DWORD id) {
            HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
            if (!process) return;
            if (TerminateProcess(process, 1)) ++ended;
            CloseHandle(process);
        });
        return writeAll(output, std::to_string(ended)) ? 0 : 1;
    }

    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    std::size_t dot = path.rfind(L'.');
    if (dot != std::wstring::npos) path.resize(dot);
    HANDLE file =
        CreateFileW((path + L".args.jsonl").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    bool written = writeAll(file, jsonArray(arguments, 1) + "\n");
    CloseHandle(file);
    return written ? 0 : 1;
}
