// cleanPath on any bytes. The server redirects every request whose path is not already clean
// to the cleaned one, so: the result is clean (one leading slash, no "//", no "." or ".."
// segment, so never above "/"), cleaning it again changes nothing (else a redirect loop), and
// a path that is already clean is left as it is (else a redirect where none is due).

#include <vector>

#include "check.h"
#include "http/routing.h"

namespace {

using kelvra::fuzz::require;

std::vector<std::string_view> segmentsOf(std::string_view path) {
    std::vector<std::string_view> segments;
    for (std::size_t at = 1; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        segments.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return segments;
}

bool isClean(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path == "/") return true;
    const auto segments = segmentsOf(path);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const bool last = i + 1 == segments.size();
        // Only the last segment may be empty: a trailing slash, which names another path.
        if (segments[i].empty() && !last) return false;
        if (segments[i] == "." || segments[i] == "..") return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path = kelvra::fuzz::asText(data, size);
    const std::string clean = kelvra::http::cleanPath(path);
    require(isClean(clean), "the result is clean, never above /");
    require(clean.find("//") == std::string::npos, "no doubled slash");
    require(kelvra::http::cleanPath(clean) == clean, "cleaning is idempotent");
    if (isClean(path)) require(clean == path, "a clean path is left as it is");
    // A trailing slash is kept, except where the path cleans to the root.
    if (!path.empty() && path.back() == '/' && clean != "/")
        require(clean.back() == '/', "a trailing slash stays");
    return 0;
}
