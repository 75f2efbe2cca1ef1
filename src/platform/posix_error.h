#pragma once

// Error numbers as errors of ours: the system's text for people and the kind a caller may act
// on. The one place of the Linux side that maps errno values; included only by its .cpp files.

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvra::platform::posix {

inline ErrorKind errorKind(int code) {
    switch (code) {
        case EPIPE:
            return ErrorKind::ReaderGone;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case EAGAIN:  // from fork and pthread_create: the process or thread limit
            return ErrorKind::NoResources;
        default:
            return ErrorKind::Other;
    }
}

// "<call>: <text of code>", with its kind.
inline Error systemError(std::string_view call, int code) {
    return Error{std::string(call) + ": " + std::strerror(code), errorKind(code)};
}

}  // namespace kelvra::platform::posix
