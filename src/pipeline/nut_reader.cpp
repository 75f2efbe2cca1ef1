#include "pipeline/nut_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "pipeline/nut_format.h"

namespace kelvra::nut {

namespace {

constexpr std::uint32_t maxStreams = 256;        // FFmpeg's NUT_MAX_STREAMS
constexpr std::uint64_t maxTimeBases = 1024;     // more than any stream could use
constexpr std::uint64_t maxDistanceCap = 65536;  // the format's limit; FFmpeg lowers larger ones to it
constexpr std::uint64_t maxReserved = 256;       // reserved fields in one frame header
constexpr std::size_t maxFrameHeader = 8192;     // a frame header's bytes with every field present
constexpr std::int64_t timestampLimit = std::int64_t{1} << 62;
constexpr std::uint64_t versionFlagBroadcast = 1;  // syncpoints carry a wall-clock time
constexpr std::uint64_t versionFlagPipe = 2;       // no syncpoints after the first
// Bytes of lookback kept in front of the read position: the ID string before a main startcode.
constexpr std::size_t lookback = 32;
// Input is taken into the buffer in pieces of this size, so that a large frame's payload is
// copied once, from the caller's bytes into the packet, not through the buffer.
constexpr std::size_t piece = 64 * 1024;

struct FrameCode {
    std::uint32_t flags = flagInvalid;
    std::uint32_t stream = 0;
    std::uint64_t sizeMul = 1;
    std::uint64_t sizeLsb = 0;
    std::int64_t ptsDelta = 0;
    std::uint64_t reserved = 0;
    std::uint64_t elision = 0;
};

struct StreamState {
    std::uint64_t timeBaseId = 0;
    std::uint32_t msbShift = 0;
    std::uint64_t maxPtsDistance = 0;
    std::int64_t lastPts = 0;
};

// What a main header and its stream headers set up: how frames are read until the next one.
struct Context {
    std::uint64_t version = 3;
    std::uint64_t flags = 0;
    std::uint64_t maxDistance = 0;
    std::vector<Rational> timeBases;
    std::array<FrameCode, 256> codes{};
    std::vector<std::vector<std::uint8_t>> elisions{{}};
    std::vector<StreamState> streams;
    std::vector<std::optional<StreamInfo>> infos;
    std::vector<std::uint8_t> raw;  // the header packets' bodies, to recognise a repetition
    bool fresh = false;             // the ID string came before it
    std::uint64_t position = 0;

    bool complete() const {
        return std::all_of(infos.begin(), infos.end(), [](const auto& info) { return info.has_value(); });
    }
};

enum class Mode { Searching, Packets, Payload, Skipping };

enum class Step { Progress, NeedMore };

std::uint64_t be64(const std::uint8_t* bytes) {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = word << 8 | bytes[i];
    return word;
}

// floor(value × from / to) for positive rationals, or nullopt beyond the timestamp range.
std::optional<std::int64_t> rescale(std::uint64_t value, Rational from, Rational to) {
    const unsigned __int128 product = static_cast<unsigned __int128>(value) *
                                      static_cast<std::uint64_t>(from.num) *
                                      static_cast<std::uint64_t>(to.den);
    const unsigned __int128 divisor = static_cast<unsigned __int128>(static_cast<std::uint64_t>(from.den)) *
                                      static_cast<std::uint64_t>(to.num);
    const unsigned __int128 result = product / divisor;
    if (result > static_cast<unsigned __int128>(timestampLimit)) return std::nullopt;
    return static_cast<std::int64_t>(result);
}

std::string describe(std::uint64_t startcode) {
    switch (startcode) {
        case mainStartcode:
            return "main header";
        case streamStartcode:
            return "stream header";
        case syncpointStartcode:
            return "syncpoint";
        case infoStartcode:
            return "info packet";
        case indexStartcode:
            return "index";
    }
    return "packet";
}

}  // namespace

int Header::videoStream() const {
    for (std::size_t i = 0; i < streams.size(); ++i)
        if (streams[i].kind == StreamKind::Video) return static_cast<int>(i);
    return -1;
}

struct NutReader::State {
    std::vector<std::uint8_t> buffer;
    std::size_t at = 0;      // next unread byte of buffer
    std::uint64_t base = 0;  // stream position of buffer[0]
    Mode mode = Mode::Searching;

    std::optional<Context> active;    // frames are read with this
    std::optional<Context> building;  // a main header whose stream headers are still coming
    HeaderPtr reported;               // the header last reported
    std::optional<Header> pending;    // active's header, reported at its first syncpoint
    bool idSeen = false;
    bool synced = false;  // a syncpoint since active's main header
    std::uint64_t lastSyncpoint = 0;

    // A frame whose payload is still coming (Mode::Payload), or bytes to pass over (Skipping).
    // The payload grows as its bytes come, so that a size field costs nothing before the
    // bytes it promises are there.
    Packet partial;
    std::size_t partialSize = 0;
    std::uint64_t skipLeft = 0;

    // Where the payload of the last frame began while its bytes are still buffered: damage in
    // the next frame header may mean that frame's size was wrong and a startcode lies inside it.
    std::optional<std::uint64_t> lastPayload;
    std::uint64_t damagedAt = 0;                   // where the current search began
    std::optional<std::uint64_t> failedStartcode;  // a startcode whose packet failed, not to be tried again

    ReaderStats stats;
    Clock::time_point received;  // of the bytes being read

    std::uint64_t position() const { return base + at; }
    std::size_t buffered() const { return buffer.size() - at; }
    const std::uint8_t* here() const { return buffer.data() + at; }

    void damage(std::uint64_t where, std::string problem, bool startcodeFailed) {
        ++stats.resyncs;
        stats.lastProblem = std::move(problem);
        if (mode == Mode::Payload) stats.skippedBytes += partial.payload.size();
        partial = Packet{};
        partialSize = 0;
        building.reset();
        idSeen = false;
        failedStartcode = startcodeFailed ? std::optional<std::uint64_t>(where) : std::nullopt;
        std::uint64_t from = startcodeFailed ? where : where + 1;
        if (lastPayload && *lastPayload < where && *lastPayload >= base) from = *lastPayload;
        lastPayload.reset();
        damagedAt = where;
        mode = Mode::Searching;
        at = static_cast<std::size_t>(std::min<std::uint64_t>(from - base, buffer.size()));
    }

    void compact() {
        std::size_t keep = at > lookback ? at - lookback : 0;
        if (lastPayload && *lastPayload >= base) keep = std::min<std::size_t>(keep, *lastPayload - base);
        if (lastPayload && *lastPayload < base) lastPayload.reset();
        // A frame whose payload was not kept cannot be searched again; give up its lookback
        // rather than hold more than one small frame.
        if (at - keep > 2 * maxDistanceCap + 2 * piece) {
            keep = at - lookback;
            lastPayload.reset();
        }
        if (keep == 0) return;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(keep));
        base += keep;
        at -= keep;
    }

    // Moves `count` buffered bytes to the end of the payload in progress.
    void append(std::size_t count) {
        partial.payload.insert(partial.payload.end(), here(), here() + count);
        at += count;
    }

    void reportPending(std::vector<ReaderOutput>& out) {
        if (!pending) return;
        reported = std::make_shared<const Header>(std::move(*pending));
        pending.reset();
        ++stats.headers;
        out.emplace_back(reported);
    }

    Step search();
    Step packets(std::vector<ReaderOutput>& out);
    Step startcodePacket(std::uint64_t startcode, std::vector<ReaderOutput>& out);
    Step frame(std::vector<ReaderOutput>& out);
    void emit(std::vector<ReaderOutput>& out);

    bool readMain(std::span<const std::uint8_t> body, std::string& problem);
    bool readStream(std::span<const std::uint8_t> body, std::string& problem);
    void readInfo(std::span<const std::uint8_t> body);
    bool readSyncpoint(std::span<const std::uint8_t> body, std::string& problem);
    void completeBuilding();
};

Step NutReader::State::search() {
    while (buffered() >= 8) {
        const void* hit = std::memchr(here(), 'N', buffered() - 7);
        if (!hit) {
            at = buffer.size() - 7;
            return Step::NeedMore;
        }
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buffer.data());
        const std::uint64_t word = be64(here());
        if (isStartcode(word) && position() != failedStartcode) {
            const std::uint64_t found = position();
            idSeen = word == mainStartcode && at >= idString.size() &&
                     std::memcmp(buffer.data() + at - idString.size(), idString.data(), idString.size()) == 0;
            const std::uint64_t start = idSeen ? found - idString.size() : found;
            if (start > damagedAt) stats.skippedBytes += start - damagedAt;
            failedStartcode.reset();
            mode = Mode::Packets;
            return Step::Progress;
        }
        ++at;
    }
    return Step::NeedMore;
}

Step NutReader::State::packets(std::vector<ReaderOutput>& out) {
    if (buffered() == 0) return Step::NeedMore;
    const std::uint8_t first = *here();
    if (first == static_cast<std::uint8_t>(idString[0])) {
        const std::size_t have = std::min(buffered(), idString.size());
        if (std::memcmp(here(), idString.data(), have) == 0) {
            if (have < idString.size()) return Step::NeedMore;
            at += idString.size();
            idSeen = true;
            return Step::Progress;
        }
    }
    if (first == 'N') {
        if (buffered() < 8) return Step::NeedMore;
        const std::uint64_t word = be64(here());
        if (isStartcode(word)) return startcodePacket(word, out);
        damage(position(), "a frame code 'N' that begins no startcode", false);
        return Step::Progress;
    }
    return frame(out);
}

Step NutReader::State::startcodePacket(std::uint64_t startcode, std::vector<ReaderOutput>& out) {
    const std::uint64_t start = position();
    WireReader reader(std::span(here() + 8, buffered() - 8));
    std::uint64_t forward = 0;
    if (!reader.v(forward)) {
        if (reader.state() == WireReader::State::Short) return Step::NeedMore;
        damage(start, describe(startcode) + " with a size that cannot be read", true);
        return Step::Progress;
    }
    if (forward > headerChecksumThreshold) {
        std::uint32_t checksum = 0;
        if (!reader.u32(checksum)) return Step::NeedMore;
        if (crc32(0, here(), 8 + reader.position()) != 0) {
            damage(start, describe(startcode) + " header checksum mismatch", true);
            return Step::Progress;
        }
    }
    const std::size_t headerLength = 8 + reader.position();
    if (forward < 4) {
        damage(start, describe(startcode) + " too short for its checksum", true);
        return Step::Progress;
    }
    if (startcode == indexStartcode) {
        // Only seeking needs the index; pass over it without holding it.
        if (forward > maxPacketBytes) {
            damage(start, "an index of " + std::to_string(forward) + " bytes", true);
            return Step::Progress;
        }
        reportPending(out);
        at += headerLength;
        skipLeft = forward;
        mode = Mode::Skipping;
        return Step::Progress;
    }
    if (forward > maxHeaderBytes) {
        damage(start, describe(startcode) + " of " + std::to_string(forward) + " bytes", true);
        return Step::Progress;
    }
    if (buffered() < headerLength + forward) return Step::NeedMore;
    const std::span<const std::uint8_t> body(here() + headerLength, forward);
    if (crc32(body) != 0) {
        damage(start, describe(startcode) + " checksum mismatch", true);
        return Step::Progress;
    }
    const std::span<const std::uint8_t> fields = body.first(body.size() - 4);
    std::string problem;
    bool ok = true;
    switch (startcode) {
        case mainStartcode: {
            reportPending(out);
            ok = readMain(fields, problem);
            break;
        }
        case streamStartcode:
            ok = readStream(fields, problem);
            break;
        case infoStartcode:
            readInfo(fields);
            break;
        case syncpointStartcode: {
            ok = readSyncpoint(fields, problem);
            if (ok) reportPending(out);
            break;
        }
    }
    if (!ok) {
        damage(start, problem, true);
        return Step::Progress;
    }
    if (startcode != mainStartcode) idSeen = false;
    at += headerLength + forward;
    lastPayload.reset();
    return Step::Progress;
}

bool NutReader::State::readMain(std::span<const std::uint8_t> body, std::string& problem) {
    Context context;
    context.fresh = idSeen;
    idSeen = false;
    context.position = position();
    context.raw.assign(body.begin(), body.end());
    WireReader r(body);
    std::uint64_t streamCount = 0, timeBaseCount = 0, minor = 0;
    if (!r.v(context.version)) return problem = "main header cut short", false;
    if (context.version < 2 || context.version > 4) {
        problem = "NUT version " + std::to_string(context.version) + " is not read";
        return false;
    }
    if (context.version > 3) r.v(minor);
    r.v(streamCount);
    r.v(context.maxDistance);
    r.v(timeBaseCount);
    if (r.state() != WireReader::State::Ok) return problem = "main header cut short", false;
    if (streamCount == 0 || streamCount > maxStreams)
        return problem = "main header with " + std::to_string(streamCount) + " streams", false;
    context.maxDistance = std::min(context.maxDistance, maxDistanceCap);
    if (timeBaseCount == 0 || timeBaseCount > maxTimeBases)
        return problem = "main header with " + std::to_string(timeBaseCount) + " time bases", false;
    for (std::uint64_t i = 0; i < timeBaseCount; ++i) {
        std::uint64_t num = 0, den = 0;
        if (!r.v(num) || !r.v(den)) return problem = "main header cut short", false;
        if (num == 0 || den == 0 || num >= (1ull << 31) || den >= (1ull << 31) || std::gcd(num, den) != 1)
            return problem = "invalid time base " + std::to_string(num) + "/" + std::to_string(den), false;
        context.timeBases.push_back({static_cast<std::int64_t>(num), static_cast<std::int64_t>(den)});
    }
    std::int64_t ptsDelta = 0;
    std::uint64_t sizeMul = 1, stream = 0, elision = 0;
    for (std::uint64_t code = 0; code < 256;) {
        std::uint64_t flags = 0, fields = 0, sizeLsb = 0, reserved = 0, count = 0, ignored = 0;
        std::int64_t matchTime = 0;
        r.v(flags);
        r.v(fields);
        if (fields > 0) r.s(ptsDelta);
        if (fields > 1) r.v(sizeMul);
        if (fields > 2) r.v(stream);
        if (fields > 3) r.v(sizeLsb);
        if (fields > 4) r.v(reserved);
        if (fields > 5) r.v(count);
        if (fields > 6) r.s(matchTime);
        if (fields > 7) r.v(elision);
        for (std::uint64_t extra = 8; extra < fields && r.state() == WireReader::State::Ok; ++extra)
            r.v(ignored);
        if (r.state() != WireReader::State::Ok) return problem = "frame code table cut short", false;
        if (fields <= 5) count = sizeMul - sizeLsb;
        const std::uint64_t room = 256 - code - (code <= 'N' ? 1 : 0);
        if (count == 0 || count > room || sizeMul > 65535 || sizeLsb > 65535 || flags > 0xFFFF ||
            ptsDelta > 32767 || ptsDelta < -32768 || reserved > maxReserved || elision >= 128)
            return problem = "invalid frame code table at code " + std::to_string(code), false;
        if (stream >= streamCount) return problem = "frame code of stream " + std::to_string(stream), false;
        for (std::uint64_t j = 0; j < count; ++j, ++code) {
            if (code == 'N') {
                --j;
                continue;
            }
            FrameCode& entry = context.codes[code];
            entry = {static_cast<std::uint32_t>(flags),
                     static_cast<std::uint32_t>(stream),
                     sizeMul,
                     sizeLsb + j,
                     ptsDelta,
                     reserved,
                     elision};
        }
    }
    context.codes['N'].flags = flagInvalid;
    // Elision headers: bytes that frames of up to 4096 bytes may leave out. Room for 4 bytes of
    // checksum means the table is there.
    if (r.remaining() > 0) {
        std::uint64_t headers = 0;
        if (!r.v(headers) || headers >= 128) return problem = "invalid elision header count", false;
        std::uint64_t room = 1024;
        for (std::uint64_t i = 0; i < headers; ++i) {
            std::uint64_t length = 0;
            std::span<const std::uint8_t> bytes;
            if (!r.v(length) || length == 0 || length >= 256 || length > room || !r.bytes(length, bytes))
                return problem = "invalid elision header", false;
            room -= length;
            context.elisions.emplace_back(bytes.begin(), bytes.end());
        }
    }
    if (context.version > 3 && r.remaining() > 0) r.v(context.flags);
    for (std::size_t code = 0; code < 256; ++code)
        if (context.codes[code].elision >= context.elisions.size()) context.codes[code].flags = flagInvalid;
    context.streams.resize(streamCount);
    context.infos.resize(streamCount);
    building = std::move(context);
    return true;
}

bool NutReader::State::readStream(std::span<const std::uint8_t> body, std::string& problem) {
    // Stream headers of a main header that was not read (the reader came in after it) are of
    // no use; FFmpeg passes over them too.
    if (!building) return true;
    Context& context = *building;
    WireReader r(body);
    std::uint64_t id = 0, kind = 0, fourccLength = 0, timeBase = 0, shift = 0, maxPts = 0, delay = 0,
                  flags = 0, extraLength = 0;
    std::span<const std::uint8_t> fourcc, extra;
    r.v(id);
    r.v(kind);
    r.v(fourccLength);
    if (r.state() != WireReader::State::Ok) return problem = "stream header cut short", false;
    if (id >= context.infos.size() || context.infos[id])
        return problem = "stream header for stream " + std::to_string(id), false;
    if (kind > 3) return problem = "stream class " + std::to_string(kind), false;
    if (fourccLength != 2 && fourccLength != 4)
        return problem = "a codec tag of " + std::to_string(fourccLength) + " bytes", false;
    r.bytes(fourccLength, fourcc);
    r.v(timeBase);
    r.v(shift);
    r.v(maxPts);
    r.v(delay);
    r.v(flags);
    r.v(extraLength);
    if (r.state() != WireReader::State::Ok) return problem = "stream header cut short", false;
    if (timeBase >= context.timeBases.size() || shift >= 16 || delay >= 1000)
        return problem = "invalid stream header for stream " + std::to_string(id), false;
    if (!r.bytes(extraLength, extra)) return problem = "stream header cut short", false;
    StreamInfo info;
    info.kind = static_cast<StreamKind>(kind);
    info.fourcc.assign(fourcc.begin(), fourcc.end());
    info.timeBase = context.timeBases[timeBase];
    info.decodeDelay = static_cast<std::uint32_t>(delay);
    info.extradata.assign(extra.begin(), extra.end());
    std::uint64_t a = 0, b = 0, c = 0, d = 0, e = 0;
    if (info.kind == StreamKind::Video) {
        r.v(a);
        r.v(b);
        r.v(c);
        r.v(d);
        r.v(e);
        if (r.state() != WireReader::State::Ok || a == 0 || b == 0 || a > 0xFFFFFFFF || b > 0xFFFFFFFF ||
            (c == 0) != (d == 0) || c > 0x7FFFFFFF || d > 0x7FFFFFFF)
            return problem = "invalid video stream header", false;
        info.width = static_cast<std::uint32_t>(a);
        info.height = static_cast<std::uint32_t>(b);
        info.sampleAspect = {static_cast<std::int64_t>(c), static_cast<std::int64_t>(d)};
    } else if (info.kind == StreamKind::Audio) {
        r.v(a);
        r.v(b);
        r.v(c);
        if (r.state() != WireReader::State::Ok || a == 0 || a > 0xFFFFFFFF || c == 0 || c > 0xFFFFFFFF)
            return problem = "invalid audio stream header", false;
        info.sampleRate = static_cast<std::uint32_t>(a);
        info.channels = static_cast<std::uint32_t>(c);
    }
    StreamState& state = context.streams[id];
    state.timeBaseId = timeBase;
    state.msbShift = static_cast<std::uint32_t>(shift);
    state.maxPtsDistance = maxPts;
    context.infos[id] = std::move(info);
    context.raw.insert(context.raw.end(), body.begin(), body.end());
    if (context.complete()) completeBuilding();
    return true;
}

void NutReader::State::completeBuilding() {
    Context context = std::move(*building);
    building.reset();
    // FFmpeg writes the headers again inside one stream (at 8 MiB, 64 MiB, … and at its end);
    // those change nothing and the stream goes on.
    if (!context.fresh && active && active->raw == context.raw) return;
    Header header;
    for (auto& info : context.infos) header.streams.push_back(std::move(*info));
    pending = std::move(header);
    active = std::move(context);
    synced = false;
}

void NutReader::State::readInfo(std::span<const std::uint8_t> body) {
    // Only the frame rate is kept (FFmpeg's r_frame_rate, which its demuxer takes from here),
    // and only for a header not yet reported.
    if (!pending || building) return;
    WireReader r(body);
    std::uint64_t streamPlusOne = 0, start = 0, length = 0, count = 0;
    std::int64_t chapter = 0;
    r.v(streamPlusOne);
    r.s(chapter);
    r.v(start);
    r.v(length);
    r.v(count);
    for (std::uint64_t i = 0; i < count && r.state() == WireReader::State::Ok; ++i) {
        std::uint64_t nameLength = 0, valueLength = 0, number = 0;
        std::int64_t value = 0;
        std::span<const std::uint8_t> name, text, type;
        if (!r.v(nameLength) || !r.bytes(nameLength, name) || !r.s(value)) return;
        if (value == -1) {
            if (!r.v(valueLength) || !r.bytes(valueLength, text)) return;
            const std::string_view key(reinterpret_cast<const char*>(name.data()), name.size());
            const std::string rate(text.begin(), text.end());
            long long num = 0, den = 0;
            if (key == "r_frame_rate" && chapter == 0 && streamPlusOne > 0 &&
                streamPlusOne <= pending->streams.size() &&
                std::sscanf(rate.c_str(), "%lld/%lld", &num, &den) == 2 && num > 0 && den > 0)
                pending->streams[streamPlusOne - 1].frameRate = {num, den};
        } else if (value == -2) {
            if (!r.v(valueLength) || !r.bytes(valueLength, type) || !r.v(valueLength) ||
                !r.bytes(valueLength, text))
                return;
        } else if (value == -3 || value < -4) {
            std::int64_t ignored = 0;
            r.s(ignored);
        } else if (value == -4) {
            r.v(number);
        }
    }
}

bool NutReader::State::readSyncpoint(std::span<const std::uint8_t> body, std::string& problem) {
    if (building) {
        building.reset();
        problem = "a syncpoint before all stream headers";
        return false;
    }
    if (!active) return true;  // before any main header: nothing to read frames with yet
    WireReader r(body);
    std::uint64_t timestamp = 0, back = 0, wallClock = 0;
    r.v(timestamp);
    r.v(back);
    if (active->flags & versionFlagBroadcast) r.v(wallClock);
    if (r.state() != WireReader::State::Ok) return problem = "syncpoint cut short", false;
    const Rational from = active->timeBases[timestamp % active->timeBases.size()];
    const std::uint64_t value = timestamp / active->timeBases.size();
    // The time only serves frames that code theirs in short; one beyond any stream saturates,
    // and such frames are then refused.
    for (StreamState& stream : active->streams)
        stream.lastPts = rescale(value, from, active->timeBases[stream.timeBaseId]).value_or(timestampLimit);
    synced = true;
    lastSyncpoint = position();
    return true;
}

Step NutReader::State::frame(std::vector<ReaderOutput>& out) {
    const std::uint64_t start = position();
    if (!active) {
        // Joined in the middle: nothing to read frames with until a main header comes. That
        // is no damage, only bytes passed over.
        damagedAt = start;
        failedStartcode.reset();
        lastPayload.reset();
        mode = Mode::Searching;
        ++at;
        return Step::Progress;
    }
    if (!synced) {
        damage(start, "a frame before the first syncpoint", false);
        return Step::Progress;
    }
    Context& context = *active;
    if (!(context.flags & versionFlagPipe) && start + 1 > lastSyncpoint + context.maxDistance) {
        damage(start, "a frame " + std::to_string(start - lastSyncpoint) + " bytes after its syncpoint",
               false);
        return Step::Progress;
    }
    const std::uint8_t code = *here();
    const FrameCode& entry = context.codes[code];
    std::uint64_t flags = entry.flags;
    if (flags & flagInvalid) {
        damage(start, "invalid frame code " + std::to_string(code), false);
        return Step::Progress;
    }
    WireReader r(std::span(here() + 1, std::min(buffered() - 1, maxFrameHeader)));
    std::uint64_t stream = entry.stream, size = entry.sizeLsb, reserved = entry.reserved,
                  elision = entry.elision;
    std::uint64_t value = 0;
    std::int64_t pts = 0, ignored = 0;
    auto cut = [&] {
        if (r.state() == WireReader::State::Short && buffered() - 1 < maxFrameHeader) return Step::NeedMore;
        damage(start, "a frame header that cannot be read", false);
        return Step::Progress;
    };
    if (flags & flagCoded) {
        if (!r.v(value)) return cut();
        flags ^= value;
    }
    if (flags & flagStreamId) {
        if (!r.v(stream)) return cut();
        if (stream >= context.streams.size()) {
            damage(start, "a frame of stream " + std::to_string(stream), false);
            return Step::Progress;
        }
    }
    StreamState& state = context.streams[stream];
    if (flags & flagCodedPts) {
        if (!r.v(value)) return cut();
        const std::uint64_t msb = std::uint64_t{1} << state.msbShift;
        if (value < msb) {
            const std::int64_t mask = static_cast<std::int64_t>(msb - 1);
            const std::int64_t delta = state.lastPts - mask / 2;
            pts = ((static_cast<std::int64_t>(value) - delta) & mask) + delta;
        } else if (value - msb > static_cast<std::uint64_t>(timestampLimit)) {
            damage(start, "a frame time out of range", false);
            return Step::Progress;
        } else {
            pts = static_cast<std::int64_t>(value - msb);
        }
    } else {
        pts = state.lastPts + entry.ptsDelta;
    }
    if (flags & flagSizeMsb) {
        if (!r.v(value)) return cut();
        if (entry.sizeMul > 0 && value > (maxPacketBytes + elisionLimit) / entry.sizeMul) {
            damage(start, "a frame of more than " + std::to_string(maxPacketBytes) + " bytes", false);
            return Step::Progress;
        }
        size += entry.sizeMul * value;
    }
    if (flags & flagMatchTime && !r.s(ignored)) return cut();
    if (flags & flagHeaderIndex && !r.v(elision)) return cut();
    if (flags & flagReserved && !r.v(reserved)) return cut();
    if (reserved > maxReserved) {
        damage(start, "a frame header with " + std::to_string(reserved) + " reserved fields", false);
        return Step::Progress;
    }
    for (std::uint64_t i = 0; i < reserved; ++i)
        if (!r.v(value)) return cut();
    if (elision >= context.elisions.size()) {
        damage(start, "a frame with elision header " + std::to_string(elision), false);
        return Step::Progress;
    }
    if (size > elisionLimit) elision = 0;
    const std::vector<std::uint8_t>& elided = context.elisions[elision];
    if (size < elided.size() || pts < -timestampLimit || pts > timestampLimit) {
        damage(start, "a frame shorter than its elided bytes", false);
        return Step::Progress;
    }
    size -= elided.size();
    if (flags & flagChecksum) {
        std::uint32_t checksum = 0;
        if (!r.u32(checksum)) return cut();
        if (crc32(0, here(), 1 + r.position()) != 0) {
            damage(start, "frame header checksum mismatch", false);
            return Step::Progress;
        }
    } else if ((!(context.flags & versionFlagPipe) && size > 2 * context.maxDistance) ||
               static_cast<std::uint64_t>(pts > state.lastPts ? pts - state.lastPts : state.lastPts - pts) >
                   state.maxPtsDistance) {
        damage(start, "a large frame or time step without a checksum", false);
        return Step::Progress;
    }
    if (flags & flagSideData) {
        damage(start, "a frame with side data (NUT version 4), which is not read", false);
        return Step::Progress;
    }
    if (size > maxPacketBytes) {
        damage(start, "a frame of " + std::to_string(size) + " bytes", false);
        return Step::Progress;
    }
    state.lastPts = pts;
    at += 1 + r.position();
    lastPayload = position();

    const StreamInfo& info = *context.infos[stream];
    partial = Packet{};
    partial.stream = static_cast<std::uint32_t>(stream);
    partial.pts = pts;
    partial.timeBase = info.timeBase;
    partial.key = flags & flagKey;
    partialSize = static_cast<std::size_t>(elided.size() + size);
    const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffered()));
    partial.payload.reserve(std::min(partialSize, elided.size() + now + 4 * piece));
    partial.payload.assign(elided.begin(), elided.end());
    append(now);
    if (partial.payload.size() == partialSize) {
        emit(out);
    } else {
        mode = Mode::Payload;
        lastPayload.reset();
    }
    return Step::Progress;
}

void NutReader::State::emit(std::vector<ReaderOutput>& out) {
    ++stats.packets;
    partial.received = received;
    out.emplace_back(std::move(partial));
    partial = Packet{};
    partialSize = 0;
    mode = Mode::Packets;
}

NutReader::NutReader() : state_(std::make_unique<State>()) {}
NutReader::~NutReader() = default;
NutReader::NutReader(NutReader&&) noexcept = default;
NutReader& NutReader::operator=(NutReader&&) noexcept = default;

const ReaderStats& NutReader::stats() const {
    return state_->stats;
}

std::vector<ReaderOutput> NutReader::feed(std::span<const std::uint8_t> bytes, Clock::time_point received) {
    State& s = *state_;
    std::vector<ReaderOutput> out;
    s.stats.bytes += bytes.size();
    s.received = received;
    for (;;) {
        // Whatever the buffer holds first; then the caller's bytes straight into a payload, or
        // past what is skipped, or into the buffer a piece at a time.
        for (;;) {
            Step step = Step::NeedMore;
            switch (s.mode) {
                case Mode::Searching:
                    step = s.search();
                    break;
                case Mode::Packets:
                    step = s.packets(out);
                    break;
                case Mode::Payload: {
                    s.append(std::min(s.partialSize - s.partial.payload.size(), s.buffered()));
                    if (s.partial.payload.size() == s.partialSize) {
                        s.emit(out);
                        step = Step::Progress;
                    }
                    break;
                }
                case Mode::Skipping: {
                    const std::size_t now =
                        static_cast<std::size_t>(std::min<std::uint64_t>(s.skipLeft, s.buffered()));
                    s.skipLeft -= now;
                    s.at += now;
                    if (s.skipLeft == 0) {
                        s.mode = Mode::Packets;
                        step = Step::Progress;
                    }
                    break;
                }
            }
            if (step == Step::NeedMore) break;
        }
        s.compact();
        if (bytes.empty()) break;
        if (s.buffered() == 0 && (s.mode == Mode::Payload || s.mode == Mode::Skipping)) {
            // These bytes never enter the buffer, so what it still holds is no longer just
            // before the read position.
            s.base += s.buffer.size();
            s.buffer.clear();
            s.at = 0;
            s.lastPayload.reset();
        }
        if (s.buffered() == 0 && s.mode == Mode::Payload) {
            const std::size_t now = std::min(s.partialSize - s.partial.payload.size(), bytes.size());
            s.partial.payload.insert(s.partial.payload.end(), bytes.begin(),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(now));
            s.base += now;
            bytes = bytes.subspan(now);
            continue;
        }
        if (s.buffered() == 0 && s.mode == Mode::Skipping) {
            const std::size_t now =
                static_cast<std::size_t>(std::min<std::uint64_t>(s.skipLeft, bytes.size()));
            s.skipLeft -= now;
            s.base += now;
            bytes = bytes.subspan(now);
            continue;
        }
        const std::size_t now = std::min(bytes.size(), piece);
        s.buffer.insert(s.buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(now));
        bytes = bytes.subspan(now);
    }
    return out;
}

Status NutReader::finish() const {
    const State& s = *state_;
    const std::string damage = s.stats.resyncs > 0 ? " (" + std::to_string(s.stats.resyncs) +
                                                         " times damaged, last: " + s.stats.lastProblem + ")"
                                                   : "";
    if (!s.reported && !s.pending) {
        if (s.building) return Error{"the NUT stream ended before all its stream headers" + damage};
        return Error{"no NUT header in " + std::to_string(s.stats.bytes) + " bytes" + damage};
    }
    switch (s.mode) {
        case Mode::Payload:
            return Error{"the NUT stream ended inside a frame of stream " + std::to_string(s.partial.stream) +
                         " (" + std::to_string(s.partial.payload.size()) + " of " +
                         std::to_string(s.partialSize) + " bytes)"};
        case Mode::Skipping:
            return Error{"the NUT stream ended inside its index (" + std::to_string(s.skipLeft) +
                         " bytes missing)"};
        case Mode::Searching:
            return Error{"the NUT stream ended in " + std::to_string(s.stats.bytes - s.damagedAt) +
                         " bytes without a startcode" + damage};
        case Mode::Packets:
            if (s.buffered() > 0)
                return Error{"the NUT stream ended inside a packet (" + std::to_string(s.buffered()) +
                             " bytes left over)"};
            if (s.building) return Error{"the NUT stream ended before all its stream headers"};
            break;
    }
    return {};
}

}  // namespace kelvra::nut
