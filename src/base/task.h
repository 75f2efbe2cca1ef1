#pragma once

// The one door through which the program starts a background task.

#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.h"

namespace kelvra {

// Runs `work` (any callable, move-only ones included) on a detached thread of its own. When no
// thread can be had (the system's thread or process limit, no memory) nothing runs, `work` is
// destroyed and the failure is returned; this never throws. `what` names the task in the error.
//
// Whoever starts a task says, where it starts it, what ends the task and what it may touch.
template <class Work>
Status startTask(std::string_view what, Work&& work) {
    try {
        std::thread(std::forward<Work>(work)).detach();
        return {};
    } catch (const std::system_error& error) {
        return Error{"start " + std::string(what) + ": " + error.code().message(), ErrorKind::NoResources};
    } catch (const std::bad_alloc&) {
        return Error{"start " + std::string(what) + ": out of memory", ErrorKind::NoResources};
    }
}

}  // namespace kelvra
