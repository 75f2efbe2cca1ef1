// platform::fetch over libcurl, for Linux (libcurl.so.4 is loaded by its Linux name). (Windows
// uses WinHTTP, in fetch_winhttp.cpp.)

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <string>

#include "platform/platform.h"

namespace kelvra::platform {

namespace {

// libcurl is loaded when the update check first needs it, not at exec: with its thirty-odd
// libraries (TLS, compression, IDN, …) it made up most of the program's start-up time, and
// the check runs once, in the background.
struct Curl {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    CURLcode initialized = CURLE_FAILED_INIT;
};

template <class Function>
bool resolve(void* library, const char* name, Function*& function) {
    function = reinterpret_cast<Function*>(::dlsym(library, name));
    return function != nullptr;
}

// Loads libcurl and runs curl_global_init exactly once (it must not race with itself or with
// other libcurl calls), on the first fetch, whichever thread gets there first. Null when
// libcurl cannot be loaded.
const Curl* curl() {
    static const Curl* loaded = []() -> const Curl* {
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        static Curl functions;
        if (!resolve(library, "curl_global_init", functions.global_init) ||
            !resolve(library, "curl_easy_init", functions.easy_init) ||
            !resolve(library, "curl_easy_cleanup", functions.easy_cleanup) ||
            !resolve(library, "curl_easy_setopt", functions.easy_setopt) ||
            !resolve(library, "curl_easy_perform", functions.easy_perform) ||
            !resolve(library, "curl_easy_strerror", functions.easy_strerror))
            return nullptr;
        functions.initialized = functions.global_init(CURL_GLOBAL_DEFAULT);
        return &functions;
    }();
    return loaded;
}

struct EasyHandleDeleter {
    void operator()(CURL* handle) const { curl()->easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

struct BodySink {
    std::string body;
    std::size_t limit;
    bool full = false;  // the limit was reached and the transfer stopped on purpose
};

// Keeps at most sink->limit bytes, then stops the transfer: whatever follows the cap cannot
// change what the caller reads from the front of the body.
std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t length = size * count;
    const std::size_t room = sink->limit - sink->body.size();
    try {
        sink->body.append(data, length < room ? length : room);
    } catch (...) {
        return 0;  // no exception may cross libcurl; a short count aborts the transfer
    }
    if (length <= room) return length;
    sink->full = true;
    return 0;
}

Error curlError(const char* call, CURLcode code) {
    return Error{std::string(call) + ": " + curl()->easy_strerror(code)};
}

}  // namespace

Result<std::string> fetch(const std::string& url, const FetchLimits& limits) {
    const Curl* library = curl();
    if (!library) return Error{"libcurl.so.4 cannot be loaded"};
    if (library->initialized != CURLE_OK) return curlError("curl_global_init", library->initialized);
    EasyHandle handle(library->easy_init());
    if (!handle) return Error{"curl_easy_init failed"};
    CURL* curl = handle.get();

    BodySink sink{.body = {}, .limit = limits.maxBody};
    const long totalMilliseconds = static_cast<long>(limits.total.count());
    const long maxRedirects = limits.maxRedirects;

    // A failing setopt means a libcurl without the feature; the fetch is refused rather than
    // run with weaker rules.
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = library->easy_setopt(curl, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    // Never a file://, ftp:// or other scheme, neither asked for nor reached by a redirect.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, maxRedirects);
    // One limit for everything: name lookup (the threaded resolver honours it), connect, TLS,
    // every redirect and the body.
    set(CURLOPT_TIMEOUT_MS, totalMilliseconds);
    // Without this, libcurl uses SIGALRM to time out name lookups, which is unsafe with threads.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Every encoding this libcurl can decode; the cap applies to the decoded bytes.
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_WRITEFUNCTION, &writeBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    if (code != CURLE_OK) return curlError("curl_easy_setopt", code);

    code = library->easy_perform(curl);
    if (code == CURLE_WRITE_ERROR && sink.full) return std::move(sink.body);
    if (code != CURLE_OK) return curlError("curl_easy_perform", code);
    return std::move(sink.body);
}

}  // namespace kelvra::platform
