#include "app/tools.h"

#include <vector>

#include "app/state.h"

namespace kelvra {

std::string cleanFilePath(std::string_view path, char separator) {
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
