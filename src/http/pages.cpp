// The built-in pages and the icon.

#include "app/assets.h"
#include "http/handlers.h"

namespace kelvra::http {

namespace {

constexpr std::string_view htmlType = "text/html; charset=utf-8";

Reply fixed(std::string_view type, std::string_view bytes) {
    Reply reply;
    reply.set("Content-Type", std::string(type));
    reply.body = Body::fixed(bytes);
    return reply;
}

}  // namespace

Reply handleIndex(const Request& request) {
    // Every path without a route of its own lands here too.
    if (request.path != "/") return errorReply(404, texts::notFound);
    return fixed(htmlType, assets::find("index.html"));
}

Reply handleIcon(const Request&) {
    Reply reply = fixed("image/png", assets::find("icon.png"));
    reply.set("Cache-Control", "public, max-age=3600");
    return reply;
}

Reply handleMonitor(const Request&) {
    return fixed(htmlType, assets::find("monitor.html"));
}

Reply handleObs(const Request&) {
    return fixed(htmlType, assets::find("obs.html"));
}

}  // namespace kelvra::http
