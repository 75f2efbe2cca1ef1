#include "pipeline/matroska_pictures.h"

#include <cstdint>
#include <string_view>

namespace kelvra {

namespace {

// Element IDs, with their length marker bits, as they are written.
constexpr std::string_view ebmlId = "\x1A\x45\xDF\xA3";
constexpr std::string_view ebmlVersionId = "\x42\x86";
constexpr std::string_view ebmlReadVersionId = "\x42\xF7";
constexpr std::string_view ebmlMaxIdLengthId = "\x42\xF2";
constexpr std::string_view ebmlMaxSizeLengthId = "\x42\xF3";
constexpr std::string_view docTypeId = "\x42\x82";
constexpr std::string_view docTypeVersionId = "\x42\x87";
constexpr std::string_view docTypeReadVersionId = "\x42\x85";
constexpr std::string_view segmentId = "\x18\x53\x80\x67";
constexpr std::string_view infoId = "\x15\x49\xA9\x66";
constexpr std::string_view timestampScaleId = "\x2A\xD7\xB1";
constexpr std::string_view muxingAppId = "\x4D\x80";
constexpr std::string_view writingAppId = "\x57\x41";
constexpr std::string_view tracksId = "\x16\x54\xAE\x6B";
constexpr std::string_view trackEntryId = "\xAE";
constexpr std::string_view trackNumberId = "\xD7";
constexpr std::string_view trackUidId = "\x73\xC5";
constexpr std::string_view trackTypeId = "\x83";
constexpr std::string_view codecId = "\x86";
constexpr std::string_view flagLacingId = "\x9C";
constexpr std::string_view clusterId = "\x1F\x43\xB6\x75";
constexpr std::string_view clusterTimestampId = "\xE7";
constexpr std::string_view simpleBlockId = "\xA3";

constexpr std::uint64_t nanosecondsPerTick = 1'000'000;  // a millisecond clock
constexpr std::uint64_t videoTrack = 1;

// Sizes are written in eight bytes, which every reader takes (EBMLMaxSizeLength 8), so that a
// head's length never depends on the size it holds.
constexpr std::size_t sizeLength = 8;

void appendSize(std::string& out, std::uint64_t size) {
    out += '\x01';
    for (int shift = 48; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
}

// A segment of a size yet unknown: the stream simply goes on.
void appendUnknownSize(std::string& out) {
    out += '\x01';
    out.append(7, '\xFF');
}

std::string element(std::string_view id, std::string_view payload) {
    std::string out(id);
    appendSize(out, payload.size());
    out += payload;
    return out;
}

std::string unsignedElement(std::string_view id, std::uint64_t value) {
    std::string payload;
    for (int shift = 56; shift >= 0; shift -= 8) payload += static_cast<char>((value >> shift) & 0xFF);
    return element(id, payload);
}

}  // namespace

std::string matroskaStart() {
    std::string out = element(
        ebmlId, unsignedElement(ebmlVersionId, 1) + unsignedElement(ebmlReadVersionId, 1) +
                    unsignedElement(ebmlMaxIdLengthId, 4) + unsignedElement(ebmlMaxSizeLengthId, sizeLength) +
                    element(docTypeId, "matroska") + unsignedElement(docTypeVersionId, 2) +
                    unsignedElement(docTypeReadVersionId, 2));
    out += segmentId;
    appendUnknownSize(out);
    out += element(infoId, unsignedElement(timestampScaleId, nanosecondsPerTick) +
                               element(muxingAppId, "kelvra") + element(writingAppId, "kelvra"));
    const std::string track = unsignedElement(trackNumberId, videoTrack) +
                              unsignedElement(trackUidId, videoTrack) + unsignedElement(trackTypeId, 1) +
                              element(codecId, "V_MJPEG") + unsignedElement(flagLacingId, 0);
    out += element(tracksId, element(trackEntryId, track));
    return out;
}

std::string matroskaPictureHead(std::size_t size, std::chrono::milliseconds time) {
    // The block: the track number (a one-byte EBML number), its time from the cluster's (0),
    // and the flags (a key picture: every JPEG stands alone).
    using namespace std::string_view_literals;
    constexpr std::string_view blockHead = "\x81\x00\x00\x80"sv;
    const std::string timestamp =
        unsignedElement(clusterTimestampId, static_cast<std::uint64_t>(time.count() < 0 ? 0 : time.count()));
    const std::uint64_t blockSize = blockHead.size() + size;
    const std::uint64_t clusterSize = timestamp.size() + simpleBlockId.size() + sizeLength + blockSize;

    std::string out(clusterId);
    appendSize(out, clusterSize);
    out += timestamp;
    out += simpleBlockId;
    appendSize(out, blockSize);
    out += blockHead;
    return out;
}

}  // namespace kelvra
