// The live picture: one frame, one frame as a download, and the endless multipart stream.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "app/platform.h"
#include "app/state.h"
#include "http/handlers.h"

namespace kelvra::http {

namespace {

using Clock = std::chrono::steady_clock;

// A stream connection sends at most one part per 40 ms slot, 25 a second.
constexpr std::chrono::milliseconds slotLength{40};

FramePtr currentFrame() {
    std::lock_guard lock(mu);
    return appState.frame;
}

Body frameBody(FramePtr frame) {
    std::string_view bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
    return Body::shared(std::move(frame), bytes);
}

// The 40 ms slots of one stream connection. Each part takes a slot of its own, so the client
// gets at most one part per slot, 25 a second, however fast the decoder runs; two parts are
// never less than half a slot apart.
//
// The slots are laid out around the moments at which frames arrive, so that a source that
// delivers 25 pictures a second lands mid-slot and may be up to 20 ms late without a frame ever
// waiting. A frame that arrives while the previous part's slot still runs waits for its end.
// Since the source fills every slot, such a wait would repeat with each following frame (the
// connection one step behind for good), so when the previous part waited as well, the frame is
// held back for one more slot instead: normally a newer frame arrives meanwhile, finds its slot
// free and goes at once, and the held one is skipped.
class PartSlots {
public:
    // The earliest moment at which a frame that arrived at `arrived` may leave.
    Clock::time_point openFor(Clock::time_point arrived) const {
        const Clock::time_point slot = waited_ && arrived < end_ ? end_ + slotLength : end_;
        return std::max(slot, sent_ + slotLength / 2);
    }

    // Takes the slot of a part that leaves at `now` (not before openFor()) carrying a frame
    // that arrived at `arrived`. The slot centred on the frame's arrival is taken when it begins
    // after the previous part's slot has ended; otherwise the slot right after that one.
    void take(Clock::time_point now, Clock::time_point arrived) {
        arrived = std::min(arrived, now);
        waited_ = arrived < end_;
        Clock::time_point centred = arrived + slotLength / 2;
        if (now >= centred) centred += ((now - centred) / slotLength + 1) * slotLength;
        end_ = centred - slotLength >= end_ ? centred : end_ + slotLength;
        sent_ = now;
    }

private:
    Clock::time_point end_ = Clock::time_point::min();   // end of the latest part's slot
    Clock::time_point sent_ = Clock::time_point::min();  // when the latest part left
    bool waited_ = false;  // the latest part's frame had to wait for its slot
};

struct NewFrame {
    FramePtr frame;  // empty when nothing new arrived in time
    std::uint64_t seq = 0;
    Clock::time_point arrived;
};

// Waits up to `limit` until the current frame is one whose number differs from `seen`, and
// returns it then. Only the reference is taken under `mu`; the caller writes the bytes after
// the lock is released.
NewFrame awaitNewFrame(std::uint64_t seen, Clock::duration limit) {
    std::unique_lock lock(mu);
    const bool fresh = frameArrived.wait_for(lock, limit, [&] { return appState.frame && appState.seq != seen; });
    if (!fresh) return {};
    return {appState.frame, appState.seq, appState.last.value_or(Clock::now())};
}

bool writePart(Exchange& exchange, const Frame& frame) {
    char header[96];
    int length = std::snprintf(header, sizeof header,
                               "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n",
                               frame.size());
    const std::string_view pieces[] = {
        std::string_view(header, static_cast<std::size_t>(length)),
        std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()),
        "\r\n"};
    return exchange.writeChunk(pieces);
}

}  // namespace

void handleFrame(Exchange& exchange) {
    FramePtr frame = currentFrame();
    if (!frame) return exchange.reply(errorReply(404, notFoundText));
    Reply reply;
    reply.set("Cache-Control", "no-store");
    reply.set("Content-Type", "image/jpeg");
    reply.body = frameBody(std::move(frame));
    exchange.reply(std::move(reply));
}

void handleSnapshot(Exchange& exchange) {
    FramePtr frame = currentFrame();
    if (!frame) return exchange.reply(errorReply(404, notFoundText));
    platform::LocalTime now = platform::localNow();
    char disposition[80];
    std::snprintf(disposition, sizeof disposition,
                  "attachment; filename=\"Kelvra-%04d%02d%02d-%02d%02d%02d.jpg\"", now.year,
                  now.month, now.day, now.hour, now.minute, now.second);
    Reply reply;
    reply.set("Content-Type", "image/jpeg");
    reply.set("Content-Disposition", disposition);
    reply.body = frameBody(std::move(frame));
    exchange.reply(std::move(reply));
}

void handleStream(Exchange& exchange) {
    if (!exchange.beginStream({{"Content-Type", "multipart/x-mixed-replace; boundary=frame"},
                               {"Cache-Control", "no-store"}}))
        return;
    std::uint64_t lastSent = 0;
    PartSlots slots;
    for (;;) {
        // Each published frame ends the wait at once. No wait lasts longer than a slot, so a
        // client that has left is noticed within 40 ms even while no frame flows.
        NewFrame latest = awaitNewFrame(lastSent, slotLength);
        if (exchange.clientGone()) return;
        if (!latest.frame) continue;
        const auto now = Clock::now();
        const auto open = slots.openFor(latest.arrived);
        if (now < open) {
            // Not yet: wait for the slot, or for a newer frame, then look again at whatever is
            // newest by then.
            awaitNewFrame(latest.seq, std::min<Clock::duration>(open - now, slotLength));
            continue;
        }
        slots.take(now, latest.arrived);
        if (!writePart(exchange, *latest.frame)) return;
        lastSent = latest.seq;
    }
}

}  // namespace kelvra::http
