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

bool appendHeaderLine(std::string& head, std::string_view name, std::string_view value) {
    constexpr std::string_view lineBreakers("\r\n\0", 3);
    if (name.find_first_of(lineBreakers) != std::string_view::npos ||
        value.find_first_of(lineBreakers) != std::string_view::npos)
        return false;
    head.append(name).append(": ").append(value).append("\r\n");
    return true;
}

}  // namespace kelvra::http
