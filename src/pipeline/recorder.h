#pragma once

// Recording the live picture into an MP4 file through FFmpeg.

#include <string>
#include <vector>

#include "app/state.h"
#include "base/local_time.h"
#include "base/result.h"

namespace kelvra {

// Starts a recording of the live picture. Returns the recording's path relative to the base
// folder.
//
// `mu` is held across the recorder's start: two "rec_start" at the same moment must not both
// see no recording and both start a recorder.
Result<std::string> startRecord() EXCLUDES(mu);

// Ends the recording, if any: the recorder's input is closed and the recorder left to finish
// its file. `recFile` keeps naming it.
void stopRecordLocked() REQUIRES(mu);

// The recorder's arguments for the output file `fullPath`.
std::vector<std::string> recorderArguments(const std::string& fullPath);

// Removes the copies ("<recording>.part") that an end during a finishing copy left in the
// recordings folder under `root`, where their recording is still beside them: the recording
// itself plays, and such a copy can be as large as it is. Anything else is left alone.
void removeLeftoverCopies(const std::string& root);

// "Kelvra-YYYYMMDD-HHMMSS.mp4", or with "-N" before ".mp4" for the N-th name of that second.
std::string recordingName(const LocalTime& time, int number);

}  // namespace kelvra
