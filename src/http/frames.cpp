// The live picture: one frame, one frame as a download, and the endless multipart stream.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "app/state.h"
#include "http/handlers.h"
#include "http/part_slots.h"
#include "platform/platform.h"

namespace kelvra::http {

namespace {

using Clock = std::chrono::steady_clock;

FramePtr currentFrame() EXCLUDES(mu) {
    MutexLock lock(mu);
    return appState.frame;
}

Body frameBody(FramePtr frame) {
    std::string_view bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
    return Body::shared(std::move(frame), bytes);
}

struct NewFrame {
    FramePtr frame;  // empty when nothing new arrived in time
    std::uint64_t seq = 0;
    Clock::time_point arrived;
};

// Waits up to `limit` until the current frame is one whose number differs from `seen`, and
// returns it then. Only the reference is taken under `mu`; the caller writes the bytes after
// the lock is released.
NewFrame awaitNewFrame(std::uint64_t seen, Clock::duration limit) EXCLUDES(mu) {
    const Clock::time_point deadline = Clock::now() + limit;
    MutexLock lock(mu);
    while (!appState.frame || appState.seq == seen) {
        if (lock.waitUntil(frameArrived, deadline) == std::cv_status::timeout) {
            if (appState.frame && appState.seq != seen) break;
            return {};
        }
    }
    return {appState.frame, appState.seq, appState.last.value_or(Clock::now())};
}

bool writePart(StreamWriter& writer, const Frame& frame) {
    char header[96];
    int length =
        std::snprintf(header, sizeof header,
                      "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n", frame.size());
    const std::string_view pieces[] = {
        std::string_view(header, static_cast<std::size_t>(length)),
        std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), "\r\n"};
    return writer.write(pieces);
}

}  // namespace

Reply handleFrame(const Request&) {
    FramePtr frame = currentFrame();
    if (!frame) return errorReply(404, texts::notFound);
    Reply reply;
    reply.set("Cache-Control", "no-store");
    reply.set("Content-Type", "image/jpeg");
    reply.body = frameBody(std::move(frame));
    return reply;
}

Reply handleSnapshot(const Request&) {
    FramePtr frame = currentFrame();
    if (!frame) return errorReply(404, texts::notFound);
    Reply reply;
    reply.set("Content-Type", "image/jpeg");
    reply.set("Content-Disposition", "attachment; filename=\"" + fileStamp(platform::localNow()) + ".jpg\"");
    reply.body = frameBody(std::move(frame));
    return reply;
}

void handleStream(const Request&, StreamWriter& writer) {
    if (!writer.begin(
            {{"Content-Type", "multipart/x-mixed-replace; boundary=frame"}, {"Cache-Control", "no-store"}}))
        return;
    std::uint64_t lastSent = 0;
    PartSlots slots;
    for (;;) {
        // Each published frame ends the wait at once. No wait lasts longer than a slot, so a
        // client that has left is noticed within 40 ms even while no frame flows.
        NewFrame latest = awaitNewFrame(lastSent, slotLength);
        if (writer.clientGone()) return;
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
        if (!writePart(writer, *latest.frame)) return;
        lastSent = latest.seq;
    }
}

}  // namespace kelvra::http
