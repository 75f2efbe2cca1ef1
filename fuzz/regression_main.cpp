// Runs a fuzz target over saved inputs without libFuzzer, so that the test suite replays every
// seed and every input that once broke a property, with the ordinary compiler.
//
//     clean_path_regression fuzz/corpus/clean_path fuzz/regressions/clean_path
//
// Each argument is a file or a folder of files; a folder that does not exist counts as empty.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "check.h"

namespace {

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& where) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    if (std::filesystem::is_regular_file(where, error)) return {where};
    if (!std::filesystem::is_directory(where, error)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(where, error))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& file : inputsOf(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
            // A crash names its input: the last line printed before it.
            std::fprintf(stderr, "%s\n", file.c_str());
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++count;
        }
    }
    std::printf("%zu inputs, no property broken\n", count);
    return count > 0 ? 0 : 1;
}
