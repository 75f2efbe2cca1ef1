#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kelvra {

// The recorder's input: JPEG pictures, each with the time it arrived, as a Matroska stream
// (one MJPEG video track, a millisecond clock). A plain run of JPEGs carries no times, so a
// recorder reading one could only count pictures at a fixed rate, or stamp them when it reads
// them, which is late and bunched whenever it falls behind. With the times in the stream the
// file lasts exactly as long as the pictures took to arrive, however late the recorder reads.
//
// The stream is the start, then for each picture its head followed by the JPEG's bytes
// unchanged. FFmpeg's Matroska demuxer reads it from a pipe: the segment's size is unknown,
// every cluster's is known.

// The EBML header, the segment's start, its info and the one video track.
std::string matroskaStart();

// The bytes in front of a picture of `size` bytes that arrived `time` after the recording's
// first: a cluster of its own at that time, holding one key block.
std::string matroskaPictureHead(std::size_t size, std::chrono::milliseconds time);

}  // namespace kelvra
