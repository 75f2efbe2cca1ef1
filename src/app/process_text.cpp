// The platform-neutral texts of the process layer: exit codes and Windows command lines.

#include <cstdio>

#include "app/platform.h"

namespace kelvra::platform {

std::string formatExitCode(std::uint32_t code) {
    char text[32];
    if (code < 65536)
        std::snprintf(text, sizeof text, "exit status %u", static_cast<unsigned>(code));
    else
        std::snprintf(text, sizeof text, "exit status 0x%x", static_cast<unsigned>(code));
    return text;
}

// The quoting that CommandLineToArgvW (and the C runtime's argv parser) undoes exactly:
// backslashes are literal unless they precede a double quote, so a run of backslashes before
// a quote (or before the closing quote we add) is doubled, and a quote is escaped.
// https://learn.microsoft.com/en-us/cpp/c-language/parsing-c-command-line-arguments
std::string quoteWindowsCommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (index > 0) line += ' ';
        if (index == 0) {
            // The program name is parsed by simpler rules: quotes delimit, backslashes are
            // literal, and it cannot contain a quote at all.
            line += '"';
            line += argument;
            line += '"';
            continue;
        }
        if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += argument;
            continue;
        }
        line += '"';
        std::size_t backslashes = 0;
        for (char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, '\\');
        line += '"';
    }
    return line;
}

}  // namespace kelvra::platform
