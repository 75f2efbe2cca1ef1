#include "http/message.h"

#include "base/text.h"

namespace kelvra::http {

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const Header& entry : headers)
        if (text::equalsIgnoringCase(entry.name, name)) return std::string_view(entry.value);
    return std::nullopt;
}

Body Body::text(std::string text) {
    auto owner = std::make_shared<const std::string>(std::move(text));
    std::string_view bytes(*owner);
    return shared(std::move(owner), bytes);
}

Reply errorReply(int status, std::string_view message) {
    Reply reply;
    reply.status = status;
    reply.set("Content-Type", std::string(textPlain));
    reply.set("X-Content-Type-Options", "nosniff");
    reply.body = Body::text(std::string(message) + "\n");
    return reply;
}

}  // namespace kelvra::http
