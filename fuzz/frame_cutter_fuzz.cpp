// The frame cutter against a model that follows the cutting rules word for word: searching
// `acc` from its start after every read and dropping consumed bytes from its front. The
// cutter keeps scan offsets and compacts lazily; whatever the read split, both must give the
// same pictures in the same order and hold back the same number of bytes.
//
// Input: a mode byte, a filler byte, two bytes that seed the read sizes, then the stream.
// Mode 0xF1 inserts a run of nearly `pictureLimit` filler bytes (one read of its own) at a
// place chosen by the filler byte, so that pictures that end just before and just after the
// limit are both reached. Such an input takes milliseconds, so it is one mode of 256.

#include <algorithm>
#include <vector>

#include "check.h"
#include "pipeline/frame_cutter.h"

namespace {

using kelvra::FrameCutter;
using kelvra::fuzz::require;
using Bytes = std::vector<std::uint8_t>;

class Model {
public:
    template <class Out>
    void feed(std::span<const std::uint8_t> bytes, Out& pictures) {
        if (bytes.empty()) return;
        acc_.insert(acc_.end(), bytes.begin(), bytes.end());
        for (;;) {
            const auto start = std::search(acc_.begin(), acc_.end(), startMarker, startMarker + 2);
            if (start == acc_.end()) {
                if (!acc_.empty()) acc_.erase(acc_.begin(), acc_.end() - 1);
                return;
            }
            acc_.erase(acc_.begin(), start);
            const auto end = std::search(acc_.begin() + 2, acc_.end(), endMarker, endMarker + 2);
            if (end == acc_.end()) {
                if (acc_.size() > FrameCutter::pictureLimit) acc_.clear();
                return;
            }
            pictures.emplace_back(acc_.begin(), end + 2);
            acc_.erase(acc_.begin(), end + 2);
        }
    }
    std::size_t pending() const { return acc_.size(); }

private:
    static constexpr std::uint8_t startMarker[2] = {0xFF, 0xD8};
    static constexpr std::uint8_t endMarker[2] = {0xFF, 0xD9};
    Bytes acc_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool withFiller = data[0] == 0xF1;
    const std::uint8_t fillerByte = data[1];
    std::uint32_t state = (std::uint32_t{data[2]} << 8 | data[3]) * 2654435761u | 1;
    const Bytes stream(data + 4, data + size);
    // 1 to 32768 bytes. Around the filler the model searches megabytes after every read, so
    // there the stream comes in a few reads.
    const std::size_t largestRead =
        std::max(std::size_t{1} << (data[2] % 16), withFiller ? stream.size() / 4 + 1 : 1);

    // The reads: random sizes over the stream, the filler as one more read in between. The
    // filler's buffer is kept from one input to the next: megabytes of fresh memory per input
    // would cost more than the cutting.
    static Bytes filler;
    std::vector<std::span<const std::uint8_t>> reads;
    const std::size_t fillerAt = withFiller ? stream.size() * fillerByte / 256 : stream.size() + 1;
    for (std::size_t at = 0; at <= stream.size();) {
        if (at == fillerAt) {
            // It holds no FF: it completes at most a marker whose FF came just before it.
            filler.assign(FrameCutter::pictureLimit - 32 + (fillerByte & 63),
                          static_cast<std::uint8_t>(fillerByte == 0xFF ? 0 : fillerByte));
            reads.emplace_back(filler);
        }
        if (at == stream.size()) break;
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t length = std::min(stream.size() - at, 1 + state % largestRead);
        const std::size_t cut = fillerAt > at && fillerAt < at + length ? fillerAt - at : length;
        reads.emplace_back(stream.data() + at, cut);
        at += cut;
    }

    FrameCutter cutter;
    Model model;
    std::vector<Bytes> cut, expected;
    for (std::span<const std::uint8_t> read : reads) {
        cutter.feed(read, [&](kelvra::FramePtr picture) {
            require(picture != nullptr, "a picture is never null");
            cut.push_back(*picture);
        });
        const std::size_t compared = expected.size();
        model.feed(read, expected);
        require(cut.size() == expected.size() &&
                    std::equal(cut.begin() + static_cast<std::ptrdiff_t>(compared), cut.end(),
                               expected.begin() + static_cast<std::ptrdiff_t>(compared)),
                "the cutter gives the model's pictures, in order");
        require(cutter.pending() == model.pending(), "the cutter holds back what the model does");
    }

    // Below the limit the split makes no difference: the stream in one read gives the same.
    if (!withFiller) {
        Model whole;
        std::vector<Bytes> once;
        whole.feed(stream, once);
        require(cut == once, "the pictures do not depend on the read split");
    }
    for (const Bytes& picture : cut) {
        require(picture.size() >= 4 && picture[0] == 0xFF && picture[1] == 0xD8 &&
                    picture[picture.size() - 2] == 0xFF && picture.back() == 0xD9,
                "a picture runs from FF D8 to FF D9");
        require(picture.size() <= FrameCutter::pictureLimit + 32768 + 64, "a picture is bounded");
    }
    return 0;
}
