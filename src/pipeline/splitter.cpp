#include "pipeline/splitter.h"

#include <chrono>
#include <vector>

#include "app/state.h"
#include "pipeline/frame_cutter.h"
#include "pipeline/recorder.h"
#include "pipeline/recorder_input.h"

namespace kelvra {

void publishFrame(FramePtr picture, std::uint64_t g) {
    {
        MutexLock lock(mu);
        if (appState.generation != g) return;
        appState.frame = picture;
        ++appState.seq;
        appState.last = std::chrono::steady_clock::now();
        appState.status = texts::status::receiving;
        if (appState.recording && appState.recIn && !appState.recIn->push(std::move(picture))) {
            const std::string why = appState.recIn->failure();
            stopRecordLocked();
            appendLogLocked(std::string(texts::recordingEndedPrefix) + why);
        }
    }
    // Notified after releasing `mu`: woken stream handlers take it at once instead of
    // blocking on it again while the splitter still holds it.
    frameArrived.notify_all();
}

void readJPEG(platform::PipeReader& r, std::uint64_t g) {
    std::vector<std::uint8_t> buf(32768);
    FrameCutter cutter;
    for (;;) {
        auto count = r.read(buf.data(), buf.size());
        if (!count || count.value() == 0) return;
        cutter.feed(std::span<const std::uint8_t>(buf.data(), count.value()),
                    [g](FramePtr picture) { publishFrame(std::move(picture), g); });
    }
}

}  // namespace kelvra
