// The live picture: one frame, one frame as a download, and the endless multipart stream.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "http/handlers.h"
#include "http/part_slots.h"
#include "pipeline/live_picture.h"
#include "platform/platform.h"

namespace kelvra::http {

namespace {

using Clock = std::chrono::steady_clock;

Body frameBody(FramePtr frame) {
    std::string_view bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
    return Body::shared(std::move(frame), bytes);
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
    FramePtr frame = livePicture.latest().frame;
    if (!frame) return errorReply(404, texts::notFound);
    Reply reply;
    reply.set("Cache-Control", "no-store");
    reply.set("Content-Type", "image/jpeg");
    reply.body = frameBody(std::move(frame));
    return reply;
}

Reply handleSnapshot(const Request&) {
    FramePtr frame = livePicture.latest().frame;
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
        const LivePicture::Latest latest = livePicture.awaitNewer(lastSent, slotLength);
        if (writer.clientGone()) return;
        if (!latest.frame) continue;
        const auto now = Clock::now();
        const auto arrived = latest.arrivedAt.value_or(now);
        const auto open = slots.openFor(arrived);
        if (now < open) {
            // Not yet: wait for the slot, or for a newer frame, then look again at whatever is
            // newest by then.
            livePicture.awaitNewer(latest.seq, std::min<Clock::duration>(open - now, slotLength));
            continue;
        }
        slots.take(now, arrived);
        if (!writePart(writer, *latest.frame)) return;
        lastSent = latest.seq;
    }
}

}  // namespace kelvra::http
