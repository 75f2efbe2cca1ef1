#pragma once

// What an MP4 file holds, read from its index alone (moov, and the moof boxes of a fragmented
// file), never by decoding. The finishing copy of a recording is checked with it before it may
// take the recording's place: FFmpeg 5.1 exits 0 even when it could not write the copy's index
// on a nearly full disk.
//
// Pure code: the file is read through a callback, so that file access stays with the caller.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace kelvra::mp4 {

// Reads exactly `into.size()` bytes at `offset` into `into`; false when it cannot. Called only
// for ranges inside the file size given to readIndex, with at most 64 KiB at a time.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)>;

struct Track {
    std::uint32_t id = 0;         // tkhd's track_ID
    std::string handler;          // hdlr's handler type: "vide", "soun", …
    std::uint64_t samples = 0;    // pictures of a video track
    std::uint32_t timescale = 0;  // mdhd's units per second
    std::uint64_t duration = 0;   // the samples' durations added up, in timescale units
    double seconds = 0;           // duration / timescale
};

struct Index {
    // moov declares fragments (mvex) or moof boxes carry samples.
    bool fragmented = false;
    // A fragmented file that ends inside a box or before the data of its last moof (a recorder
    // that was ended by force, a full disk): only the whole fragments before that are counted.
    bool truncated = false;
    std::vector<Track> tracks;  // in moov's order

    // The first video track, or null.
    const Track* video() const;
};

// The index of the MP4 file of `fileSize` bytes that `read` reads.
//
// An ordinary file: each track's samples from stsz/stz2, durations from stts (mdhd's duration
// when stts is missing); edit lists do not count. Every chunk (stsc, stco/co64, sizes) must lie
// inside an mdat box of the file.
// A fragmented file: moov's samples (usually none) plus, for each moof/traf, trun's sample
// counts and durations, with tfhd's and then trex's defaults; each trun's data must lie inside
// an mdat box.
//
// An error, with a text for the log, when the file is not a complete MP4: no moov, a box that
// runs past its parent or (in an ordinary file) past the end of the file, a size that cannot
// be, tables that do not agree, samples outside the file's mdat boxes, a failed read.
//
// Cost: a few reads per box of the top level, moov and moof; tables are read once, in pieces
// of at most 64 KiB. mdat is skipped by its size, so a 9 GB recording costs what its boxes do.
// Memory: at most a few 64 KiB buffers, plus a few dozen bytes per track and per top-level
// moof and mdat box.
Result<Index> readIndex(const ReadAt& read, std::uint64_t fileSize);

// Whether `copy` (the finishing copy) holds what `recording` (the fragmented recording) does:
// an ordinary, not fragmented file with a video track, the same tracks in the same order, each
// with as many samples and a duration within one sample's (the last sample's duration is a
// guess in both files). The error names the first difference.
Status sameContent(const Index& recording, const Index& copy);

}  // namespace kelvra::mp4
