// decodeUpdateInfo on any bytes: it never crashes, agrees with nlohmann on every input both can
// judge, and ignores whatever follows the first value.

#include <algorithm>

#include "check.h"
#include "base/json_decode.h"
#include "json_reference.h"

namespace {

using kelvra::json::UpdateInfo;
using namespace kelvra::fuzz;

bool same(const std::optional<UpdateInfo>& a, const std::optional<UpdateInfo>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->ok == b->ok && a->version == b->version && a->downloadUrl == b->downloadUrl &&
                  a->changelog == b->changelog);
}

std::optional<UpdateInfo> expectedFrom(const TopValue& top) {
    if (top.shape != TopValue::Shape::Object) return std::nullopt;
    UpdateInfo info;
    std::string* texts[] = {nullptr, &info.version, &info.downloadUrl, &info.changelog};
    for (const Member& member : top.members) {
        auto field = fieldOf(member.key, {"ok", "version", "download_url", "changelog"});
        if (!field || member.kind == Kind::Null) continue;
        if (*field == 0 && member.kind == Kind::Boolean)
            info.ok = member.flag;
        else if (*field != 0 && member.kind == Kind::String)
            *texts[*field] = member.text;
        else
            return std::nullopt;
    }
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = asText(data, size);
    const auto whole = kelvra::json::decodeUpdateInfo(body);

    if (comparable(body)) {
        auto reference = readFirstValue(body);
        if (reference)
            require(same(whole, expectedFrom(*reference)), "the decoder agrees with nlohmann");
        else
            require(!whole, "what nlohmann refuses is never accepted");
    }

    const std::size_t step = std::max<std::size_t>(1, size / 48);
    for (std::size_t length = 1; length < size; length += step) {
        const auto prefix = kelvra::json::decodeUpdateInfo(body.substr(0, length));
        if (prefix) require(same(prefix, whole), "trailing bytes are ignored");
    }
    return 0;
}
