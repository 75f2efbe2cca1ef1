// platform::fetch over WinHTTP, for Windows. (Linux uses libcurl, in fetch_curl.cpp.)
//
// WinHTTP honours the system's proxy settings and checks certificates against the system
// store. Its own time-outs apply to one step at a time, so the exchange runs asynchronously:
// this thread starts each step and waits for its completion with whatever is left of the
// overall limit, and closes the request when the limit runs out.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_error.h"
#include "platform/windows_text.h"

namespace kelvra::platform {

using windows::widen;

namespace {

// WinHTTP's codes (12001 and up) have their texts in winhttp.dll, not in the system's table.
Error winhttpError(const char* call, DWORD code) {
    return windows::systemError(call, code, ::GetModuleHandleW(L"winhttp.dll"));
}

// What the status callback hands back to the waiting thread for one request. Allocated per
// request; once the request handle exists it belongs to that handle and is deleted by the
// callback when WinHTTP announces that the handle is closing, since WinHTTP may still write
// into `chunk` until then.
struct Completion {
    HANDLE signal = nullptr;  // auto-reset; set once per completed step
    DWORD status = 0;         // the callback status of the completed step
    DWORD error = 0;          // with WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
    DWORD available = 0;      // with WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE
    DWORD received = 0;       // with WINHTTP_CALLBACK_STATUS_READ_COMPLETE
    std::vector<char> chunk = std::vector<char>(16384);

    Completion() { signal = ::CreateEventW(nullptr, FALSE, FALSE, nullptr); }
    ~Completion() {
        if (signal) ::CloseHandle(signal);
    }
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information,
                       DWORD informationLength) {
    auto* completion = reinterpret_cast<Completion*>(context);
    if (!completion) return;  // the session and connection handles carry no context
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            delete completion;
            return;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            completion->error = static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError;
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            completion->available = *static_cast<DWORD*>(information);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            completion->received = informationLength;
            break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            break;
        default:
            return;
    }
    completion->status = status;
    ::SetEvent(completion->signal);
}

class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle = nullptr) : handle_(handle) {}
    ~InternetHandle() { close(); }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void close() {
        if (handle_) ::WinHttpCloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HINTERNET handle_;
};

using Clock = std::chrono::steady_clock;

class Exchange {
public:
    Exchange(Clock::time_point deadline) : deadline_(deadline) {}

    // Waits for the step just started; `expected` is the status that completes it.
    Status await(DWORD expected, const char* call) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        DWORD milliseconds = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        DWORD waited = ::WaitForSingleObject(completion_->signal, milliseconds);
        if (waited == WAIT_TIMEOUT) return Error{std::string(call) + ": the time limit ran out"};
        if (waited != WAIT_OBJECT_0) return winhttpError("WaitForSingleObject", ::GetLastError());
        if (completion_->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)
            return winhttpError(call, completion_->error);
        if (completion_->status != expected) return Error{std::string(call) + ": unexpected step"};
        return {};
    }

    Completion* completion_ = nullptr;

private:
    Clock::time_point deadline_;
};

}  // namespace

Result<std::string> fetch(const std::string& url, const FetchLimits& limits) {
    const Clock::time_point deadline = Clock::now() + limits.total;

    std::wstring wideUrl = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts))
        return winhttpError("WinHttpCrackUrl", ::GetLastError());
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return Error{"fetch: only http and https are fetched"};
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) object = L"/";

    // The system's proxy settings, automatic configuration included (Windows 8.1 and later);
    // older systems get the WinHTTP default. No user agent: the request carries no header of
    // the program's own.
    HINTERNET opened = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!opened)
        opened = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    InternetHandle session(opened);
    if (!session) return winhttpError("WinHttpOpen", ::GetLastError());
    if (::WinHttpSetStatusCallback(session.get(), onStatus,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK)
        return winhttpError("WinHttpSetStatusCallback", ::GetLastError());
    // A backstop for each step; the overall limit is kept by the waits below.
    const int stepLimit = static_cast<int>(std::max<long long>(limits.total.count(), 1));
    ::WinHttpSetTimeouts(session.get(), stepLimit, stepLimit, stepLimit, stepLimit);

    InternetHandle connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return winhttpError("WinHttpConnect", ::GetLastError());
    const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    InternetHandle request(::WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
    if (!request) return winhttpError("WinHttpOpenRequest", ::GetLastError());

    Exchange exchange(deadline);
    {
        auto* completion = new Completion;
        if (!completion->signal) {
            delete completion;
            return winhttpError("CreateEvent", ::GetLastError());
        }
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(completion);
        if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
            delete completion;
            return winhttpError("WinHttpSetOption", ::GetLastError());
        }
        // From here on the request handle owns it (see Completion).
        exchange.completion_ = completion;
    }

    DWORD redirects = static_cast<DWORD>(std::max(limits.maxRedirects, 0));
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                            sizeof redirects))
        return winhttpError("WinHttpSetOption", ::GetLastError());

    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                              reinterpret_cast<DWORD_PTR>(exchange.completion_)))
        return winhttpError("WinHttpSendRequest", ::GetLastError());
    if (Status sent = exchange.await(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, "WinHttpSendRequest");
        !sent)
        return sent.error();
    if (!::WinHttpReceiveResponse(request.get(), nullptr))
        return winhttpError("WinHttpReceiveResponse", ::GetLastError());
    if (Status headers = exchange.await(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, "WinHttpReceiveResponse");
        !headers)
        return headers.error();

    // Whatever follows the cap cannot change what the caller reads from the front of the body.
    std::string body;
    for (;;) {
        if (!::WinHttpQueryDataAvailable(request.get(), nullptr))
            return winhttpError("WinHttpQueryDataAvailable", ::GetLastError());
        if (Status known =
                exchange.await(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, "WinHttpQueryDataAvailable");
            !known)
            return known.error();
        Completion& completion = *exchange.completion_;
        const std::size_t room = limits.maxBody - body.size();
        const DWORD wanted =
            static_cast<DWORD>(std::min<std::size_t>({completion.available, room, completion.chunk.size()}));
        if (completion.available == 0 || wanted == 0) break;
        if (!::WinHttpReadData(request.get(), completion.chunk.data(), wanted, nullptr))
            return winhttpError("WinHttpReadData", ::GetLastError());
        if (Status read = exchange.await(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, "WinHttpReadData"); !read)
            return read.error();
        if (completion.received == 0) break;
        body.append(completion.chunk.data(), completion.received);
    }
    return body;
}

}  // namespace kelvra::platform
