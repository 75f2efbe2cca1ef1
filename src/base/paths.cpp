#include "base/paths.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace kelvra::paths {

namespace {

bool isWindowsSeparator(char c) {
    return c == '\\' || c == '/';
}

// Doubled separators, "." and ".." resolved in a path that has no volume.
std::string cleanSegments(std::string_view path, char separator) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == separator;
    std::vector<std::string_view> segments;
    std::size_t position = 0;
    while (position <= path.size()) {
        std::size_t end = path.find(separator, position);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(position, end - position);
        if (segment == "..") {
            if (!segments.empty() && segments.back() != "..")
                segments.pop_back();
            else if (!rooted)
                segments.push_back(segment);
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        position = end + 1;
    }
    std::string clean = rooted ? std::string(1, separator) : std::string();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) clean += separator;
        clean += segments[i];
    }
    return clean.empty() ? "." : clean;
}

}  // namespace

std::size_t volumeLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' && text::isAsciiLetter(path[0])) return 2;
    if (path.size() < 3 || !isWindowsSeparator(path[0]) || !isWindowsSeparator(path[1]) ||
        isWindowsSeparator(path[2]))
        return 0;
    const bool device = path.size() >= 4 && (path[2] == '?' || path[2] == '.') && isWindowsSeparator(path[3]);
    std::size_t at = device ? 4 : 2;
    // A share path names a server and a share; a device path one name ("C:", "pipe", ...).
    for (int names = device ? 1 : 2; names > 0; --names) {
        if (names == 1 && !device) ++at;  // the separator between server and share
        while (at < path.size() && !isWindowsSeparator(path[at])) ++at;
    }
    return std::min(at, path.size());
}

bool isAbsoluteWindowsPath(std::string_view path) {
    const std::size_t volume = volumeLength(path);
    if (volume == 0) return false;
    if (volume > 2) return true;  // a share or a device
    return path.size() > 2 && isWindowsSeparator(path[2]);
}

std::string cleanPath(std::string_view path, char separator) {
    if (separator != '\\') return cleanSegments(path, separator);
    std::string converted(path);
    std::replace(converted.begin(), converted.end(), '/', '\\');
    const std::size_t volume = volumeLength(converted);
    if (volume == 0) return cleanSegments(converted, separator);
    const std::string_view rest = std::string_view(converted).substr(volume);
    if (rest.empty()) return converted;
    return converted.substr(0, volume) + cleanSegments(rest, separator);
}

namespace {

// Where the last separator of `path` is; npos when there is none. Windows takes "/" as well.
std::size_t lastSeparator(std::string_view path, char separator) {
    return path.find_last_of(separator == '\\' ? "\\/" : "/");
}

}  // namespace

std::string folderOf(std::string_view path, char separator) {
    const std::size_t end = lastSeparator(path, separator);
    if (end == std::string_view::npos) return ".";
    if (end == 0) return std::string(path.substr(0, 1));
    return std::string(path.substr(0, end));
}

std::string nameOf(std::string_view path, char separator) {
    const std::size_t end = lastSeparator(path, separator);
    return std::string(end == std::string_view::npos ? path : path.substr(end + 1));
}

}  // namespace kelvra::paths
