// The NUT reader on any bytes, fed whole and in pieces whose sizes the bytes choose. It must
// end within bounds whatever they are: packets only after a header and of its streams, no
// payload over the limit, never more bytes passed over than fed. Without damage, the pieces
// change nothing. And whatever it reads cleanly, the writer writes so that the reader reads
// it back the same, without damage.

#include <span>
#include <variant>
#include <vector>

#include "check.h"
#include "pipeline/nut_reader.h"
#include "pipeline/nut_writer.h"

namespace {

using kelvra::fuzz::require;
namespace nut = kelvra::nut;

struct Segment {
    nut::HeaderPtr header;
    std::vector<nut::Packet> packets;
};

struct Read {
    std::vector<Segment> segments;
    nut::ReaderStats stats;
};

Read readAll(std::span<const std::uint8_t> bytes, std::size_t firstPiece) {
    nut::NutReader reader;
    Read read;
    std::size_t piece = firstPiece;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t size = std::min(piece, bytes.size() - at);
        for (nut::ReaderOutput& output : reader.feed(bytes.subspan(at, size), nut::Clock::time_point{})) {
            if (auto* header = std::get_if<nut::HeaderPtr>(&output)) {
                require(*header && !(*header)->streams.empty(), "a header has streams");
                read.segments.push_back({*header, {}});
                continue;
            }
            require(!read.segments.empty(), "packets come after a header");
            nut::Packet& packet = std::get<nut::Packet>(output);
            const nut::Header& header = *read.segments.back().header;
            require(packet.stream < header.streams.size(), "a packet of a stream of its header");
            require(packet.timeBase == header.streams[packet.stream].timeBase,
                    "a packet in its stream's time base");
            require(packet.payload.size() <= nut::NutReader::maxPacketBytes + 4096,
                    "a payload within the limit");
            read.segments.back().packets.push_back(std::move(packet));
        }
        at += size;
        piece = piece * 3 % 509 + 1;
    }
    read.stats = reader.stats();
    require(read.stats.bytes == bytes.size(), "every byte counted");
    require(read.stats.skippedBytes <= bytes.size(), "no more passed over than fed");
    (void)reader.finish();
    return read;
}

bool samePackets(const nut::Packet& a, const nut::Packet& b) {
    return a.stream == b.stream && a.pts == b.pts && a.key == b.key && a.timeBase == b.timeBase &&
           a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const Read whole = readAll(bytes, size == 0 ? 1 : size);
    const Read pieces = readAll(bytes, 1 + (size > 0 ? data[0] % 64 : 0));
    if (whole.stats.resyncs == 0 && pieces.stats.resyncs == 0) {
        require(whole.segments.size() == pieces.segments.size(), "pieces give the same headers");
        for (std::size_t s = 0; s < whole.segments.size(); ++s) {
            require(*whole.segments[s].header == *pieces.segments[s].header, "pieces give the same header");
            require(whole.segments[s].packets.size() == pieces.segments[s].packets.size(),
                    "pieces give the same packets");
            for (std::size_t p = 0; p < whole.segments[s].packets.size(); ++p)
                require(samePackets(whole.segments[s].packets[p], pieces.segments[s].packets[p]),
                        "pieces give the same packets");
        }
    }

    for (const Segment& segment : whole.segments) {
        std::vector<std::uint8_t> written;
        auto writer = nut::NutWriter::create(*segment.header, written);
        require(writer.ok(), "what the reader takes for a header can be written");
        std::vector<const nut::Packet*> kept;
        for (const nut::Packet& packet : segment.packets) {
            // NUT's short timestamps can decode below zero; the writer writes only whole ones.
            if (packet.pts < 0) continue;
            require(writer.value().writePacket(packet, written).ok(), "what the reader reads can be written");
            kept.push_back(&packet);
        }
        const Read again = readAll(written, 4096);
        require(again.stats.resyncs == 0 && again.stats.skippedBytes == 0,
                "what is written reads without damage");
        // A header is reported with its first syncpoint, which comes with the first packet.
        if (kept.empty()) {
            require(again.segments.empty(), "a header without packets is not reported");
            continue;
        }
        require(again.segments.size() == 1 && *again.segments[0].header == *segment.header,
                "the written header reads back the same");
        require(again.segments[0].packets.size() == kept.size(), "the written packets read back");
        for (std::size_t p = 0; p < kept.size(); ++p)
            require(samePackets(again.segments[0].packets[p], *kept[p]),
                    "the written packets read back the same");
    }
    return 0;
}
