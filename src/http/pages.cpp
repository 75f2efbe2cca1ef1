// The built-in pages and the icon.

#include "app/assets.h"
#include "http/handlers.h"

namespace kelvra::http {

namespace {

constexpr std::string_view htmlType = "text/html; charset=utf-8";

void sendFixed(Exchange& exchange, std::string_view type, std::string_view bytes) {
    Reply reply;
    reply.set("Content-Type", std::string(type));
    reply.body = Body::fixed(bytes);
    exchange.reply(std::move(reply));
}

}  // namespace

void handleIndex(Exchange& exchange) {
    // Every path without a route of its own lands here too.
    if (exchange.request().path != "/") return exchange.reply(errorReply(404, notFoundText));
    sendFixed(exchange, htmlType, assets::find("index.html"));
}

void handleIcon(Exchange& exchange) {
    Reply reply;
    reply.set("Content-Type", "image/png");
    reply.set("Cache-Control", "public, max-age=3600");
    reply.body = Body::fixed(assets::find("icon.png"));
    exchange.reply(std::move(reply));
}

void handleMonitor(Exchange& exchange) { sendFixed(exchange, htmlType, assets::find("monitor.html")); }

void handleObs(Exchange& exchange) { sendFixed(exchange, htmlType, assets::find("obs.html")); }

}  // namespace kelvra::http
