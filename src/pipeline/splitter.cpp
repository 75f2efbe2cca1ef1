#include "pipeline/splitter.h"

#include <chrono>
#include <string>

#include "pipeline/recorder.h"

namespace kelvra {

std::size_t FrameCutter::findEnd(std::size_t from) const {
    const std::uint8_t* data = acc_.data();
    const std::size_t size = acc_.size();
    // D9 is rarer than FF in entropy-coded data (every FF there is followed by 00), so scan
    // for it and look one byte back.
    std::size_t at = from + 1;
    while (at < size) {
        const void* hit = std::memchr(data + at, 0xD9, size - at);
        if (!hit) return std::string::npos;
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
        if (data[at - 1] == 0xFF) return at - 1;
        ++at;
    }
    return std::string::npos;
}

void FrameCutter::compact() {
    // Dropping consumed bytes from the front costs a move of what is left; do it only when
    // the consumed part is at least as large, so each byte moves a bounded number of times.
    if (start_ == 0) return;
    if (start_ >= acc_.size()) {
        acc_.clear();
        start_ = 0;
        return;
    }
    if (start_ < acc_.size() - start_) return;
    acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
}

void publishFrame(FramePtr picture, std::uint64_t g) {
    {
        std::lock_guard lock(mu);
        if (appState.generation != g) return;
        appState.frame = picture;
        ++appState.seq;
        appState.last = std::chrono::steady_clock::now();
        appState.status = statusText::receiving;
        if (appState.recording && appState.recIn && !appState.recIn->push(std::move(picture)))
            stopRecordLocked();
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
