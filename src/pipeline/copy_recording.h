#pragma once

// A recording made of the copied stream's own packets, unchanged: no decoding, no encoding.
// A feeder task reads the ring from a key picture on and writes the packets as NUT into an
// FFmpeg that copies them into a fragmented MP4; once that FFmpeg has ended well, the file is
// made ordinary (finishing_copy.h). The recording counts as unfinished
// (unfinished_recordings.h) until then.
//
// The feeder never skips: a recorder that falls so far behind that the ring lets go of what it
// had still to read goes on from the oldest key picture kept (the file shows the lost time as a
// jump, and the log says so once). A recorder that takes nothing at all for givenUpAfter ends
// the recording. Nobody waits for the feeder: not the ring's writer (the ring only hands out
// what it holds), not `mu` (close() returns at once).
//
// Segments: a new segment whose streams have the same shape (shapeMatches) goes on in the same
// file, its packets rewritten onto the first segment's streams and its clock joined on by the
// wall time of the drop (copy_timeline.h). Another shape ends the file: the caller is told,
// with the place the next file can start from.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_safety.h"
#include "pipeline/nut_reader.h"
#include "pipeline/stream_ring.h"
#include "platform/platform.h"

namespace kelvra {

// The first video stream and the first sound stream of a header, which a copy records; -1 for
// none.
struct CopiedStreams {
    int video = -1;
    int sound = -1;
};
CopiedStreams copiedStreams(const nut::Header& header);

// Whether MP4 can carry the header's picture and sound as they are (H.264 or H.265 pictures;
// AAC, MP3 or Opus sound, or none): an Error saying what it cannot, in the program's language.
Status copyable(const nut::Header& header);

// Whether the packets of a segment with `next` can go on in the file begun with `first`: the
// same picture codec, size and codec header, and sound that is the same or none.
bool shapeMatches(const nut::Header& first, const nut::Header& next);

// The recorder's arguments for a copy of `header`'s copied streams into `fullPath`.
std::vector<std::string> copyRecorderArguments(const nut::Header& header, const std::string& fullPath);

class CopyRecording {
public:
    static constexpr std::chrono::seconds givenUpAfter{20};

    enum class EndKind {
        Closed,          // close(), or the time given by Options::until, was reached
        NewShape,        // the source changed shape; `next` is where the next file starts
        RecorderFailed,  // the recorder took nothing for givenUpAfter, or went; `why` says which
        SourceClosed,    // the ring was closed (its run ended)
    };
    struct End {
        std::uint64_t recording = 0;  // id() of the recording that ended
        EndKind kind = EndKind::Closed;
        std::optional<Cursor> next;
        // NewShape: the time the recording had been closed at, if it had (the next file then
        // ends there too: what was received up to the close belongs to the recording).
        std::optional<nut::Clock::time_point> until;
        std::string why;
    };

    struct Options {
        std::string ffmpeg;
        std::string fullPath;  // the file, claimed by the caller; the recorder writes into it
        // Ends the recording with the packets received up to this time (a replay); otherwise
        // close() does.
        std::optional<nut::Clock::time_point> until;
        // One line each for the run's log.
        std::function<void(std::string_view)> log;
        // The recorder's own messages (a full disk, a folder it may not write).
        platform::ChunkWriter recorderErrors;
        // Called once on the feeder task when the recording ends, after the recorder's input has
        // been closed and before its file is finished; it may take `mu`.
        std::function<void(const End&)> ended;
        // Runs on the feeder task once the recorder has ended well: makes the file ordinary.
        std::function<void(const std::string& fullPath)> finish;
        std::chrono::milliseconds givenUpAfter = CopyRecording::givenUpAfter;
    };

    // Starts the feeder task and the recorder, which records `ring` from `from` (a key
    // picture). Refuses, with nothing started, when MP4 cannot carry the streams of `from`'s
    // segment (copyable), when `from` is no longer in the ring, or when the task or the
    // recorder cannot be started.
    static Result<std::shared_ptr<CopyRecording>> start(std::shared_ptr<StreamRing> ring, Cursor from,
                                                        Options options);
    ~CopyRecording();
    CopyRecording(const CopyRecording&) = delete;
    CopyRecording& operator=(const CopyRecording&) = delete;

    // Ends the recording: what was received up to now is still written. Returns at once.
    void close();
    std::uint64_t id() const { return id_; }

    // What the recording and its feeder task share (copy_recording.cpp).
    struct Shared;

private:
    CopyRecording(std::shared_ptr<Shared> shared, std::uint64_t id);

    std::shared_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
};

}  // namespace kelvra
