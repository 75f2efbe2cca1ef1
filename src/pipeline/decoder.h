#pragma once

// A decoder run: FFmpeg turning the chosen source into JPEG pictures (and, for the goggles, the
// bridge program beside it).

#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "base/result.h"
#include "pipeline/decoder_run.h"
#include "pipeline/source_modes.h"

namespace kelvra {

// Starts a decoder run for mode `m` (ending any previous run first).
//
// `mu` is held across the decoder's start: two "start" at the same moment must not both stop
// the old run and both launch a decoder (two FFmpeg on one port, one of them orphaned).
Status start(std::string_view m, std::string_view source, Reconnect reconnect) EXCLUDES(mu);

// Ends the current run, and any recording with it; moves `generation` on.
void stopLocked() REQUIRES(mu);

// Where the decoder takes its source from: the run's ring, for a mode whose source is taken in by
// stream copy (ingest.h), or the source itself (every other mode, and a copied mode whose copy
// cannot be read).
enum class DecoderFeed { Copy, Source };

// The decoder's arguments for `mode` and the source the user typed, after the program path; the
// mode's refusal when it cannot take that source.
Result<std::vector<std::string>> decoderArguments(const SourceMode& mode, std::string_view source,
                                                  DecoderFeed feed = DecoderFeed::Copy);

}  // namespace kelvra
