#pragma once

// The JSON that Kelvra reads: an `actionRequest` from the control page and an `updateInfo` from
// the update service. The decoders are pure functions over a byte string and never throw.

#include <optional>
#include <string>
#include <string_view>

namespace kelvra::json {

// Both decoders read only the first JSON value of their input, after optional whitespace, and
// ignore whatever follows it. Keys are matched to the field names exactly, or else without
// regard to letter case (ASCII letters, plus U+017F "ſ" for s and U+212A KELVIN SIGN for k, as
// Go's encoding/json folds them); a later key overwrites an earlier one; other keys are ignored
// whatever their value. A JSON null leaves a field as it was. Strings are decoded as Go does:
// a byte that is not part of well-formed UTF-8, and a \u escape of an unpaired surrogate,
// become U+FFFD. Nesting deeper than 10000 levels is malformed.

enum class DecodeOutcome {
    Ok,
    Invalid,    // empty, malformed, not of the expected shape, or a field of the wrong type
    Truncated,  // the input ended before the first value did (only whitespace counts too)
};

// `actionRequest`, the body of a POST to "/action".
struct ActionRequest {
    std::string action;
    std::string mode;
    std::string source;
    bool reconnect = true;  // "start": take a dropped live source up again (missing means true)
};

struct DecodedAction {
    DecodeOutcome outcome = DecodeOutcome::Invalid;
    ActionRequest request;  // meaningful with DecodeOutcome::Ok
};

// `body` is what the caller read of the request body, at most its first 8192 bytes. The value
// must be an object or null (null leaves every field as it is); a text field given as a
// number, a boolean, an object or an array, or "reconnect" given as anything but a boolean,
// makes the request Invalid. Truncated means the value did not
// end within `body`: when the body went on beyond what was passed, the caller answers and
// closes the connection.
//
// A top-level literal that ends exactly at the end of `body` counts as ended.
DecodedAction decodeActionRequest(std::string_view body);

// `updateInfo`, the update service's reply.
struct UpdateInfo {
    bool ok = false;
    std::string version;
    std::string downloadUrl;  // "download_url"
    std::string changelog;
};

// nullopt when the reply counts for nothing: not an object (null included), cut short,
// malformed, or "ok" not a boolean, or "version", "download_url" or "changelog" not a string.
std::optional<UpdateInfo> decodeUpdateInfo(std::string_view body);

}  // namespace kelvra::json
