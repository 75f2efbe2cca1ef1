#pragma once

// The recordings of the process that are still being written or finished: the end of the
// program waits for them, so that nothing a recording was given is lost, and names the ones it
// could not wait for.

#include <chrono>
#include <string>
#include <vector>

namespace kelvra::unfinished {

// The writer task of the recording in `file` has begun.
void begin(const std::string& file);
// It has written everything, its recorder has ended and the file has been finished (or left in
// its fragmented form for good).
void end(const std::string& file);
// Blocks until every recording has ended, or until `deadline`. Returns the files of those that
// had not ended by then; empty when all had.
std::vector<std::string> awaitAll(std::chrono::steady_clock::time_point deadline);

}  // namespace kelvra::unfinished
