#pragma once

// Windows error codes as errors of ours: the system's text for people, in UTF-8, and the kind
// a caller may act on. The one place of the Windows side that maps error codes; included only
// by its .cpp files.

#include <windows.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/windows_text.h"

namespace kelvra::platform::windows {

// The text of `code` in the user's language, on one line and without its closing full stop:
// from the message table of `messages` when it has one (WinHTTP's codes have their texts in
// winhttp.dll), else from the system's; "error N" when neither has a text.
inline std::string errorText(DWORD code, HMODULE messages = nullptr) {
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    if (messages) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    wchar_t* buffer = nullptr;
    const DWORD length =
        ::FormatMessageW(flags, messages, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const std::string message = length > 0 && buffer ? narrow(std::wstring_view(buffer, length)) : "";
    if (buffer) ::LocalFree(buffer);
    // A message table ends every line with CR LF; an error is one line of the log. (The bytes
    // of a character beyond ASCII never equal these, so the UTF-8 is walked byte by byte.)
    std::string text;
    for (char c : message) {
        if (c == '\r' || c == '\n') {
            if (!text.empty() && text.back() != ' ') text += ' ';
            continue;
        }
        text += c;
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

inline ErrorKind errorKind(DWORD code) {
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

// "<call>: <text of code>", with its kind.
inline Error systemError(std::string_view call, DWORD code, HMODULE messages = nullptr) {
    return Error{std::string(call) + ": " + errorText(code, messages), errorKind(code)};
}

// systemError for the code that the failed call left in GetLastError().
inline Error lastError(std::string_view call) {
    return systemError(call, ::GetLastError());
}

}  // namespace kelvra::platform::windows
