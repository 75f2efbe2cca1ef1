#include "app/tools.h"

#include "app/state.h"
#include "base/paths.h"

namespace kelvra {

std::string tool(std::string_view name) {
    const std::string file = std::string(name) + std::string(platform::executableSuffix);
    const char separator = platform::pathSeparator;
    const std::string& root = appState.root;
    for (const std::string& candidate :
         {root + separator + "tools" + separator + file, root + separator + file}) {
        std::string clean = paths::cleanPath(candidate, separator);
        if (platform::fileKind(clean) == platform::FileKind::Other) return clean;
    }
    return platform::searchPath(file);
}

void hide(platform::ProcessSpec& spec) {
    spec.window = platform::Window::Hidden;
}

}  // namespace kelvra
