#pragma once

// The byte level of the MP4 index reader: bounded reads through the caller's callback, box
// headers, and tables read front to back in pieces. Nothing here trusts a size field: every
// box is checked against its parent before anything inside it is read, and no buffer is sized
// by a field beyond what the file holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pipeline/mp4_index.h"

namespace kelvra::mp4 {

constexpr std::uint32_t fourcc(std::string_view name) {
    return std::uint32_t{static_cast<std::uint8_t>(name[0])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(name[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(name[2])} << 8 |
           std::uint32_t{static_cast<std::uint8_t>(name[3])};
}

// The four characters of a box type for a message, '?' for a byte that is not printable.
std::string typeName(std::uint32_t type);

inline std::uint32_t be32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}
inline std::uint64_t be64(const std::uint8_t* at) {
    return std::uint64_t{be32(at)} << 32 | be32(at + 4);
}

// The file, read through the caller's callback. A failed read is remembered (failure()) and
// gives zeros, so that parsing ends on its own bounds; the caller reports the failure rather
// than whatever the zeros led to.
class FileReader {
public:
    static constexpr std::size_t blockLimit = 65536;

    FileReader(const ReadAt& read, std::uint64_t size) : read_(read), size_(size) {}
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    std::uint64_t size() const { return size_; }
    // `count` (at most blockLimit) bytes at `offset`, valid until the next call. The range must
    // lie inside the file. Served from the block read by prefetch() when it lies inside it.
    std::span<const std::uint8_t> bytes(std::uint64_t offset, std::size_t count);
    // Reads up to blockLimit bytes of [offset, offset + length) in one read, for the small
    // boxes inside it that follow.
    void prefetch(std::uint64_t offset, std::uint64_t length);
    // Fills `into` with the bytes at `offset`: from the block read by prefetch() when they lie
    // inside it (a trun inside its moof), else with a read of its own; zeros on failure.
    void readInto(std::uint64_t offset, std::span<std::uint8_t> into);
    const std::optional<Error>& failure() const { return failure_; }

private:
    void readBlock(std::uint64_t offset, std::size_t count);
    // One read through the callback; zeros and failure() when it fails.
    void readFromFile(std::uint64_t offset, std::span<std::uint8_t> into);

    const ReadAt& read_;
    std::uint64_t size_;
    std::vector<std::uint8_t> block_;
    std::uint64_t blockOffset_ = 0;
    std::optional<Error> failure_;
};

enum class Fit { Inside, PastEnd };

struct Box {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;      // of its header
    std::uint64_t headerSize = 0;  // 8, 16 with a largesize, 16 more for a uuid box
    std::uint64_t size = 0;        // as declared, header included; 0 when the header is cut
    Fit fit = Fit::Inside;         // with PastEnd, only type (possibly 0), offset and size hold

    std::uint64_t body() const { return offset + headerSize; }
    std::uint64_t bodySize() const { return size - headerSize; }
    std::uint64_t end() const { return offset + size; }
    // "box 'stsz' at offset 1320", for messages.
    std::string name() const;
};

// The box whose header starts at `at`, inside a parent that ends at `limit`. Fit::PastEnd when
// its header or its declared size reaches beyond `limit`; an error when its size cannot be
// (smaller than its header). Size 0 means "up to `limit`".
Result<Box> readBox(FileReader& file, std::uint64_t at, std::uint64_t limit);

// Calls `visit` with each child box of `parent` (a box that holds only boxes), in order, until
// `visit` returns an error; an error when a child runs past the end of its parent.
template <class Visit>
Status forEachChild(FileReader& file, const Box& parent, Visit&& visit) {
    for (std::uint64_t at = parent.body(); at < parent.end();) {
        Result<Box> child = readBox(file, at, parent.end());
        if (!child) return child.error();
        if (child.value().fit == Fit::PastEnd)
            return Error{child.value().name() + " runs past the end of its parent " + parent.name()};
        if (Status visited = visit(child.value()); !visited) return visited;
        at = child.value().end();
    }
    return {};
}

// The first child of each of `types` in `parent` (nullopt where there is none).
template <std::size_t count>
Result<std::array<std::optional<Box>, count>> childrenOf(FileReader& file, const Box& parent,
                                                         const std::array<std::uint32_t, count>& types) {
    std::array<std::optional<Box>, count> found;
    Status walked = forEachChild(file, parent, [&](const Box& child) -> Status {
        for (std::size_t i = 0; i < count; ++i)
            if (child.type == types[i] && !found[i]) found[i] = child;
        return {};
    });
    if (!walked) return walked.error();
    return found;
}

// The first bytes of a box's body (the fields of a small box), copied out.
class Fields {
public:
    static constexpr std::size_t limit = 64;

    // Up to `limit` bytes of `box`'s body; size() tells how many there are.
    Fields(FileReader& file, const Box& box);
    std::size_t size() const { return size_; }
    // An error naming `box` unless the body holds at least `count` bytes.
    Status require(std::size_t count) const;
    std::uint8_t u8(std::size_t at) const { return data_[at]; }
    std::uint32_t u32(std::size_t at) const { return be32(data_.data() + at); }
    std::uint64_t u64(std::size_t at) const { return be64(data_.data() + at); }

private:
    std::array<std::uint8_t, limit> data_{};
    std::size_t size_ = 0;
    std::string name_;
};

// Entries of `width` bytes each, read front to back through a buffer of its own (at most
// 16 KiB), so that several tables can be walked side by side. The caller has checked that the
// entries lie inside their box; `count` is below 2^32 (a 32-bit field) and `width` at most 16.
class TableReader {
public:
    TableReader(FileReader& file, std::uint64_t offset, std::uint64_t count, std::size_t width);
    std::uint64_t remaining() const { return remaining_; }
    // The next entry's bytes, valid until the next call; only while remaining() > 0.
    const std::uint8_t* next();

private:
    FileReader* file_;
    std::uint64_t offset_;  // of the first entry not yet in the buffer
    std::uint64_t remaining_;
    std::size_t width_;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0, filled_ = 0;
};

// total += value; false, and `total` unchanged, when the sum does not fit.
inline bool addTo(std::uint64_t& total, std::uint64_t value) {
    if (value > UINT64_MAX - total) return false;
    total += value;
    return true;
}

}  // namespace kelvra::mp4
