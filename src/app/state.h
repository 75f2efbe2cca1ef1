#pragma once

// The process-wide state, its one lock and the diagnostic log.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/texts.h"
#include "base/frame.h"
#include "base/thread_safety.h"
#include "platform/platform.h"

namespace kelvra {

// The one stated exception to the layering: the state owns the input of the running
// recording, which the recorder (pipeline/recorder_input.h) defines.
class RecorderInput;
// And the ring of the copied stream (pipeline/stream_ring.h), with the recording copied from it
// (pipeline/copy_recording.h).
class StreamRing;
class CopyRecording;

inline constexpr std::size_t logLimit = 9000;

// The single lock of the program. Not re-entrant; functions named ...Locked expect it held.
extern Mutex mu;

// Lock order: `mu` is taken first. Other locks that may be taken while `mu` is held (never the
// other way round): the live picture's (pipeline/live_picture.h), a recording's input
// (pipeline/recorder_input.h), the ring's and a copied recording's (pipeline/stream_ring.h,
// pipeline/copy_recording.h), and the locks inside the platform layer. No lock is ever held while
// `mu` is taken.
struct AppState {
    // --- Guarded by `mu`. ---
    std::string status GUARDED_BY(mu){texts::status::ready};
    std::string mode GUARDED_BY(mu);
    std::string logs GUARDED_BY(mu);  // at most logLimit bytes
    // `logs` ends inside a line of the program's own (they begin with "\n" and end without
    // one), so a tool's text starts on the next line. Both are emptied by clearLogLocked.
    bool logInProgramLine GUARDED_BY(mu) = false;
    std::shared_ptr<platform::ChildProcess> decoder GUARDED_BY(mu);
    std::shared_ptr<platform::ChildProcess> bridge GUARDED_BY(mu);
    // For a source taken in by stream copy: the FFmpeg that receives it (`decoder` is then fed
    // from `ring`).
    std::shared_ptr<platform::ChildProcess> ingest GUARDED_BY(mu);
    std::shared_ptr<platform::ChildProcess> recorder GUARDED_BY(mu);
    std::shared_ptr<RecorderInput> recIn GUARDED_BY(mu);
    // The last seconds of the source as it came (modes rtmp, g3 and network): set by the run,
    // kept across the source's drops, reset when the run ends.
    std::shared_ptr<StreamRing> ring GUARDED_BY(mu);
    std::shared_ptr<CopyRecording> recCopy GUARDED_BY(mu);  // the recording, when it copies the ring
    // Exactly while recorder and recIn are set (a recording of the live picture) or recCopy is.
    bool recording GUARDED_BY(mu) = false;
    std::string recFile GUARDED_BY(mu);
    std::uint64_t generation GUARDED_BY(mu) = 0;  // changed by stopLocked only
    std::uint64_t logRun GUARDED_BY(mu) = 0;      // the run whose log `logs` is: set where a start clears it
    bool rearming GUARDED_BY(mu) = false;         // the run waits to take up its dropped source again
    bool shutting GUARDED_BY(mu) = false;
    bool updateAvailable GUARDED_BY(mu) = false;
    std::string latestVersion GUARDED_BY(mu);
    std::string updateUrl GUARDED_BY(mu);
    std::string updateNotes GUARDED_BY(mu);

    // --- Written once at start-up before any other thread exists; read without `mu`. ---
    std::string root;
};

extern AppState appState;

// A decoder run exists: its decoder runs, or the run waits to take up a dropped source again.
inline bool runActiveLocked() REQUIRES(mu) {
    return appState.decoder != nullptr || appState.rearming;
}

// Notified with `mu` held whenever `generation` moves on (a stop), or a decoder process of the
// current run has ended, for the task that follows the run: it waits on it with `mu` held.
extern std::condition_variable runChanged;

// Appends `text` to the log of run `g` if that run is still current.
void appendLog(std::uint64_t g, std::string_view text) EXCLUDES(mu);

// Appends `text` to the log of run `g` while `logs` is still that run's log: also after the
// run has ended (a stop leaves its log on show), never once a later run has begun its own. For
// what a run's tools finish after it (a recording's finishing copy).
void appendRunLog(std::uint64_t g, std::string_view text) EXCLUDES(mu);

// Appends `text` to the log of the current run; for a caller that holds `mu` and has checked
// that its run is current.
void appendLogLocked(std::string_view text) REQUIRES(mu);

// Empties the log, as a new run does.
void clearLogLocked() REQUIRES(mu);

// Appends a tool's own text to the log of run `g` if that run is still current: on a line of
// its own after a line of the program's.
void appendToolLog(std::uint64_t g, std::string_view text) EXCLUDES(mu);

// Appends to a log bounded to `limit` bytes, keeping its tail. Pure; used by appendLog.
void appendBounded(std::string& log, std::string_view text, std::size_t limit);

}  // namespace kelvra
