#include "app/assets.h"

namespace kelvra::assets {

std::string_view find(std::string_view name) {
    for (const File& file : files())
        if (file.name == name) return file.bytes;
    return {};
}

}  // namespace kelvra::assets
