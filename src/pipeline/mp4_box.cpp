#include "pipeline/mp4_box.h"

#include <algorithm>

namespace kelvra::mp4 {

namespace {

constexpr std::size_t tableBufferLimit = 16384;

// Zeros in place of bytes that could not be read.
const std::array<std::uint8_t, FileReader::blockLimit>& zeros() {
    static const std::array<std::uint8_t, FileReader::blockLimit> none{};
    return none;
}

}  // namespace

std::string typeName(std::uint32_t type) {
    std::string name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((type >> shift) & 0xFF);
        name += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return name;
}

std::span<const std::uint8_t> FileReader::bytes(std::uint64_t offset, std::size_t count) {
    count = std::min(count, blockLimit);
    if (offset > size_ || count > size_ - offset) {
        if (!failure_)
            failure_ = Error{"read beyond the end of the file at offset " + std::to_string(offset)};
        return {zeros().data(), count};
    }
    if (offset >= blockOffset_ && offset - blockOffset_ <= block_.size() &&
        count <= block_.size() - (offset - blockOffset_))
        return {block_.data() + (offset - blockOffset_), count};
    readBlock(offset, count);
    return block_;
}

void FileReader::prefetch(std::uint64_t offset, std::uint64_t length) {
    if (offset > size_) return;
    readBlock(offset,
              static_cast<std::size_t>(std::min({length, size_ - offset, std::uint64_t{blockLimit}})));
}

void FileReader::readBlock(std::uint64_t offset, std::size_t count) {
    block_.resize(count);
    blockOffset_ = offset;
    readFromFile(offset, block_);
}

void FileReader::readInto(std::uint64_t offset, std::span<std::uint8_t> into) {
    if (into.empty()) return;
    if (!failure_ && offset >= blockOffset_ && offset - blockOffset_ <= block_.size() &&
        into.size() <= block_.size() - (offset - blockOffset_)) {
        std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(offset - blockOffset_), into.size(),
                    into.begin());
        return;
    }
    readFromFile(offset, into);
}

void FileReader::readFromFile(std::uint64_t offset, std::span<std::uint8_t> into) {
    if (failure_ || offset > size_ || into.size() > size_ - offset || !read_ || !read_(offset, into)) {
        if (!failure_)
            failure_ = Error{"cannot read " + std::to_string(into.size()) + " bytes at offset " +
                             std::to_string(offset)};
        std::fill(into.begin(), into.end(), 0);
    }
}

std::string Box::name() const {
    return "box '" + typeName(type) + "' at offset " + std::to_string(offset);
}

Result<Box> readBox(FileReader& file, std::uint64_t at, std::uint64_t limit) {
    Box box;
    box.offset = at;
    const std::uint64_t room = limit - at;
    if (room < 8) {
        box.fit = Fit::PastEnd;
        return box;
    }
    // The longest header this needs (a largesize); what lies past `limit` reads as zeros.
    std::array<std::uint8_t, 16> header{};
    const auto bytes = file.bytes(at, static_cast<std::size_t>(std::min<std::uint64_t>(room, header.size())));
    std::copy(bytes.begin(), bytes.end(), header.begin());
    const std::uint32_t size32 = be32(header.data());
    box.type = be32(header.data() + 4);
    box.headerSize = 8;
    if (size32 == 1) {
        box.headerSize = 16;
        if (room < 16) {
            box.fit = Fit::PastEnd;
            return box;
        }
        box.size = be64(header.data() + 8);
    } else {
        box.size = size32 == 0 ? room : size32;
    }
    if (box.type == fourcc("uuid")) box.headerSize += 16;
    if (box.size < box.headerSize)
        return Error{box.name() + ": size " + std::to_string(box.size) + " is smaller than its header"};
    if (box.size > room) box.fit = Fit::PastEnd;
    return box;
}

Fields::Fields(FileReader& file, const Box& box) : name_(box.name()) {
    size_ = static_cast<std::size_t>(std::min<std::uint64_t>(box.bodySize(), limit));
    const auto bytes = file.bytes(box.body(), size_);
    std::copy(bytes.begin(), bytes.end(), data_.begin());
}

Status Fields::require(std::size_t count) const {
    if (size_ >= count) return {};
    return Error{name_ + " is too short (" + std::to_string(size_) + " bytes, at least " +
                 std::to_string(count) + " needed)"};
}

TableReader::TableReader(FileReader& file, std::uint64_t offset, std::uint64_t count, std::size_t width)
    : file_(&file), offset_(offset), remaining_(count), width_(width) {
    // Bounded by the table's own bytes, which the caller has checked lie inside its box.
    buffer_.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(count * width, tableBufferLimit / width * width)));
}

const std::uint8_t* TableReader::next() {
    if (at_ == filled_) {
        filled_ = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_ * width_, buffer_.size()));
        file_->readInto(offset_, std::span<std::uint8_t>(buffer_.data(), filled_));
        offset_ += filled_;
        at_ = 0;
    }
    const std::uint8_t* entry = buffer_.data() + at_;
    at_ += width_;
    --remaining_;
    return entry;
}

}  // namespace kelvra::mp4
