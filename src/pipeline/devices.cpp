#include "pipeline/devices.h"

#include <memory>

#include "app/tools.h"
#include "platform/platform.h"

namespace kelvra {

std::vector<std::string> deviceListArguments() {
#ifdef _WIN32
    return {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"};
#else
    return {"-hide_banner", "-sources", "v4l2"};
#endif
}

std::string listDevices(const std::string& ffmpeg) {
    auto collected = std::make_shared<std::string>();
    platform::ProcessSpec spec;
    spec.program = ffmpeg;
    spec.arguments = deviceListArguments();
    spec.output = platform::OutputStream::Writer;
    spec.outputWriter = [collected](std::string_view chunk) { collected->append(chunk); };
    spec.error = platform::ErrorStream::SameAsOutput;
    spec.lifetime = platform::Lifetime::TiedToProgram;
    hide(spec);
    auto started = platform::startProcess(std::move(spec));
    if (!started) return {};
    (void)started.value().process->wait();
    return *collected;
}

}  // namespace kelvra
