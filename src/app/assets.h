#pragma once

#include <string_view>
#include <vector>

namespace kelvra::assets {

struct File {
    std::string_view name;
    std::string_view bytes;
};

// Every file built into the program.
const std::vector<File>& files();

// The bytes of the built-in file `name`; empty when there is none.
std::string_view find(std::string_view name);

}  // namespace kelvra::assets
