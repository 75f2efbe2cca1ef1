// The MP4 index reader on any bytes, as a file. It must end, within bounds, whatever the bytes:
// every read inside the file and at most 64 KiB, fewer reads than the file has room for boxes
// (so the cost follows the boxes, never a size field), and an index that the bytes can hold.
// The same bytes with one read failing (which one depends on the bytes) must give an error,
// never an index made of what could be read.

#include <cmath>
#include <cstring>
#include <span>

#include "check.h"
#include "pipeline/mp4_index.h"

namespace {

using kelvra::fuzz::require;
namespace mp4 = kelvra::mp4;

struct Reads {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
};

kelvra::Result<mp4::Index> indexOf(const std::uint8_t* data, std::size_t size, Reads& reads,
                                   std::size_t failing) {
    return mp4::readIndex(
        [&](std::uint64_t offset, std::span<std::uint8_t> into) {
            require(offset <= size && into.size() <= size - offset, "every read lies inside the file");
            require(!into.empty() && into.size() <= 65536, "a read takes 1 byte to 64 KiB");
            if (reads.count++ == failing) return false;
            reads.bytes += into.size();
            std::memcpy(into.data(), data + offset, into.size());
            return true;
        },
        size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reads reads;
    const auto index = indexOf(data, size, reads, SIZE_MAX);
    // A box takes 8 bytes at least; each costs a read or two, each table a read per 16 KiB.
    require(reads.count <= size / 4 + 8, "reads follow the boxes");
    require(reads.bytes <= 4 * std::uint64_t{size} + 65536, "each byte is read a few times at most");
    if (index) {
        const mp4::Index& found = index.value();
        require(!found.truncated || found.fragmented, "only a fragmented file counts as cut short");
        for (const mp4::Track& track : found.tracks) {
            // A sample takes 4 bits of a size table at least, or a byte of mdat.
            require(track.samples <= 2 * std::uint64_t{size}, "no more samples than the bytes can hold");
            require(track.timescale > 0, "a timescale");
            require(std::isfinite(track.seconds) && track.seconds >= 0, "a duration in seconds");
            require(track.seconds == static_cast<double>(track.duration) / track.timescale,
                    "seconds are the duration over the timescale");
        }
        if (found.video()) require(found.video()->handler == "vide", "video is a 'vide' track");
    } else {
        require(!index.error().text.empty(), "an error says why");
    }

    if (reads.count > 0) {
        std::uint32_t hash = 2166136261u;
        for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
        Reads again;
        const auto failed = indexOf(data, size, again, hash % reads.count);
        require(!failed.ok(), "a failed read is an error");
    }
    return 0;
}
