#include "pipeline/devices.h"

#include <future>
#include <memory>
#include <optional>

#include "app/tools.h"
#include "base/thread_safety.h"
#include "platform/platform.h"

namespace kelvra {

namespace {

std::string runListing(const std::string& ffmpeg) {
    // Written by the output's reader task; read after wait(), which returns once it has ended.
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
    platform::ChildProcess& listing = *started.value().process;
    // A listing that hangs (a driver that never answers) must not hold its request forever.
    if (!listing.endsWithin(deviceListLimit)) listing.kill();
    (void)listing.wait();
    return *collected;
}

// The listing under way, which later requests share.
struct Running {
    Mutex lock;
    std::optional<std::shared_future<std::string>> listing GUARDED_BY(lock);
};

Running& running() {
    static Running current;
    return current;
}

}  // namespace

std::vector<std::string> deviceListArguments() {
#ifdef _WIN32
    return {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"};
#else
    return {"-hide_banner", "-sources", "v4l2"};
#endif
}

std::string listDevices(const std::string& ffmpeg) {
    Running& current = running();
    std::promise<std::string> mine;
    std::shared_future<std::string> theirs;
    {
        MutexLock guard(current.lock);
        if (current.listing)
            theirs = *current.listing;
        else
            current.listing = mine.get_future().share();
    }
    if (theirs.valid()) return theirs.get();
    std::string text = runListing(ffmpeg);
    {
        MutexLock guard(current.lock);
        current.listing.reset();
    }
    mine.set_value(text);
    return text;
}

}  // namespace kelvra
