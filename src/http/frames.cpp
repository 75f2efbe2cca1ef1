// The live picture: one frame, one frame as a download, and the endless multipart stream.

#include <cstdio>

#include "app/platform.h"
#include "app/state.h"
#include "http/handlers.h"

namespace kelvra::http {

namespace {

constexpr std::chrono::milliseconds tick{40};

FramePtr currentFrame() {
    std::lock_guard lock(mu);
    return appState.frame;
}

Body frameBody(FramePtr frame) {
    std::string_view bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
    return Body::shared(std::move(frame), bytes);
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
    auto nextTick = std::chrono::steady_clock::now() + tick;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now);
        if (exchange.waitForClient(std::max(wait, std::chrono::milliseconds(0))) == WaitResult::ClientGone)
            return;
        // A late tick is not made up for: the next one is a full period away.
        nextTick = std::max(nextTick + tick, std::chrono::steady_clock::now());

        FramePtr frame;
        std::uint64_t seq;
        {
            std::lock_guard lock(mu);
            frame = appState.frame;
            seq = appState.seq;
        }
        if (!frame || seq == lastSent) continue;

        char header[96];
        int length = std::snprintf(header, sizeof header,
                                   "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n",
                                   frame->size());
        const std::string_view pieces[] = {
            std::string_view(header, static_cast<std::size_t>(length)),
            std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()),
            "\r\n"};
        if (!exchange.writeChunk(pieces)) return;
        lastSent = seq;
    }
}

}  // namespace kelvra::http
