// A stand-in for ffmpeg.exe in the Windows tests: a small program of ours, not FFmpeg. Copied
// as tools\ffmpeg.exe, it plays FFmpeg's three parts for Kelvra, chosen by its arguments the
// way Kelvra calls FFmpeg:
//
//   "-list_devices" among them   the device listing: a listing on standard error, exit 1
//   ending in "nut" "pipe:1"     the ingest: writes the file "<name>.nut" beside the program
//                                to standard output, then waits until killed, like a source
//                                that stays connected
//   "pipe:0" and last "pipe:1"   the decoder fed by the program: appends everything it reads
//                                from standard input to "<name>.fed" and writes a picture for
//                                every piece, exit 0 at the end of its input
//   "pipe:0" among them          the recorder: reads standard input to its end and writes it
//                                to the file named by the last argument, exit 0
//   "-xerror" among them         the finishing copy: copies the file after "-i" byte for byte
//                                to the last argument, exit 0 (a recorder of ours writes no
//                                MP4, so Kelvra's check of the copy refuses it)
//   anything else                the decoder: JPEG pictures on standard output
//
// Every run appends its argument vector, as one JSON array of UTF-8 strings on one line, to
// "<name>.args.jsonl" beside the program. The arguments are split from the command line by
// CommandLineToArgvW, as FFmpeg itself does on Windows.
//
// The decoder is steered by "<name>.config" beside the program, lines of key=value:
//   frames=N          pictures to write (default 3; -1 writes until killed)
//   interval_ms=N     pause between pictures (default 40)
//   then=wait|exit    after the pictures: wait until killed (default), or exit
//   exit_code=N       the exit code with then=exit (default 0)
//   stderr=TEXT       written to standard error first ("\n" for a line feed)

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A 16x16 baseline JPEG without its start marker; each picture gets a comment segment of its
// own between the start marker and this, so that no two pictures are the same.
const unsigned char pictureBody[] = {
    0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
    0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x08, 0x10, 0x10, 0x13, 0x10, 0x13, 0x16, 0x16, 0x16, 0x16, 0x16,
    0x16, 0x1a, 0x18, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a, 0x1a, 0x1a, 0x1a, 0x1b, 0x1b, 0x1b, 0x1d, 0x1d, 0x1d,
    0x22, 0x22, 0x22, 0x1d, 0x1d, 0x1d, 0x1b, 0x1b, 0x1d, 0x1d, 0x20, 0x20, 0x22, 0x22, 0x25, 0x26, 0x25,
    0x23, 0x23, 0x22, 0x23, 0x26, 0x26, 0x28, 0x28, 0x28, 0x30, 0x30, 0x2e, 0x2e, 0x38, 0x38, 0x3a, 0x45,
    0x45, 0x53, 0xff, 0xc4, 0x00, 0x6c, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x03, 0x07, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x10, 0x00, 0x01, 0x03, 0x03, 0x03,
    0x04, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x12, 0x02, 0x21, 0x03,
    0x04, 0x51, 0x14, 0x00, 0x22, 0x31, 0x41, 0x32, 0x52, 0x33, 0x23, 0x61, 0x13, 0x11, 0x00, 0x02, 0x01,
    0x03, 0x05, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x12, 0x11,
    0x21, 0x03, 0x31, 0x22, 0x41, 0x00, 0x04, 0x61, 0x71, 0x05, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x10,
    0x00, 0x10, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00, 0xff, 0xda, 0x00, 0x0c, 0x03,
    0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00, 0xcb, 0x89, 0xbf, 0x3b, 0xb2, 0x85, 0xbf, 0x01,
    0xc7, 0xd4, 0x00, 0x00, 0x52, 0x4c, 0xa5, 0x40, 0x3f, 0xa4, 0xf2, 0xd8, 0x9b, 0xcc, 0x7b, 0xc9, 0x0e,
    0x99, 0x34, 0x4d, 0x7f, 0x33, 0x16, 0x21, 0xeb, 0x71, 0x58, 0x36, 0xbd, 0xd5, 0x16, 0x9d, 0xf8, 0xce,
    0x31, 0x06, 0x59, 0x56, 0xd1, 0xd2, 0x97, 0xf8, 0x91, 0x05, 0x43, 0x31, 0x0a, 0xc8, 0x03, 0xaa, 0x69,
    0x5d, 0x38, 0x8d, 0xb9, 0xc0, 0x62, 0xed, 0x98, 0x97, 0x3e, 0xcd, 0xbb, 0x8b, 0x84, 0x0d, 0xd7, 0xb1,
    0xdf, 0x26, 0x78, 0xf7, 0x4a, 0xa7, 0x19, 0x7f, 0xad, 0xe8, 0x76, 0x7a, 0x48, 0x2b, 0x32, 0xed, 0x91,
    0x31, 0x56, 0x15, 0x91, 0xba, 0xed, 0x5d, 0x34, 0x03, 0xe8, 0xed, 0x06, 0x7f, 0x3a, 0xcb, 0x2a, 0x96,
    0x2d, 0x11, 0x95, 0x7f, 0x6b, 0x55, 0x29, 0x4a, 0x35, 0xd9, 0x78, 0xbd, 0xb8, 0x3d, 0xff, 0xd9,
};

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                     nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length,
                        nullptr, nullptr);
    return result;
}

std::wstring ownPathWithoutExtension() {
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    std::size_t dot = path.rfind(L'.');
    std::size_t slash = path.find_last_of(L"\\/");
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) path.resize(dot);
    return path;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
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
    return out + "\"";
}

void appendToFile(const std::wstring& path, std::string_view text) {
    // FILE_APPEND_DATA makes each write land at the end, also when the decoder and the
    // recorder record their arguments at the same time.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

bool writeAll(HANDLE stream, std::string_view data) {
    while (!data.empty()) {
        DWORD written = 0;
        if (!WriteFile(stream, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) return false;
        data.remove_prefix(written);
    }
    return true;
}

struct Config {
    long frames = 3;
    long intervalMs = 40;
    bool exitAfterFrames = false;
    long exitCode = 0;
    std::string errorText = "fake ffmpeg: a warning\n";
};

Config readConfig(const std::wstring& path) {
    Config config;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return config;
    std::string text;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(file, buffer, sizeof buffer, &count, nullptr) && count > 0) text.append(buffer, count);
    CloseHandle(file);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "frames")
            config.frames = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "interval_ms")
            config.intervalMs = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "then")
            config.exitAfterFrames = value == "exit";
        else if (key == "exit_code")
            config.exitCode = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "stderr") {
            config.errorText.clear();
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
                    config.errorText += '\n';
                    ++i;
                } else {
                    config.errorText += value[i];
                }
            }
        }
    }
    return config;
}

std::string picture(long number) {
    std::string comment = "kelvra fake frame " + std::to_string(number);
    std::string bytes = "\xFF\xD8\xFF\xFE";
    const std::size_t length = comment.size() + 2;
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length & 0xFF);
    bytes += comment;
    bytes.append(reinterpret_cast<const char*>(pictureBody), sizeof pictureBody);
    return bytes;
}

int decoder(const Config& config) {
    writeAll(GetStdHandle(STD_ERROR_HANDLE), config.errorText);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    for (long number = 1; config.frames < 0 || number <= config.frames; ++number) {
        if (!writeAll(output, picture(number))) return 1;  // the reader has gone
        if (config.intervalMs > 0) Sleep(static_cast<DWORD>(config.intervalMs));
    }
    if (config.exitAfterFrames) return static_cast<int>(config.exitCode);
    Sleep(INFINITE);  // like a live source: only a kill ends it
    return 0;
}

std::string readFile(const std::wstring& path) {
    std::string text;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    char buffer[65536];
    DWORD count = 0;
    while (ReadFile(file, buffer, sizeof buffer, &count, nullptr) && count > 0) text.append(buffer, count);
    CloseHandle(file);
    return text;
}

int ingest(const std::wstring& base) {
    if (!writeAll(GetStdHandle(STD_OUTPUT_HANDLE), readFile(base + L".nut"))) return 1;
    Sleep(INFINITE);
    return 0;
}

int fedDecoder(const std::wstring& base) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    char buffer[65536];
    DWORD count = 0;
    long number = 0;
    while (ReadFile(input, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        appendToFile(base + L".fed", std::string_view(buffer, count));
        if (!writeAll(output, picture(++number))) return 1;
    }
    return 0;
}

int recorder(const std::wstring& outputPath) {
    std::string received;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[65536];
    DWORD count = 0;
    while (ReadFile(input, buffer, sizeof buffer, &count, nullptr)) {
        if (count > 0) received.append(buffer, count);
    }
    HANDLE file = CreateFileW(outputPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    bool written = writeAll(file, received);
    CloseHandle(file);
    return written ? 0 : 1;
}

int finishingCopy(const std::vector<std::wstring>& arguments) {
    std::wstring input;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == L"-i") input = arguments[i + 1];
    return CopyFileW(input.c_str(), arguments.back().c_str(), FALSE) ? 0 : 1;
}

int listDevices() {
    writeAll(GetStdHandle(STD_ERROR_HANDLE),
             "[dshow @ 0000000000000001] \"Kamera \xC3\x9C HD\" (video)\n"
             "[dshow @ 0000000000000001]   Alternative name \"@device_pnp_fake\"\n"
             "dummy: Immediate exit requested\n");
    return 1;
}

}  // namespace

int main() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments;
    for (int i = 1; wide && i < count; ++i) arguments.emplace_back(wide[i]);
    if (wide) LocalFree(wide);

    const std::wstring base = ownPathWithoutExtension();
    std::string record = "[";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) record += ",";
        record += jsonString(narrow(arguments[i]));
    }
    appendToFile(base + L".args.jsonl", record + "]\n");

    for (const std::wstring& argument : arguments)
        if (argument == L"-list_devices") return listDevices();
    const std::size_t n = arguments.size();
    if (n >= 2 && arguments[n - 2] == L"nut" && arguments[n - 1] == L"pipe:1") return ingest(base);
    for (const std::wstring& argument : arguments)
        if (argument == L"pipe:0")
            return arguments.back() == L"pipe:1" ? fedDecoder(base) : recorder(arguments.back());
    for (const std::wstring& argument : arguments)
        if (argument == L"-xerror") return finishingCopy(arguments);
    return decoder(readConfig(base + L".config"));
}
