#include "pipeline/copy_recording.h"

#include <atomic>
#include <condition_variable>

#include "app/texts.h"
#include "app/tools.h"
#include "base/task.h"
#include "pipeline/copy_timeline.h"
#include "pipeline/nut_writer.h"
#include "pipeline/unfinished_recordings.h"
#include "platform/platform.h"

namespace kelvra {

namespace {

using namespace std::chrono_literals;

enum class Codec { H264, H265, Aac, Mp3, Opus };

// The codec tags FFmpeg's NUT muxer writes for the codecs MP4 carries (its own table first,
// then the AVI and WAV tags: sound as a little-endian WAVE format number).
struct CodecTag {
    std::string_view tag;
    Codec codec;
};
constexpr CodecTag codecTags[] = {
    {"H264", Codec::H264}, {"h264", Codec::H264},
    {"avc1", Codec::H264}, {"HEVC", Codec::H265},
    {"hevc", Codec::H265}, {"hvc1", Codec::H265},
    {"hev1", Codec::H265}, {std::string_view("\xFF\0\0\0", 4), Codec::Aac},
    {"mp4a", Codec::Aac},  {std::string_view("U\0\0\0", 4), Codec::Mp3},
    {"Opus", Codec::Opus},
};

std::optional<Codec> codecOf(const nut::StreamInfo& stream) {
    for (const CodecTag& row : codecTags)
        if (row.tag == stream.fourcc) return row.codec;
    return std::nullopt;
}

bool isVideo(Codec codec) {
    return codec == Codec::H264 || codec == Codec::H265;
}

// A tag as people can read it: printable bytes as they are, others in hex.
std::string readableTag(const std::string& tag) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : tag) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            text += c;
        } else {
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
    }
    return text;
}

// Waits between looks at the ring when it has nothing new; a close() is seen within it.
constexpr std::chrono::milliseconds idleWait{100};
// How long a closed recording waits for the pictures that show before the last one it wrote
// but are sent after it (B-frames): a few pictures' time.
constexpr std::chrono::milliseconds reorderWait{500};
// What is gathered before it is written to the recorder at once.
constexpr std::size_t writeBytes = 256 * 1024;

std::atomic<std::uint64_t> nextId{1};

}  // namespace

CopiedStreams copiedStreams(const nut::Header& header) {
    CopiedStreams copied;
    for (std::size_t i = 0; i < header.streams.size(); ++i) {
        const nut::StreamKind kind = header.streams[i].kind;
        if (kind == nut::StreamKind::Video && copied.video < 0) copied.video = static_cast<int>(i);
        if (kind == nut::StreamKind::Audio && copied.sound < 0) copied.sound = static_cast<int>(i);
    }
    return copied;
}

Status copyable(const nut::Header& header) {
    const CopiedStreams copied = copiedStreams(header);
    if (copied.video < 0) return Error{std::string(texts::copyRecording::noVideo)};
    const nut::StreamInfo& video = header.streams[copied.video];
    const std::optional<Codec> videoCodec = codecOf(video);
    if (!videoCodec || !isVideo(*videoCodec))
        return Error{std::string(texts::copyRecording::videoCodec) + readableTag(video.fourcc) + ")"};
    if (copied.sound >= 0) {
        const nut::StreamInfo& sound = header.streams[copied.sound];
        const std::optional<Codec> soundCodec = codecOf(sound);
        if (!soundCodec || isVideo(*soundCodec))
            return Error{std::string(texts::copyRecording::soundCodec) + readableTag(sound.fourcc) + ")"};
    }
    return {};
}

bool shapeMatches(const nut::Header& first, const nut::Header& next) {
    const CopiedStreams a = copiedStreams(first), b = copiedStreams(next);
    if (a.video < 0 || b.video < 0) return false;
    const nut::StreamInfo& videoA = first.streams[a.video];
    const nut::StreamInfo& videoB = next.streams[b.video];
    // The codec header too: a file has one (MP4's avcC or hvcC), and pictures made with other
    // parameter sets would not decode with it.
    if (codecOf(videoA) != codecOf(videoB) || videoA.width != videoB.width ||
        videoA.height != videoB.height || videoA.extradata != videoB.extradata)
        return false;
    if (b.sound < 0) return true;   // the file's sound, if any, pauses
    if (a.sound < 0) return false;  // sound the file has no track for
    const nut::StreamInfo& soundA = first.streams[a.sound];
    const nut::StreamInfo& soundB = next.streams[b.sound];
    return codecOf(soundA) == codecOf(soundB) && soundA.sampleRate == soundB.sampleRate &&
           soundA.channels == soundB.channels && soundA.extradata == soundB.extradata;
}

std::vector<std::string> copyRecorderArguments(const nut::Header& header, const std::string& fullPath) {
    const CopiedStreams copied = copiedStreams(header);
    std::vector<std::string> arguments{"-y", "-hide_banner", "-loglevel", "error", "-nostdin", "-f",  "nut",
                                       "-i", "pipe:0",       "-map",      "0",     "-c",       "copy"};
    // Apple's players and browsers open H.265 in MP4 only when tagged hvc1 (FFmpeg's default
    // is hev1).
    if (copied.video >= 0 && codecOf(header.streams[copied.video]) == Codec::H265)
        arguments.insert(arguments.end(), {"-tag:v", "hvc1"});
    // AAC from MPEG-TS arrives with ADTS headers and no codec header, which MP4 cannot hold
    // (FFmpeg 5.1 refuses the packets: "Malformed AAC bitstream detected"). The filter strips
    // them and makes the codec header; on sound from RTMP, already raw, it changes nothing.
    if (copied.sound >= 0 && codecOf(header.streams[copied.sound]) == Codec::Aac)
        arguments.insert(arguments.end(), {"-bsf:a", "aac_adtstoasc"});
    // Fragmented, as the picture recorder's file (recorder.cpp): a killed recorder still leaves
    // a file that plays. delay_moov: the file's header is written with the first fragment, not
    // at the start, so that the codec headers found in the first packets are in it (the AAC
    // filter's, or H.264 parameter sets sent only in-band); measured with FFmpeg 5.1, AAC from
    // MPEG-TS otherwise lands in the file without its AudioSpecificConfig.
    arguments.insert(arguments.end(),
                     {"-movflags", "+frag_keyframe+empty_moov+default_base_moof+delay_moov", fullPath});
    return arguments;
}

struct CopyRecording::Shared {
    Mutex lock;
    std::condition_variable wake;
    std::optional<nut::Clock::time_point> until GUARDED_BY(lock);
    platform::PipeWriter pipe GUARDED_BY(lock);  // until the feeder takes them
    std::shared_ptr<platform::ChildProcess> recorder GUARDED_BY(lock);
    bool attached GUARDED_BY(lock) = false;
    bool abandoned GUARDED_BY(lock) = false;  // no recorder was started
};

namespace {

// The file's streams: the first header's picture and sound, in that order.
struct FileStreams {
    nut::Header header;
    CopiedStreams in;  // where they are in the header of the segment being read
};

FileStreams fileStreams(const nut::Header& first) {
    FileStreams file;
    file.in = copiedStreams(first);
    file.header.streams.push_back(first.streams[file.in.video]);
    if (file.in.sound >= 0) file.header.streams.push_back(first.streams[file.in.sound]);
    return file;
}

// The file's stream for a packet of stream `stream` of a segment whose copied streams are
// `in`; -1 for a stream the file does not record.
int fileStream(const CopiedStreams& in, std::uint32_t stream) {
    if (static_cast<int>(stream) == in.video) return 0;
    if (static_cast<int>(stream) == in.sound) return 1;
    return -1;
}

// How much of a new segment's stream shows when its first packet would have arrived, and how
// long the recording waits for it at most.
constexpr std::chrono::seconds settleStream{1};
constexpr std::chrono::milliseconds settleWait{1500};

// When the first picture of the segment that `peek` is at the start of would have arrived, had
// nothing held it up: a new connection's first pictures wait for its set-up and for the
// ingest's look at the stream, and come in a burst, while the later ones of its first second
// come about on time. The earliest of (receive time - own time since the first picture) over
// that second; nullopt when no picture came. Waits for that second to arrive.
std::optional<nut::Clock::time_point> firstPictureDue(StreamRing& ring, Cursor peek,
                                                      const CopiedStreams& in) {
    const auto deadline = nut::Clock::now() + settleWait;
    std::optional<nut::Clock::time_point> due;
    std::optional<std::int64_t> firstPts;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - nut::Clock::now());
        if (left.count() <= 0) break;
        const ReadResult read = ring.read(peek, left);
        if (read.kind != ReadResult::Kind::Packet) break;  // the end of what there is, for now or for good
        const nut::Packet& packet = *read.packet;
        if (fileStream(in, packet.stream) != 0 || packet.timeBase.den <= 0) continue;
        if (!firstPts) firstPts = packet.pts;
        // In floating point: a source's times may be anything.
        const double since = (static_cast<double>(packet.pts) - static_cast<double>(*firstPts)) *
                             static_cast<double>(packet.timeBase.num) /
                             static_cast<double>(packet.timeBase.den);
        if (since > std::chrono::duration<double>(settleStream).count()) break;
        if (since < 0) continue;  // shown before the first (B-frames)
        const nut::Clock::time_point estimate =
            packet.received -
            std::chrono::duration_cast<nut::Clock::duration>(std::chrono::duration<double>(since));
        due = due ? std::min(*due, estimate) : estimate;
    }
    return due;
}

struct Feed {
    std::shared_ptr<StreamRing> ring;
    Cursor cursor;
    nut::HeaderPtr first;
    nut::NutWriter writer;
    std::vector<std::uint8_t> bytes;  // the NUT stream's beginning, then what waits to be written
    CopyRecording::Options options;
    std::uint64_t id = 0;
};

}  // namespace

namespace {

// The feeder task's work; see copy_recording.h.
void feed(CopyRecording::Shared& shared, Feed& feed);

}  // namespace

Result<std::shared_ptr<CopyRecording>> CopyRecording::start(std::shared_ptr<StreamRing> ring, Cursor from,
                                                            Options options) {
    const nut::HeaderPtr first = ring->headerAt(from);
    if (!first) return Error{std::string(texts::nothingToSave)};
    if (Status can = copyable(*first); !can) return can.error();
    const FileStreams file = fileStreams(*first);
    std::vector<std::uint8_t> bytes;
    Result<nut::NutWriter> writer = nut::NutWriter::create(file.header, bytes);
    if (!writer) return Error{std::string(texts::copyRecording::unreadableHeader) + writer.error().text};

    auto shared = std::make_shared<Shared>();
    const std::uint64_t id = nextId++;
    const std::string fullPath = options.fullPath;
    const std::string ffmpeg = options.ffmpeg;
    auto work = std::make_shared<Feed>(
        Feed{ring, from, first, std::move(writer.value()), std::move(bytes), std::move(options), id});
    unfinished::begin(fullPath);
    // Ends once what it had to write is written (or the recorder failed), the recorder's input
    // is closed and the recorder has ended and its file been finished; at once when no recorder
    // was started. Touches the ring (reading), `shared`, the pipe, the recorder, the file and
    // the count of unfinished recordings; the program's state only through the callbacks.
    Status started = startTask("copy recording feeder", [shared, work, fullPath] {
        feed(*shared, *work);
        unfinished::end(fullPath);
    });
    if (!started) {
        unfinished::end(fullPath);
        return Error{std::string(texts::noTaskPrefix) + started.error().text, started.error().kind};
    }

    platform::ProcessSpec spec;
    spec.program = ffmpeg;
    spec.arguments = copyRecorderArguments(*first, fullPath);
    spec.input = platform::InputStream::Pipe;
    if (work->options.recorderErrors) {
        spec.error = platform::ErrorStream::Writer;
        spec.errorWriter = work->options.recorderErrors;
    }
    // As the picture recorder: when the program ends, however it ends, the input reaches its
    // end and FFmpeg finishes the file by itself. A copy costs little, and at normal priority it
    // keeps up with the ring on a busy machine.
    spec.lifetime = platform::Lifetime::MayOutliveProgram;
    hide(spec);
    auto process = platform::startProcess(std::move(spec));
    MutexLock lock(shared->lock);
    if (!process) {
        shared->abandoned = true;
        shared->wake.notify_all();
        return process.error();
    }
    shared->pipe = std::move(process.value().input);
    shared->recorder = process.value().process;
    shared->attached = true;
    shared->wake.notify_all();
    return std::shared_ptr<CopyRecording>(new CopyRecording(shared, id));
}

CopyRecording::CopyRecording(std::shared_ptr<Shared> shared, std::uint64_t id)
    : shared_(std::move(shared)), id_(id) {}

CopyRecording::~CopyRecording() {
    close();
}

void CopyRecording::close() {
    MutexLock lock(shared_->lock);
    if (!shared_->until) shared_->until = nut::Clock::now();
    shared_->wake.notify_all();
}

namespace {

void feed(CopyRecording::Shared& shared, Feed& work) {
    platform::PipeWriter pipe;
    std::shared_ptr<platform::ChildProcess> recorder;
    {
        MutexLock lock(shared.lock);
        while (!shared.attached && !shared.abandoned) lock.wait(shared.wake);
        if (!shared.attached) return;
        pipe = std::move(shared.pipe);
        recorder = std::move(shared.recorder);
    }
    const CopyRecording::Options& options = work.options;
    const auto log = [&](std::string_view line) {
        if (options.log) options.log(line);
    };
    StreamRing& ring = *work.ring;
    Cursor& cursor = work.cursor;
    FileStreams file = fileStreams(*work.first);
    CopyTimeline timeline(
        {{file.header.streams[0].timeBase, true},
         {file.header.streams.size() > 1 ? file.header.streams[1].timeBase : nut::Rational{1, 1000}, false}});
    // Room for what is gathered before a write and the packet that passes the mark, so that
    // appending a packet seldom moves the buffer.
    work.bytes.reserve(2 * writeBytes);
    CopyRecording::End end;
    end.recording = work.id;
    bool failed = false;
    bool toldBehind = false;
    // The latest showing time of the pictures written from the current segment, in its own
    // time base.
    std::optional<std::int64_t> lastPicture;

    const auto flush = [&] {
        if (work.bytes.empty()) return true;
        Status written = pipe.writeAll(work.bytes.data(), work.bytes.size(), options.givenUpAfter);
        work.bytes.clear();
        if (written) return true;
        failed = true;
        end.kind = CopyRecording::EndKind::RecorderFailed;
        end.why = written.error().is(ErrorKind::Stalled) ? texts::recordingEnd::recorderStalled
                                                         : texts::recordingEnd::recorderGone;
        return false;
    };
    const auto until = [&] {
        MutexLock lock(shared.lock);
        return shared.until;
    };

    for (;;) {
        const std::optional<nut::Clock::time_point> closedAt = options.until ? options.until : until();
        ReadResult read = ring.read(cursor, std::chrono::milliseconds{0});
        if (read.kind == ReadResult::Kind::Timeout) {
            // Caught up: what waits is written now, and a recording that was closed has all it
            // was to have.
            if (!flush()) break;
            if (closedAt) {
                // What was received up to the close is written; the pictures that still belong
                // before it may follow for a moment.
                const auto now = nut::Clock::now();
                const auto waitEnd = *closedAt + reorderWait;
                if (!lastPicture || now >= waitEnd) {
                    end.kind = CopyRecording::EndKind::Closed;
                    break;
                }
                read =
                    ring.read(cursor, std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - now) +
                                          std::chrono::milliseconds{1});
                if (read.kind == ReadResult::Kind::Timeout) continue;
            } else {
                read = ring.read(cursor, idleWait);
                if (read.kind == ReadResult::Kind::Timeout) continue;
            }
        }
        if (read.kind == ReadResult::Kind::Closed) {
            end.kind = CopyRecording::EndKind::SourceClosed;
            break;
        }
        if (read.kind == ReadResult::Kind::Packet) {
            const nut::Packet& packet = *read.packet;
            const int stream = fileStream(file.in, packet.stream);
            if (closedAt && packet.received > *closedAt) {
                // Past the close only the pictures that show before the last one written still
                // go in (B-frames are sent after the picture they lean on), so that the file
                // does not end on a gap; the first picture that shows later ends it.
                const bool earlier = stream == 0 && lastPicture && packet.pts < *lastPicture;
                if (!earlier) {
                    if (stream != 0) continue;  // sound past the close
                    end.kind = CopyRecording::EndKind::Closed;
                    break;
                }
            }
            if (stream < 0) continue;
            const nut::Rational timeBase = file.header.streams[stream].timeBase;
            const std::optional<std::int64_t> pts = timeline.place(
                static_cast<std::uint32_t>(stream), packet.pts, packet.timeBase, packet.received);
            if (!pts) continue;
            // The writer refuses only what the header does not allow, which place() never gives.
            (void)work.writer.writePacket(static_cast<std::uint32_t>(stream), *pts, timeBase, packet.key,
                                          packet.payload, work.bytes);
            if (stream == 0 && (!lastPicture || packet.pts > *lastPicture)) lastPicture = packet.pts;
            if (work.bytes.size() >= writeBytes && !flush()) break;
            continue;
        }
        // A new segment, or packets lost to a recorder that fell behind.
        if (read.kind == ReadResult::Kind::Evicted && !toldBehind) {
            log(texts::copyRecording::fellBehind);
            toldBehind = true;
        }
        if (!read.header) continue;
        if (!shapeMatches(*work.first, *read.header)) {
            // A recording closed before the new segment began ends here, without a next file.
            Cursor peek = cursor;
            ReadResult next = ring.read(peek, std::chrono::milliseconds{0});
            while (next.kind == ReadResult::Kind::NewSegment)
                next = ring.read(peek, std::chrono::milliseconds{0});
            if (closedAt && (next.kind != ReadResult::Kind::Packet || next.packet->received > *closedAt)) {
                end.kind = CopyRecording::EndKind::Closed;
                break;
            }
            end.kind = CopyRecording::EndKind::NewShape;
            end.next = cursor;
            end.until = closedAt;
            break;
        }
        file.in = copiedStreams(*read.header);
        timeline.restart(firstPictureDue(ring, cursor, file.in));
        lastPicture.reset();
    }
    if (!failed) flush();
    // The recorder finishes its file once its input ends.
    pipe.close();
    if (options.ended) options.ended(end);
    if (recorder->wait() && options.finish) options.finish(options.fullPath);
}

}  // namespace

}  // namespace kelvra
