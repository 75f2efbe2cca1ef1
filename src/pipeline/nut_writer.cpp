#include "pipeline/nut_writer.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "pipeline/nut_format.h"

namespace kelvra::nut {

namespace {

// Every frame codes its stream, its full timestamp, its size and a checksum of its header, so
// two frame codes do: 1 for other pictures and 2 for key pictures. The rest are invalid, 0,
// 'N' and 0xFF among them, so that zeros or a stray startcode byte are never taken for a frame.
constexpr std::uint8_t frameCodeOther = 1;
constexpr std::uint8_t frameCodeKey = 2;
constexpr std::uint32_t frameFlags = flagStreamId | flagCodedPts | flagSizeMsb | flagChecksum;
// Timestamps are always written whole: coded as pts + 2^shift, which no reader takes for the
// short form (below 2^shift).
constexpr std::uint32_t msbShift = 7;
// FFmpeg puts a syncpoint before a frame when the frame's end would pass max_distance; this
// leaves room for the frame header and the syncpoint itself.
constexpr std::uint64_t frameHeaderRoom = 30;
// The largest timestamp written: far beyond any stream, and safe from overflow when scaled.
constexpr std::int64_t timestampLimit = std::int64_t{1} << 62;

Rational lowest(Rational value) {
    const std::int64_t divisor = std::gcd(value.num, value.den);
    return {value.num / divisor, value.den / divisor};
}

void putBytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

void putText(std::vector<std::uint8_t>& out, const std::string& text) {
    putV(out, text.size());
    putBytes(out, text.data(), text.size());
}

// One row of the frame code table: fields 6 (pts delta, size_mul, stream, size_lsb, reserved,
// count), all given.
void putFrameCodes(std::vector<std::uint8_t>& out, std::uint32_t flags, std::uint64_t count) {
    putV(out, flags);
    putV(out, 6);
    putS(out, 0);
    putV(out, 1);
    putV(out, 0);
    putV(out, 0);
    putV(out, 0);
    putV(out, count);
}

}  // namespace

void NutWriter::putPacket(std::uint64_t startcode, const std::vector<std::uint8_t>& body,
                          std::vector<std::uint8_t>& out) {
    const std::size_t begin = out.size();
    putU64(out, startcode);
    const std::uint64_t forward = body.size() + 4;
    putV(out, forward);
    if (forward > headerChecksumThreshold) putU32(out, crc32(0, out.data() + begin, out.size() - begin));
    out.insert(out.end(), body.begin(), body.end());
    putU32(out, crc32(body));
    position_ += out.size() - begin;
}

Result<NutWriter> NutWriter::create(const Header& header, std::vector<std::uint8_t>& out) {
    if (header.streams.empty() || header.streams.size() > 256)
        return Error{"a NUT stream holds 1 to 256 streams, not " + std::to_string(header.streams.size())};
    NutWriter writer;
    std::vector<Rational> timeBases;
    for (std::size_t i = 0; i < header.streams.size(); ++i) {
        const StreamInfo& info = header.streams[i];
        const std::string which = "stream " + std::to_string(i) + ": ";
        if (info.timeBase.num <= 0 || info.timeBase.den <= 0 || info.timeBase.num >= (1ll << 31) ||
            info.timeBase.den >= (1ll << 31))
            return Error{which + "time base " + std::to_string(info.timeBase.num) + "/" +
                         std::to_string(info.timeBase.den)};
        if (info.fourcc.size() != 2 && info.fourcc.size() != 4)
            return Error{which + "a codec tag of " + std::to_string(info.fourcc.size()) + " bytes"};
        if (info.kind == StreamKind::Video && (info.width == 0 || info.height == 0))
            return Error{which + "a picture without a size"};
        if (info.kind == StreamKind::Audio && (info.sampleRate == 0 || info.channels == 0))
            return Error{which + "sound without a sample rate or channels"};
        if (info.decodeDelay >= 1000)
            return Error{which + "a decode delay of " + std::to_string(info.decodeDelay)};
        if (info.extradata.size() > NutReader::maxHeaderBytes / 2)
            return Error{which + std::to_string(info.extradata.size()) + " bytes of codec header"};
        const Rational timeBase = lowest(info.timeBase);
        std::size_t id = 0;
        while (id < timeBases.size() && !(timeBases[id] == timeBase)) ++id;
        if (id == timeBases.size()) timeBases.push_back(timeBase);
        writer.streams_.push_back({info.timeBase, id});
    }
    writer.timeBaseCount_ = timeBases.size();
    const int video = header.videoStream();
    writer.keyStream_ = video >= 0 ? static_cast<std::uint32_t>(video) : 0;

    putBytes(out, idString.data(), idString.size());
    writer.position_ = idString.size();

    std::vector<std::uint8_t> body;
    putV(body, 3);  // version
    putV(body, header.streams.size());
    putV(body, maxDistance);
    putV(body, timeBases.size());
    for (const Rational& timeBase : timeBases) {
        putV(body, static_cast<std::uint64_t>(timeBase.num));
        putV(body, static_cast<std::uint64_t>(timeBase.den));
    }
    putFrameCodes(body, flagInvalid, 1);
    putFrameCodes(body, frameFlags, 1);
    putFrameCodes(body, frameFlags | flagKey, 1);
    putFrameCodes(body, flagInvalid, 252);  // 3 to 255 but 'N', which is never a frame code
    putV(body, 0);                          // no elision headers beyond the empty one
    writer.putPacket(mainStartcode, body, out);

    for (std::size_t i = 0; i < header.streams.size(); ++i) {
        const StreamInfo& info = header.streams[i];
        body.clear();
        putV(body, i);
        putV(body, static_cast<std::uint64_t>(info.kind));
        putText(body, info.fourcc);
        putV(body, writer.streams_[i].timeBaseId);
        putV(body, msbShift);
        const Rational timeBase = lowest(info.timeBase);
        putV(body, std::max<std::int64_t>(timeBase.den / timeBase.num, 1));  // a second
        putV(body, info.decodeDelay);
        putV(body, 0);  // stream flags
        putV(body, info.extradata.size());
        putBytes(body, info.extradata.data(), info.extradata.size());
        if (info.kind == StreamKind::Video) {
            putV(body, info.width);
            putV(body, info.height);
            const bool aspect = info.sampleAspect.num > 0 && info.sampleAspect.den > 0;
            putV(body, aspect ? static_cast<std::uint64_t>(info.sampleAspect.num) : 0);
            putV(body, aspect ? static_cast<std::uint64_t>(info.sampleAspect.den) : 0);
            putV(body, 0);  // colour space: unknown
        } else if (info.kind == StreamKind::Audio) {
            putV(body, info.sampleRate);
            putV(body, 1);
            putV(body, info.channels);
        }
        writer.putPacket(streamStartcode, body, out);
    }

    // FFmpeg's demuxer takes a video stream's frame rate from here; without it, it guesses.
    for (std::size_t i = 0; i < header.streams.size(); ++i) {
        const StreamInfo& info = header.streams[i];
        if (info.frameRate.num <= 0 || info.frameRate.den <= 0) continue;
        body.clear();
        putV(body, i + 1);
        putS(body, 0);  // chapter
        putV(body, 0);  // start
        putV(body, 0);  // length
        putV(body, 1);  // fields
        putText(body, "r_frame_rate");
        putS(body, -1);  // a UTF-8 text
        putText(body, std::to_string(info.frameRate.num) + "/" + std::to_string(info.frameRate.den));
        writer.putPacket(infoStartcode, body, out);
    }
    return writer;
}

Status NutWriter::writePacket(const Packet& packet, std::vector<std::uint8_t>& out) {
    return writePacket(packet.stream, packet.pts, packet.timeBase, packet.key, packet.payload, out);
}

Status NutWriter::writePacket(std::uint32_t streamIndex, std::int64_t pts, Rational timeBase, bool isKey,
                              std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
    if (streamIndex >= streams_.size())
        return Error{"a packet of stream " + std::to_string(streamIndex) + ", the header has " +
                     std::to_string(streams_.size())};
    const Stream& stream = streams_[streamIndex];
    if (!(timeBase == stream.timeBase))
        return Error{"a packet of stream " + std::to_string(streamIndex) + " in another time base"};
    if (pts < 0 || pts > timestampLimit)
        return Error{"a packet at time " + std::to_string(pts) + ", which NUT cannot hold"};
    if (payload.size() > NutReader::maxPacketBytes)
        return Error{"a packet of " + std::to_string(payload.size()) + " bytes"};

    const bool key = isKey && streamIndex == keyStream_;
    if (!synced_ || key || position_ + payload.size() + frameHeaderRoom >= lastSyncpoint_ + maxDistance) {
        // The timestamp readers reset their streams' clocks to; this writer's frames carry whole
        // timestamps, so it matters only to a reader that seeks.
        scratch_.clear();
        const std::uint64_t time = std::min<std::uint64_t>(pts, timestampLimit / timeBaseCount_);
        putV(scratch_, time * timeBaseCount_ + stream.timeBaseId);
        if (key) keySyncpoint_ = position_;
        putV(scratch_, synced_ || key ? (position_ - keySyncpoint_) / 16 : 0);
        lastSyncpoint_ = position_;
        synced_ = true;
        putPacket(syncpointStartcode, scratch_, out);
    }

    const std::size_t begin = out.size();
    out.reserve(begin + 32 + payload.size());
    out.push_back(isKey ? frameCodeKey : frameCodeOther);
    putV(out, streamIndex);
    putV(out, static_cast<std::uint64_t>(pts) + (std::uint64_t{1} << msbShift));
    putV(out, payload.size());
    putU32(out, crc32(0, out.data() + begin, out.size() - begin));
    out.insert(out.end(), payload.begin(), payload.end());
    position_ += out.size() - begin;
    return {};
}

}  // namespace kelvra::nut
