#include "pipeline/ingest.h"

#include <condition_variable>
#include <optional>

#include "app/texts.h"
#include "base/task.h"
#include "base/text.h"
#include "pipeline/nut_reader.h"
#include "pipeline/nut_writer.h"

namespace kelvra {

namespace {

enum class Look {
    Short,             // 32 KB
    Long,              // up to 3 s of stream
    UntilKnownMpegTs,  // MPEG-TS, up to 3 s of stream, until every stream is known
};

// How far the ingest looks into a source before it copies it. 32 KB, as the decoder took when it
// opened the source itself, where the stream declares itself at its start (RTSP, RTMP, FLV);
// FFmpeg goes on for up to 3 s of stream where the first picture comes late (sound a second
// ahead of it). A stream that is joined wherever it happens to be (the goggles send all along,
// and the bridge passes on what comes, also after every drop; a camera serves its stream over
// HTTP to whoever comes) is joined mostly in the middle of a group of pictures: it declares its
// picture only with its next key picture, so it is looked at until then, for up to 3 s of
// stream (10 MB). The backlog this leaves is passed over by the live picture (it goes on from
// the newest key picture) and kept by the ring. Over HLS the look reads whole segments as fast
// as they come, so it costs little.
Look lookAt(const SourceMode& mode, std::string_view source) {
    if (mode.needsBridge) return Look::UntilKnownMpegTs;
    if (mode.name != modeName::network ||
        !(text::startsWith(source, "http://") || text::startsWith(source, "https://")))
        return Look::Short;
    // The address's path names the format, when it does: FLV declares itself at its start, and
    // only MPEG-TS may stop the look early (a demuxer without that option refuses it).
    std::string_view path = source.substr(0, source.find_first_of("?#"));
    const auto endsWith = [&](std::string_view suffix) {
        return path.size() >= suffix.size() &&
               text::equalsIgnoringCase(path.substr(path.size() - suffix.size()), suffix);
    };
    if (endsWith(".flv")) return Look::Short;
    if (endsWith(".ts") || endsWith(".m2ts") || endsWith(".mts")) return Look::UntilKnownMpegTs;
    return Look::Long;
}

}  // namespace

bool mayLackPresentationTimes(const SourceMode& mode, std::string_view source) {
    return mode.name == modeName::network && text::startsWith(source, "rtsp://");
}

Result<std::vector<std::string>> ingestArguments(const SourceMode& mode, std::string_view source,
                                                 MissingTimes missing) {
    auto input = mode.input(source);
    if (!input) return input.error();
    std::vector<std::string> args{"-hide_banner", "-loglevel", "warning", "-nostdin"};
    // A look at the stream before the copy begins. A copy must declare each stream's picture
    // size and sound format before its first packet. It never waits to guess a frame rate.
    const Look look = lookAt(mode, source);
    const char* probeBytes = look == Look::Short ? "32768" : "10000000";
    args.insert(args.end(), {"-probesize", probeBytes, "-analyzeduration", "3000000", "-fpsprobesize", "0"});
    // FFmpeg looks at MPEG-TS up to the limits by default, in case more programs come; with one
    // program, it may stop once every stream is known.
    if (look == Look::UntilKnownMpegTs) args.insert(args.end(), {"-scan_all_pmts", "0"});
    args.insert(args.end(), input.value().begin(), input.value().end());
    // The first picture stream and, when there is one, the first sound stream, as they came:
    // no decoding, no encoding. NUT carries each packet's size, time and key mark, so every
    // packet is whole the moment it arrives, and it goes out at once. The muxer orders the two
    // streams by time, holding a picture until the sound has caught up; a source whose sound
    // stops holds pictures for at most 0.1 s (not FFmpeg's 10).
    args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-c", "copy"});
    // NUT cannot carry a packet without a presentation time, nor a time below 0, and the copy
    // ends at either. FFmpeg's RTSP reader hands over a camera's first picture without one when
    // the camera sends B-frames; without B-frames FFmpeg puts the decode time in its place. Where
    // a run has seen this, a packet without one is given its decode time. The filter that does it
    // holds each packet until the next one has come (a picture of delay), so only such a run
    // gets it. Every time is moved 10 s on, as the decode times of the first pictures of a
    // stream with B-frames lie below 0. Only differences of times count further on.
    if (missing == MissingTimes::Fill)
        for (const char* stream : {"-bsf:v", "-bsf:a"})
            args.insert(args.end(), {stream, "setts=pts=if(eq(PTS\\,NOPTS)\\,DTS\\,PTS)"});
    args.insert(args.end(), {"-output_ts_offset", "10", "-max_interleave_delta", "100000", "-flush_packets",
                             "1", "-f", "nut", "pipe:1"});
    return args;
}

struct IngestTake::Shared {
    std::shared_ptr<StreamRing> ring;
    std::uint64_t g = 0;

    Mutex lock;
    std::condition_variable changed;
    // The take's segment of the ring, once the ingest has sent its header.
    nut::HeaderPtr header GUARDED_BY(lock);
    Cursor start GUARDED_BY(lock);
    bool ended GUARDED_BY(lock) = false;        // the ingest's output has ended (or never came)
    bool pictureCame GUARDED_BY(lock) = false;  // a packet of the first header's video stream
    std::optional<std::string> unreadable GUARDED_BY(lock);
};

namespace {

using Shared = IngestTake::Shared;

constexpr std::chrono::seconds releaseEvery{5};

// Reads the ingest's output into the ring until it ends; then the take's segment is over, which
// its readers learn at once.
void readIngest(Shared& shared, platform::PipeReader output) {
    nut::NutReader reader;
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::uint64_t segment = 0;
    std::uint64_t firstSegment = 0;
    int videoStream = -1;  // the first header's
    bool pictureCame = false;
    bool anything = false;
    auto released = nut::Clock::now();
    for (;;) {
        auto got = output.read(buffer.data(), buffer.size());
        if (!got || got.value() == 0) break;
        anything = true;
        const auto received = nut::Clock::now();
        // The ring frees its oldest packets as it takes new ones of other sizes: without this,
        // the holes they leave kept some 10 % more than the ring resident after 10 minutes at
        // 20 Mbit/s, and growing.
        if (received - released >= releaseEvery) {
            platform::releaseFreeMemory();
            released = received;
        }
        for (nut::ReaderOutput& item : reader.feed({buffer.data(), got.value()}, received)) {
            if (auto* header = std::get_if<nut::HeaderPtr>(&item)) {
                Cursor at = shared.ring->startSegment(*header);
                const bool first = segment == 0;
                segment = at.segment;
                if (!first) continue;  // a second stream in one take: the decoder ends with the first
                firstSegment = segment;
                videoStream = (*header)->videoStream();
                MutexLock lock(shared.lock);
                shared.header = *header;
                shared.start = at;
                shared.changed.notify_all();
            } else {
                nut::Packet& packet = std::get<nut::Packet>(item);
                if (!pictureCame && segment == firstSegment &&
                    static_cast<int>(packet.stream) == videoStream) {
                    pictureCame = true;
                    MutexLock lock(shared.lock);
                    shared.pictureCame = true;
                }
                shared.ring->push(std::move(packet));
            }
        }
    }
    if (segment != 0) {
        shared.ring->endSegment(segment);
    } else if (anything) {
        // Bytes came, but no stream the program can read: decoding the source itself is the
        // way to a live picture.
        Status read = reader.finish();
        MutexLock lock(shared.lock);
        shared.unreadable = read ? std::string("no stream header") : read.error().text;
    }
}

// Writes the take's packets into the decoder's input, from the newest data: when the decoder
// has fallen more than liveLagLimit behind, it goes on from the newest key picture.
void feedDecoder(Shared& shared, platform::PipeWriter input, platform::ChildProcess& decoder) {
    Cursor cursor;
    nut::HeaderPtr header;
    {
        MutexLock lock(shared.lock);
        while (!shared.header && !shared.ended) lock.wait(shared.changed);
        if (!shared.header) {  // the ingest ended before its stream began
            decoder.kill();
            return;
        }
        header = shared.header;
        cursor = shared.start;
    }
    std::vector<std::uint8_t> bytes;
    auto writer = nut::NutWriter::create(*header, bytes);
    if (!writer) {
        MutexLock lock(shared.lock);
        shared.unreadable = writer.error().text;
        return;
    }
    if (!input.writeAll(bytes.data(), bytes.size(), decoderStallLimit)) return;
    const std::uint64_t segment = cursor.segment;
    bool skipped = false;
    for (;;) {
        if (shared.ring->behind(cursor) > liveLagLimit) {
            const Cursor newest = shared.ring->newestKey(FallBehind::NewestKey);
            if (newest.segment == segment && !newest.awaitingKey && newest.next > cursor.next) {
                cursor = newest;
                if (!skipped) appendLog(shared.g, texts::liveSkippedAhead);
                skipped = true;
            }
        }
        ReadResult next = shared.ring->read(cursor, std::chrono::seconds(1));
        switch (next.kind) {
            case ReadResult::Kind::Packet: {
                bytes.clear();
                // A packet the stream's header does not allow is left out; the decoder gets
                // the rest.
                if (!writer.value().writePacket(*next.packet, bytes)) continue;
                if (!input.writeAll(bytes.data(), bytes.size(), decoderStallLimit)) return;
                shared.ring->markLive(cursor, input.unread());
                break;
            }
            case ReadResult::Kind::Evicted:
                if (cursor.segment != segment) return;
                break;
            case ReadResult::Kind::Timeout:
                break;
            case ReadResult::Kind::SegmentEnded:  // the ingest's output has ended
            case ReadResult::Kind::NewSegment:    // a later take's data: this one is over
            case ReadResult::Kind::Closed:        // the run has ended
                return;
        }
    }
}

}  // namespace

IngestTake::IngestTake(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

IngestTake::~IngestTake() = default;

Result<std::shared_ptr<IngestTake>> IngestTake::start(std::shared_ptr<StreamRing> ring, std::uint64_t g) {
    auto shared = std::make_shared<Shared>();
    shared->ring = std::move(ring);
    shared->g = g;
    std::shared_ptr<IngestTake> take(new IngestTake(shared));
    if (Status reading = startTask("ingest reader",
                                   [shared, output = take->ingestOutput_.receiver()]() mutable {
                                       if (std::optional<platform::PipeReader> pipe = output.take())
                                           readIngest(*shared, std::move(*pipe));
                                       MutexLock lock(shared->lock);
                                       shared->ended = true;
                                       shared->changed.notify_all();
                                   });
        !reading)
        return reading.error();
    if (Status feeding = startTask("decoder feeder",
                                   [shared, input = take->decoderInput_.receiver()]() mutable {
                                       // The input closes when this ends: the decoder ends.
                                       if (std::optional<DecoderInput> given = input.take())
                                           feedDecoder(*shared, std::move(given->pipe), *given->decoder);
                                   });
        !feeding)
        return feeding.error();  // the reader task ends as the take goes
    return take;
}

bool IngestTake::streamBegan() const {
    MutexLock lock(shared_->lock);
    return shared_->header != nullptr;
}

bool IngestTake::waitRead(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(shared_->lock);
    while (!shared_->ended)
        if (lock.waitUntil(shared_->changed, deadline) == std::cv_status::timeout) return shared_->ended;
    return true;
}

bool IngestTake::refusedPictureWithoutTime() const {
    MutexLock lock(shared_->lock);
    if (!shared_->ended || !shared_->header || shared_->pictureCame) return false;
    const int video = shared_->header->videoStream();
    return video >= 0 && shared_->header->streams[static_cast<std::size_t>(video)].decodeDelay > 0;
}

std::optional<std::string> IngestTake::unreadable() const {
    MutexLock lock(shared_->lock);
    return shared_->unreadable;
}

void IngestTake::giveDecoder(platform::PipeWriter input, std::shared_ptr<platform::ChildProcess> decoder) {
    decoderInput_.give(DecoderInput{std::move(input), std::move(decoder)});
}

void IngestTake::giveIngestOutput(platform::PipeReader output) {
    ingestOutput_.give(std::move(output));
}

}  // namespace kelvra
