// A stand-in for winget.exe in the test of Setup-FFmpeg.bat: a small program of ours. It
// answers "--version", and "install --id ID ..." by putting an ffmpeg.exe where winget puts a
// portable package for the user, in %LOCALAPPDATA%\Microsoft\WinGet\Packages, in the
// folder "<ID>_Microsoft.Winget.Source_8wekyb3d8bbwe" and below it "ffmpeg-7.1-full_build\bin".
// The file's content is "ffmpeg from winget <ID>". Anything else exits with 1.

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

int main() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments;
    for (int i = 0; wide && i < count; ++i) arguments.emplace_back(wide[i]);
    if (wide) LocalFree(wide);

    if (arguments.size() == 2 && arguments[1] == L"--version") return 0;
    if (arguments.size() < 4 || arguments[1] != L"install" || arguments[2] != L"--id") return 1;
    const std::wstring id = arguments[3];

    wchar_t localAppData[MAX_PATH] = {};
    if (!GetEnvironmentVariableW(L"LOCALAPPDATA", localAppData, MAX_PATH)) return 1;
    std::wstring folder = localAppData;
    for (const std::wstring& piece :
         {std::wstring(L"Microsoft"), std::wstring(L"WinGet"), std::wstring(L"Packages"),
          id + L"_Microsoft.Winget.Source_8wekyb3d8bbwe", std::wstring(L"ffmpeg-7.1-full_build"),
          std::wstring(L"bin")}) {
        folder += L"\\" + piece;
        CreateDirectoryW(folder.c_str(), nullptr);
    }
    HANDLE file = CreateFileW((folder + L"\\ffmpeg.exe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    std::string content = "ffmpeg from winget ";
    for (wchar_t c : id) content += static_cast<char>(c);
    DWORD written = 0;
    BOOL ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return ok ? 0 : 1;
}
