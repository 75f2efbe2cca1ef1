#pragma once

// Runs FFmpeg's tools for the tests that check our readers and writers against them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace kelvra::test_tools {

// Runs a tool to its end; its standard output, or an error with what it wrote to its error
// stream.
inline Result<std::string> runTool(const std::string& program, std::vector<std::string> arguments) {
    auto output = std::make_shared<std::string>();
    auto errors = std::make_shared<std::string>();
    platform::ProcessSpec spec;
    spec.program = program;
    spec.arguments = std::move(arguments);
    spec.window = platform::Window::Hidden;
    spec.output = platform::OutputStream::Writer;
    spec.outputWriter = [output](std::string_view chunk) { output->append(chunk); };
    spec.error = platform::ErrorStream::Writer;
    spec.errorWriter = [errors](std::string_view chunk) { errors->append(chunk); };
    Result<platform::StartedProcess> started = platform::startProcess(std::move(spec));
    if (!started) return started.error();
    if (Status ended = started.value().process->wait(); !ended)
        return Error{program + ": " + ended.error().text + "\n" + *errors};
    return *output;
}

}  // namespace kelvra::test_tools
