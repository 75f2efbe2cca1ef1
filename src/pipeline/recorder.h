#pragma once

// Recording into an MP4 file through FFmpeg: a copy of the source's own stream where the run
// keeps one (copy_recording.h), else the live picture encoded again; and saving the last 30
// seconds of the source.

#include <chrono>
#include <string>
#include <vector>

#include "app/state.h"
#include "base/local_time.h"
#include "base/result.h"

namespace kelvra {

// Starts a recording. Returns the recording's path relative to the base folder. Where the run
// keeps the source's stream (appState.ring) and MP4 can carry its codecs, the recording copies
// it from the newest key picture at or before now; otherwise, or when the copy cannot start,
// it records the live picture. The run's log says once which kind runs.
//
// `mu` is held across the recorder's start: two "rec_start" at the same moment must not both
// see no recording and both start a recorder.
Result<std::string> startRecord() EXCLUDES(mu);

// Ends the recording, if any: the recorder's input is closed and the recorder left to finish
// its file. `recFile` keeps naming it.
void stopRecordLocked() REQUIRES(mu);

// Saves the last 30 seconds the run keeps of the source (from the key picture at or before
// that point up to now) into a file of its own, beside any running recording. Returns its path
// relative to the base folder at once; a task writes it, and the end of the program waits for
// it as for a recording. An Error when nothing is kept.
Result<std::string> saveReplay() EXCLUDES(mu);
inline constexpr std::chrono::seconds replayLength{30};

// The recorder's arguments for the output file `fullPath`.
std::vector<std::string> recorderArguments(const std::string& fullPath);

// Removes the copies ("<recording>.part") that an end during a finishing copy left in the
// recordings folder under `root`, where their recording is still beside them: the recording
// itself plays, and such a copy can be as large as it is. Anything else is left alone.
void removeLeftoverCopies(const std::string& root);

enum class RecordingKind { Recording, Replay };

// "Kelvra-YYYYMMDD-HHMMSS.mp4" ("…-replay.mp4" for a replay), with "-N" before ".mp4" for the
// N-th name of that second.
std::string recordingName(const LocalTime& time, int number, RecordingKind kind = RecordingKind::Recording);

}  // namespace kelvra
