#include "app/tools.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "app/state.h"

namespace kelvra {

namespace {

// Doubled separators, "." and ".." resolved in a path without a Windows volume.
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
            if (!segments.empty() && segments.back() != "..") segments.pop_back();
            else if (!rooted) segments.push_back(segment);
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

// The length of the volume that starts a Windows path (with '\\' separators only): "C:",
// "\\server\share", or "\\?\" or "\\.\" with the name after it. Zero when there is none.
std::size_t volumeLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return 2;
    if (path.size() < 3 || path[0] != '\\' || path[1] != '\\' || path[2] == '\\') return 0;
    const bool device = path.size() >= 4 && (path[2] == '?' || path[2] == '.') && path[3] == '\\';
    std::size_t at = device ? 4 : 2;
    // A UNC path names a server and a share; a device path one name ("C:", "pipe", ...).
    for (int names = device ? 1 : 2; names > 0; --names) {
        if (names == 1 && !device) ++at;  // the separator between server and share
        while (at < path.size() && path[at] != '\\') ++at;
    }
    return std::min(at, path.size());
}

}  // namespace

std::string cleanFilePath(std::string_view path, char separator) {
    if (separator != '\\') return cleanSegments(path, separator);
    // Windows takes '/' for a separator too. The volume (a drive letter, or a UNC server and
    // share with their two leading backslashes) is kept as it is, and ".." never climbs above it.
    std::string converted(path);
    for (char& c : converted)
        if (c == '/') c = '\\';
    const std::size_t volume = volumeLength(converted);
    if (volume == 0) return cleanSegments(converted, separator);
    const std::string_view rest = std::string_view(converted).substr(volume);
    if (rest.empty()) return converted;
    return converted.substr(0, volume) + cleanSegments(rest, separator);
}

std::string tool(std::string_view name) {
    const std::string file = std::string(name) + std::string(platform::executableSuffix);
    const char separator = platform::pathSeparator;
    const std::string& root = appState.root;
    for (const std::string& candidate :
         {root + separator + "tools" + separator + file, root + separator + file}) {
        std::string clean = cleanFilePath(candidate, separator);
        if (platform::fileKind(clean) == platform::FileKind::Other) return clean;
    }
    return platform::searchPath(file);
}

void hide(platform::ProcessSpec& spec) { spec.window = platform::Window::Hidden; }

}  // namespace kelvra
