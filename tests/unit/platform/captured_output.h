#pragma once

// What a child wrote to a ChunkWriter, collected for a test to read while the child may still
// be writing (the reader task appends, the test reads).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kelvra::platform {

struct Captured {
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::string> text = std::make_shared<std::string>();
    ChunkWriter writer() const {
        return [lock = lock, text = text](std::string_view chunk) {
            std::lock_guard guard(*lock);
            text->append(chunk);
        };
    }
    std::string get() const {
        std::lock_guard guard(*lock);
        return *text;
    }
};

}  // namespace kelvra::platform
