#pragma once

// Reading an MJPEG stream from any server (Kelvra, the baseline, VLC) without trusting its
// framing: the HTTP head is skipped, chunked transfer coding is undone when the head says so,
// and pictures are found by their markers (FF D8 to the first FF D9), as the decoder's output
// is cut. A picture is complete when its last byte has arrived; for a multipart part that is
// the moment the part is complete (only the part's CR LF follows, in the same write).

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

namespace bench {

// Undoes chunked transfer coding; body bytes go to `sink(data, size)`.
class Dechunker {
public:
    template <class Sink>
    void feed(const std::uint8_t* data, std::size_t size, Sink&& sink) {
        std::size_t i = 0;
        while (i < size) {
            switch (state_) {
                case State::Size: {
                    const char c = static_cast<char>(data[i++]);
                    if (std::isxdigit(static_cast<unsigned char>(c))) {
                        remaining_ = remaining_ * 16 +
                                     static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                                    ? c - '0'
                                                                    : std::tolower(c) - 'a' + 10);
                    } else if (c == '\n') {
                        state_ = remaining_ == 0 ? State::Trailer : State::Data;
                    } else if (c != '\r') {
                        state_ = State::Extension;
                    }
                    break;
                }
                case State::Extension:
                    if (data[i++] == '\n') state_ = remaining_ == 0 ? State::Trailer : State::Data;
                    break;
                case State::Data: {
                    const std::size_t count =
                        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size - i));
                    sink(data + i, count);
                    i += count;
                    remaining_ -= count;
                    if (remaining_ == 0) state_ = State::DataEnd;
                    break;
                }
                case State::DataEnd:
                    if (data[i++] == '\n') state_ = State::Size;
                    break;
                case State::Trailer:
                    ++i;  // the stream has ended; nothing more is expected
                    break;
            }
        }
    }

private:
    enum class State { Size, Extension, Data, DataEnd, Trailer };
    State state_ = State::Size;
    std::uint64_t remaining_ = 0;
};

// Finds pictures in body bytes. `onPicture(head, headSize)` receives the first bytes of each
// complete picture (enough for the stamp).
class PictureScanner {
public:
    static constexpr std::size_t headSize = 128;

    template <class OnPicture>
    void feed(const std::uint8_t* data, std::size_t size, OnPicture&& onPicture) {
        std::size_t i = 0;
        while (i < size) {
            if (!inside_) {
                const void* hit = std::memchr(data + i, 0xD8, size - i);
                if (!hit) {
                    previous_ = data[size - 1];
                    return;
                }
                const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
                const std::uint8_t before = at > i ? data[at - 1] : previous_;
                i = at + 1;
                previous_ = 0xD8;
                if (before == 0xFF) {
                    inside_ = true;
                    head_[0] = 0xFF;
                    head_[1] = 0xD8;
                    count_ = 2;
                }
                continue;
            }
            if (count_ < headSize) {
                const std::size_t take = std::min(headSize - count_, size - i);
                std::memcpy(head_.data() + count_, data + i, take);
            }
            const void* hit = std::memchr(data + i, 0xD9, size - i);
            if (!hit) {
                count_ += size - i;
                previous_ = data[size - 1];
                return;
            }
            const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
            const std::uint8_t before = at > i ? data[at - 1] : previous_;
            count_ += at + 1 - i;
            i = at + 1;
            previous_ = 0xD9;
            if (before == 0xFF && count_ >= 4) {
                inside_ = false;
                onPicture(head_.data(), std::min(count_, headSize));
            }
        }
    }

private:
    bool inside_ = false;
    std::uint8_t previous_ = 0;
    std::size_t count_ = 0;  // bytes of the current picture so far
    std::array<std::uint8_t, headSize> head_{};
};

// The response head, then the body (de-chunked when needed), then pictures.
class StreamReader {
public:
    // False when the response is not a 200 or the head is too large.
    template <class OnPicture>
    bool feed(const std::uint8_t* data, std::size_t size, OnPicture&& onPicture) {
        if (!bodyStarted_) {
            head_.append(reinterpret_cast<const char*>(data), size);
            const std::size_t end = head_.find("\r\n\r\n");
            if (end == std::string::npos) return head_.size() < 65536;
            std::string lower = head_.substr(0, end);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower.compare(0, 9, "http/1.1 ") != 0 && lower.compare(0, 9, "http/1.0 ") != 0) return false;
            if (lower.compare(9, 3, "200") != 0) return false;
            chunked_ = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
            bodyStarted_ = true;
            std::string rest = head_.substr(end + 4);
            head_.clear();
            body(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size(), onPicture);
            return true;
        }
        body(data, size, onPicture);
        return true;
    }

    bool started() const { return bodyStarted_; }

private:
    template <class OnPicture>
    void body(const std::uint8_t* data, std::size_t size, OnPicture& onPicture) {
        if (size == 0) return;
        if (chunked_)
            dechunker_.feed(data, size, [&](const std::uint8_t* bytes, std::size_t count) {
                pictures_.feed(bytes, count, onPicture);
            });
        else
            pictures_.feed(data, size, onPicture);
    }

    std::string head_;
    bool bodyStarted_ = false;
    bool chunked_ = false;
    Dechunker dechunker_;
    PictureScanner pictures_;
};

}  // namespace bench
