#pragma once

// A compressed source taken in once: a light FFmpeg (the ingest) only receives it and copies
// its first video and first sound stream, undecoded, as NUT into a pipe that only the program
// reads. It never waits for anyone, so it always keeps up with the source. What it sends is
// kept in the run's ring (stream_ring.h), and the decoder that makes the live picture is fed
// from the ring through its standard input, skipped ahead to the newest key picture whenever it
// falls behind. A recording or a replay reads the same ring and never skips.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "base/handoff.h"
#include "base/result.h"
#include "pipeline/source_modes.h"
#include "pipeline/stream_ring.h"
#include "platform/platform.h"

namespace kelvra {

// How far the data the decoder has not yet taken may reach behind the newest received before
// the decoder is moved to the newest key picture.
inline constexpr std::chrono::milliseconds liveLagLimit{500};
// Pictures the live decoder may hold between what it has read and the picture it shows. A
// recording starts at a key picture at or before the oldest picture that may still be on show.
inline constexpr std::uint32_t liveDecoderHeldPictures = 3;
// A decoder that takes nothing for this long has stopped: its input is closed, which ends it,
// and the run takes its source up again.
inline constexpr std::chrono::seconds decoderStallLimit{30};

// What the ingest does with a picture that comes without a presentation time, which NUT cannot
// carry: FFmpeg's RTSP reader hands over such a first picture when the stream has B-frames.
enum class MissingTimes {
    Refuse,  // the copy ends there; nothing is held back
    Fill,    // it is given its decode time, but every packet waits for the next one to come
};

// The ingest's arguments for `mode` and the source the user typed, after the program path.
Result<std::vector<std::string>> ingestArguments(const SourceMode& mode, std::string_view source,
                                                 MissingTimes missing = MissingTimes::Refuse);

// Whether the source's first picture may come without a presentation time (an RTSP camera):
// its run retries with MissingTimes::Fill when the copy ended there
// (IngestTake::refusedPictureWithoutTime).
bool mayLackPresentationTimes(const SourceMode& mode, std::string_view source);

// One take of the source: the ingest's output on its way into the ring, and the ring's packets
// on their way into the decoder. Both sides run on tasks of their own, started before the
// processes they serve (start()), and each ends by itself: the reader at the end of the
// ingest's output, the feeder once it has passed on what the take received (the decoder then
// sees the end of its input and ends) or when the decoder has gone.
class IngestTake {
public:
    // Starts both tasks; they wait for the pipes. Fails when no task can be had.
    static Result<std::shared_ptr<IngestTake>> start(std::shared_ptr<StreamRing> ring, std::uint64_t g);

    // Hands over the pipes once the processes run. A pipe not given when the take goes (a
    // process that did not start) ends its task, and with it the take.
    // The decoder is ended at once when the ingest ends before its stream began: it has
    // nothing to say about a source that never came.
    void giveDecoder(platform::PipeWriter input, std::shared_ptr<platform::ChildProcess> decoder);
    void giveIngestOutput(platform::PipeReader output);

    // Whether the ingest's stream began (its header came): the source was reached.
    bool streamBegan() const;

    // Waits until the ingest's output has been read to its end (the ingest has ended: what it
    // wrote last may still be on its way), or for `limit`. False when the limit passed first.
    bool waitRead(std::chrono::milliseconds limit) const;

    // Whether the copy ended at its first picture for want of a presentation time: the stream
    // began, its video declares a reorder delay (the only case where FFmpeg cannot put the
    // decode time in its place), and not one picture came. Known once the output has been read
    // to its end (waitRead).
    bool refusedPictureWithoutTime() const;

    // Why the copy could not be read (the ingest's output was not a stream the program can read,
    // or one it cannot hand on to the decoder); nullopt while it could. Settled once the
    // decoder's feed has ended.
    std::optional<std::string> unreadable() const;

    ~IngestTake();
    IngestTake(const IngestTake&) = delete;
    IngestTake& operator=(const IngestTake&) = delete;

    struct Shared;  // with the tasks

private:
    struct DecoderInput {
        platform::PipeWriter pipe;
        std::shared_ptr<platform::ChildProcess> decoder;
    };

    explicit IngestTake(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
    Handoff<platform::PipeReader> ingestOutput_;
    Handoff<DecoderInput> decoderInput_;
};

}  // namespace kelvra
