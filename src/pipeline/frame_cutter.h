#pragma once

// The cutting of the decoder's output into pictures: pure, so the fuzzer and the benchmark
// use it without the program around it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/frame.h"

namespace kelvra {

// Cuts a byte stream of back-to-back JPEG pictures into pictures: each runs from an FF D8
// to the first FF D9 after it. Bytes outside pictures are dropped; a picture that has not
// ended within `pictureLimit` bytes is dropped whole.
class FrameCutter {
public:
    static constexpr std::size_t pictureLimit = 8'388'608;

    // Appends `bytes` and hands each complete picture, in order, to `onPicture` as a new
    // buffer of exactly its length.
    template <class OnPicture>
    void feed(std::span<const std::uint8_t> bytes, OnPicture&& onPicture);

    // Bytes held back: at most one unfinished picture, or one byte that may begin a marker.
    std::size_t pending() const { return acc_.size() - start_; }

private:
    // Offset in acc_ of the first FF D9 at or after `from`, or npos.
    std::size_t findEnd(std::size_t from) const;
    void compact();

    std::vector<std::uint8_t> acc_;
    std::size_t start_ = 0;    // bytes before this were consumed
    bool inPicture_ = false;   // acc_ begins (at start_) with FF D8
    std::size_t scanned_ = 0;  // offset from start_ up to which no FF D9 exists
};

template <class OnPicture>
void FrameCutter::feed(std::span<const std::uint8_t> bytes, OnPicture&& onPicture) {
    if (bytes.empty()) return;
    compact();
    acc_.insert(acc_.end(), bytes.begin(), bytes.end());
    for (;;) {
        const std::uint8_t* base = acc_.data() + start_;
        const std::size_t size = acc_.size() - start_;
        if (!inPicture_) {
            // Look for FF D8; without one keep only the last byte, which may be its FF.
            std::size_t at = 0;
            bool found = false;
            while (size >= 2 && at + 1 < size) {
                const void* hit = std::memchr(base + at, 0xFF, size - 1 - at);
                if (!hit) break;
                at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
                if (base[at + 1] == 0xD8) {
                    found = true;
                    break;
                }
                ++at;
            }
            if (!found) {
                if (size > 1) start_ = acc_.size() - 1;
                return;
            }
            start_ += at;
            inPicture_ = true;
            scanned_ = 2;
        }
        std::size_t end = findEnd(start_ + scanned_);
        if (end == std::string::npos) {
            if (acc_.size() - start_ > pictureLimit) {
                start_ = acc_.size();
                inPicture_ = false;
            } else {
                // Resume at the last byte next time: it may be the FF of an FF D9.
                scanned_ = std::max<std::size_t>(2, acc_.size() - start_ - 1);
            }
            return;
        }
        const std::size_t length = end - start_ + 2;
        auto picture =
            std::make_shared<const Frame>(acc_.begin() + static_cast<std::ptrdiff_t>(start_),
                                          acc_.begin() + static_cast<std::ptrdiff_t>(start_ + length));
        start_ += length;
        inPicture_ = false;
        onPicture(std::move(picture));
    }
}

inline std::size_t FrameCutter::findEnd(std::size_t from) const {
    const std::uint8_t* data = acc_.data();
    const std::size_t size = acc_.size();
    // D9 is rarer than FF in entropy-coded data (every FF there is followed by 00), so scan
    // for it and look one byte back.
    std::size_t at = from + 1;
    while (at < size) {
        const void* hit = std::memchr(data + at, 0xD9, size - at);
        if (!hit) return std::string::npos;
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
        if (data[at - 1] == 0xFF) return at - 1;
        ++at;
    }
    return std::string::npos;
}

inline void FrameCutter::compact() {
    // Dropping consumed bytes from the front costs a move of what is left; do it only when
    // the consumed part is at least as large, so each byte moves a bounded number of times.
    if (start_ == 0) return;
    if (start_ >= acc_.size()) {
        acc_.clear();
        start_ = 0;
        return;
    }
    if (start_ < acc_.size() - start_) return;
    acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
}

}  // namespace kelvra
