// platform::fetch over libcurl, for Linux and the other POSIX systems. (Windows uses WinHTTP,
// in http_client_winhttp.cpp.)

#include <curl/curl.h>

#include <memory>
#include <string>

#include "app/platform.h"

namespace kelvra::platform {

namespace {

// curl_global_init is not safe to race with itself or with other libcurl calls; a function
// static runs it exactly once, on the first fetch, whichever thread gets there first.
CURLcode initializeCurl() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

struct EasyHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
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
    return Error{std::string(call) + ": " + curl_easy_strerror(code)};
}

}  // namespace

Result<std::string> fetch(const std::string& url, const FetchLimits& limits) {
    if (CURLcode code = initializeCurl(); code != CURLE_OK) {
        return curlError("curl_global_init", code);
    }
    EasyHandle handle(curl_easy_init());
    if (!handle) return Error{"curl_easy_init failed"};
    CURL* curl = handle.get();

    BodySink sink{.body = {}, .limit = limits.maxBody};
    const long totalMilliseconds = static_cast<long>(limits.total.count());
    const long maxRedirects = limits.maxRedirects;

    // A failing setopt means a libcurl without the feature; the fetch is refused rather than
    // run with weaker rules.
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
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

    code = curl_easy_perform(curl);
    if (code == CURLE_WRITE_ERROR && sink.full) return std::move(sink.body);
    if (code != CURLE_OK) return curlError("curl_easy_perform", code);
    return std::move(sink.body);
}

}  // namespace kelvra::platform
