#include "pipeline/mp4_index.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "pipeline/mp4_box.h"

namespace kelvra::mp4 {

namespace {

// The payloads of the file's mdat boxes, in file order (so sorted and apart).
class DataMap {
public:
    void add(std::uint64_t begin, std::uint64_t end) { ranges_.emplace_back(begin, end); }
    bool holds(std::uint64_t begin, std::uint64_t end) const {
        if (begin == end) return true;
        auto after = std::upper_bound(ranges_.begin(), ranges_.end(), std::pair{begin, UINT64_MAX});
        if (after == ranges_.begin()) return false;
        --after;
        return end <= after->second;
    }

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

// The boxes of the top level that matter.
struct Layout {
    std::optional<Box> moov;
    std::vector<Box> moofs;
    DataMap data;
    std::optional<Box> cut;  // the box that runs past the end of the file, which ends the walk
};

struct TrackState {
    Track track;
    std::uint64_t mdhdDuration = 0;
    std::uint32_t defaultDuration = 0;  // trex
    std::uint32_t defaultSize = 0;      // trex
};

std::string trackName(const TrackState& state) {
    return "track " + std::to_string(state.track.id);
}

Result<Layout> walkTopLevel(FileReader& file) {
    Layout layout;
    for (std::uint64_t at = 0; at < file.size();) {
        Result<Box> box = readBox(file, at, file.size());
        if (!box) return box.error();
        if (box.value().fit == Fit::PastEnd) {
            layout.cut = box.value();
            break;
        }
        const Box& found = box.value();
        if (found.type == fourcc("moov")) {
            if (layout.moov) return Error{"more than one moov box (" + found.name() + ")"};
            layout.moov = found;
        } else if (found.type == fourcc("moof")) {
            layout.moofs.push_back(found);
        } else if (found.type == fourcc("mdat")) {
            layout.data.add(found.body(), found.end());
        }
        at = found.end();
    }
    return layout;
}

// ---------------------------------------------------------------------------------------------
// moov

// The sizes of a track's samples, from stsz or stz2.
class SampleSizes {
public:
    static Result<SampleSizes> open(FileReader& file, const Box& box) {
        Fields fields(file, box);
        if (Status enough = fields.require(12); !enough) return enough.error();
        SampleSizes sizes;
        sizes.count_ = fields.u32(8);
        std::uint64_t tableBytes = 0;
        if (box.type == fourcc("stsz")) {
            sizes.constant_ = fields.u32(4);
            if (sizes.constant_ == 0) {
                sizes.width_ = 4;
                tableBytes = sizes.count_ * 4;
            }
        } else {
            sizes.bits_ = fields.u8(7);
            if (sizes.bits_ != 4 && sizes.bits_ != 8 && sizes.bits_ != 16)
                return Error{box.name() + ": field size " + std::to_string(sizes.bits_) + " cannot be"};
            sizes.width_ = sizes.bits_ == 16 ? 2 : 1;
            tableBytes = sizes.bits_ == 4 ? (sizes.count_ + 1) / 2 : sizes.count_ * sizes.width_;
        }
        if (tableBytes > box.bodySize() - 12)
            return Error{box.name() + " lists " + std::to_string(sizes.count_) + " samples but holds " +
                         std::to_string(box.bodySize() - 12) + " bytes of sizes"};
        if (sizes.width_ != 0)
            sizes.table_.emplace(file, box.body() + 12, sizes.bits_ == 4 ? tableBytes : sizes.count_,
                                 sizes.width_);
        return sizes;
    }

    std::uint64_t count() const { return count_; }
    // Nonzero when every sample has this size.
    std::uint32_t constant() const { return constant_; }
    // The next sample's size; only with constant() == 0, at most count() times.
    std::uint32_t next() {
        if (bits_ == 4) {
            if (nibbles_ == 0) {
                pair_ = *table_->next();
                nibbles_ = 2;
            }
            return (pair_ >> (4 * --nibbles_)) & 0x0F;
        }
        const std::uint8_t* entry = table_->next();
        if (width_ == 4) return be32(entry);
        if (width_ == 2) return std::uint32_t{entry[0]} << 8 | entry[1];
        return entry[0];
    }

private:
    std::uint64_t count_ = 0;
    std::uint32_t constant_ = 0;
    unsigned bits_ = 0;  // stz2's field size
    std::size_t width_ = 0;
    std::optional<TableReader> table_;
    std::uint8_t pair_ = 0;
    int nibbles_ = 0;
};

// A table box's entries after its version, flags and entry count, checked to fit the box.
Result<TableReader> openTable(FileReader& file, const Box& box, std::size_t width) {
    Fields fields(file, box);
    if (Status enough = fields.require(8); !enough) return enough.error();
    const std::uint64_t count = fields.u32(4);
    if (count > (box.bodySize() - 8) / width)
        return Error{box.name() + " lists " + std::to_string(count) + " entries but has room for " +
                     std::to_string((box.bodySize() - 8) / width)};
    return TableReader(file, box.body() + 8, count, width);
}

// stts: how many samples it covers and their durations added up. Neither sum can overflow
// where it counts: `covered` adds 32-bit counts of at most 2^29 entries (a box below 4 GiB),
// and when it equals `samples` (below 2^32), the durations add up to less than 2^64.
Status readDurations(FileReader& file, const Box& stts, TrackState& state, std::uint64_t samples) {
    Result<TableReader> table = openTable(file, stts, 8);
    if (!table) return table.error();
    std::uint64_t covered = 0, duration = 0;
    while (table.value().remaining() > 0) {
        const std::uint8_t* entry = table.value().next();
        covered += be32(entry);
        duration += std::uint64_t{be32(entry)} * be32(entry + 4);
    }
    if (covered != samples)
        return Error{trackName(state) + ": stts covers " + std::to_string(covered) +
                     " samples, the sample sizes " + std::to_string(samples)};
    state.track.duration = duration;
    return {};
}

// Follows stsc and stco/co64 over every chunk and checks that each chunk's bytes lie inside an
// mdat box: a copy cut short by a full disk can have a moov that points past the end.
Status checkChunks(FileReader& file, const Box& stsc, const Box& offsets, SampleSizes& sizes,
                   const DataMap& data, const std::string& track) {
    Result<TableReader> chunks = openTable(file, offsets, offsets.type == fourcc("co64") ? 8 : 4);
    if (!chunks) return chunks.error();
    Result<TableReader> runs = openTable(file, stsc, 12);
    if (!runs) return runs.error();
    const bool wide = offsets.type == fourcc("co64");

    struct Run {
        std::uint64_t firstChunk = 0, samplesPerChunk = 0;
    };
    auto nextRun = [&]() -> std::optional<Run> {
        if (runs.value().remaining() == 0) return std::nullopt;
        const std::uint8_t* entry = runs.value().next();
        return Run{be32(entry), be32(entry + 4)};
    };
    std::optional<Run> current = nextRun();
    std::optional<Run> following = nextRun();
    if (chunks.value().remaining() > 0 && (!current || current->firstChunk != 1))
        return Error{track + ": stsc does not start at the first chunk"};

    std::uint64_t placed = 0;
    for (std::uint64_t chunk = 1; chunks.value().remaining() > 0; ++chunk) {
        const std::uint8_t* entry = chunks.value().next();
        const std::uint64_t offset = wide ? be64(entry) : be32(entry);
        if (following && following->firstChunk <= chunk) {
            if (following->firstChunk <= current->firstChunk)
                return Error{track + ": stsc runs out of order at chunk " + std::to_string(chunk)};
            current = following;
            following = nextRun();
        }
        const std::uint64_t count = current->samplesPerChunk;
        if (count > sizes.count() - placed)
            return Error{track + ": the chunks hold more samples than the " + std::to_string(sizes.count()) +
                         " of the sample sizes"};
        std::uint64_t bytes = 0;
        if (sizes.constant() != 0) {
            bytes = count * sizes.constant();  // count ≤ 2^32 - 1, so this fits
        } else {
            for (std::uint64_t i = 0; i < count; ++i) bytes += sizes.next();
        }
        placed += count;
        if (offset > UINT64_MAX - bytes || !data.holds(offset, offset + bytes))
            return Error{track + ": chunk " + std::to_string(chunk) + " (" + std::to_string(bytes) +
                         " bytes at offset " + std::to_string(offset) +
                         ") lies outside the file's mdat boxes"};
    }
    if (placed != sizes.count())
        return Error{track + ": the chunks hold " + std::to_string(placed) + " of the " +
                     std::to_string(sizes.count()) + " samples"};
    return {};
}

Status readSampleTable(FileReader& file, const Box& stbl, TrackState& state, const DataMap& data) {
    auto found = childrenOf<6>(
        file, stbl,
        {fourcc("stsz"), fourcc("stz2"), fourcc("stts"), fourcc("stsc"), fourcc("stco"), fourcc("co64")});
    if (!found) return found.error();
    const auto& [stsz, stz2, stts, stsc, stco, co64] = found.value();
    const std::optional<Box>& sizeBox = stsz ? stsz : stz2;
    const std::optional<Box>& offsetBox = stco ? stco : co64;
    if (!sizeBox) return Error{trackName(state) + ": no stsz or stz2"};
    Result<SampleSizes> sizes = SampleSizes::open(file, *sizeBox);
    if (!sizes) return sizes.error();
    state.track.samples = sizes.value().count();

    if (stts) {
        if (Status read = readDurations(file, *stts, state, state.track.samples); !read) return read;
    } else if (state.track.samples > 0) {
        state.track.duration = state.mdhdDuration;
    }
    if (state.track.samples == 0) return {};
    if (!stsc || !offsetBox) return Error{trackName(state) + ": samples without stsc, stco or co64"};
    return checkChunks(file, *stsc, *offsetBox, sizes.value(), data, trackName(state));
}

Result<TrackState> readTrack(FileReader& file, const Box& trak, const DataMap& data) {
    TrackState state;
    auto parts = childrenOf<2>(file, trak, {fourcc("tkhd"), fourcc("mdia")});
    if (!parts) return parts.error();
    const auto& [tkhd, mdia] = parts.value();
    if (!tkhd || !mdia) return Error{trak.name() + ": no tkhd or mdia"};
    Fields header(file, *tkhd);
    if (Status enough = header.require(4); !enough) return enough.error();
    const bool longTimes = header.u8(0) == 1;
    if (Status enough = header.require(longTimes ? 24 : 16); !enough) return enough.error();
    state.track.id = header.u32(longTimes ? 20 : 12);

    auto media = childrenOf<3>(file, *mdia, {fourcc("mdhd"), fourcc("hdlr"), fourcc("minf")});
    if (!media) return media.error();
    const auto& [mdhd, hdlr, minf] = media.value();
    if (!mdhd || !hdlr || !minf) return Error{trackName(state) + ": no mdhd, hdlr or minf"};
    Fields mediaHeader(file, *mdhd);
    if (Status enough = mediaHeader.require(4); !enough) return enough.error();
    const bool longMedia = mediaHeader.u8(0) == 1;
    if (Status enough = mediaHeader.require(longMedia ? 32 : 20); !enough) return enough.error();
    state.track.timescale = mediaHeader.u32(longMedia ? 20 : 12);
    state.mdhdDuration = longMedia ? mediaHeader.u64(24) : mediaHeader.u32(16);
    if (state.track.timescale == 0) return Error{trackName(state) + ": mdhd's timescale is 0"};

    Fields handler(file, *hdlr);
    if (Status enough = handler.require(12); !enough) return enough.error();
    const std::uint32_t type = handler.u32(8);
    for (int shift = 24; shift >= 0; shift -= 8)
        state.track.handler += static_cast<char>((type >> shift) & 0xFF);

    auto information = childrenOf<1>(file, *minf, {fourcc("stbl")});
    if (!information) return information.error();
    if (!information.value()[0]) return Error{trackName(state) + ": no stbl"};
    if (Status read = readSampleTable(file, *information.value()[0], state, data); !read) return read.error();
    return state;
}

struct Movie {
    std::vector<TrackState> tracks;
    std::vector<std::pair<std::uint32_t, std::size_t>> byId;  // (id, index into tracks), sorted
    bool extended = false;                                    // mvex: the file has fragments

    // The index of the track with `id`, or nullopt.
    std::optional<std::size_t> find(std::uint32_t id) const {
        auto found = std::lower_bound(byId.begin(), byId.end(), std::pair<std::uint32_t, std::size_t>{id, 0});
        if (found == byId.end() || found->first != id) return std::nullopt;
        return found->second;
    }
};

Result<Movie> readMovie(FileReader& file, const Box& moov, const DataMap& data) {
    Movie movie;
    std::vector<Box> extensions;
    Status walked = forEachChild(file, moov, [&](const Box& child) -> Status {
        if (child.type == fourcc("trak")) {
            Result<TrackState> track = readTrack(file, child, data);
            if (!track) return track.error();
            movie.byId.emplace_back(track.value().track.id, movie.tracks.size());
            movie.tracks.push_back(std::move(track.value()));
        } else if (child.type == fourcc("mvex")) {
            extensions.push_back(child);
        }
        return {};
    });
    if (!walked) return walked.error();
    std::sort(movie.byId.begin(), movie.byId.end());
    for (std::size_t i = 1; i < movie.byId.size(); ++i)
        if (movie.byId[i].first == movie.byId[i - 1].first)
            return Error{"two tracks with the id " + std::to_string(movie.byId[i].first)};
    // trex after every trak: mvex may come before the tracks it describes.
    movie.extended = !extensions.empty();
    for (const Box& mvex : extensions) {
        walked = forEachChild(file, mvex, [&](const Box& child) -> Status {
            if (child.type != fourcc("trex")) return {};
            Fields fields(file, child);
            if (Status enough = fields.require(24); !enough) return enough;
            if (std::optional<std::size_t> track = movie.find(fields.u32(4))) {
                movie.tracks[*track].defaultDuration = fields.u32(12);
                movie.tracks[*track].defaultSize = fields.u32(16);
            }
            return {};
        });
        if (!walked) return walked.error();
    }
    return movie;
}

// ---------------------------------------------------------------------------------------------
// moof

struct FragmentPart {
    std::size_t track = 0;  // index into the tracks
    std::uint64_t samples = 0, duration = 0;
};

struct Fragment {
    std::vector<FragmentPart> parts;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data;  // each trun's sample bytes
};

// tfhd's flags
constexpr std::uint32_t baseDataOffsetPresent = 0x000001;
constexpr std::uint32_t sampleDescriptionIndexPresent = 0x000002;
constexpr std::uint32_t defaultDurationPresent = 0x000008;
constexpr std::uint32_t defaultSizePresent = 0x000010;
constexpr std::uint32_t defaultFlagsPresent = 0x000020;
constexpr std::uint32_t defaultBaseIsMoof = 0x020000;
// trun's flags
constexpr std::uint32_t dataOffsetPresent = 0x000001;
constexpr std::uint32_t firstSampleFlagsPresent = 0x000004;
constexpr std::uint32_t durationPerSample = 0x000100;
constexpr std::uint32_t sizePerSample = 0x000200;
constexpr std::uint32_t flagsPerSample = 0x000400;
constexpr std::uint32_t compositionOffsetPerSample = 0x000800;

struct TrackFragmentHeader {
    std::size_t track = 0;
    std::uint64_t base = 0;
    std::uint32_t defaultDuration = 0, defaultSize = 0;
};

Result<TrackFragmentHeader> readTrackFragmentHeader(FileReader& file, const Box& tfhd, const Movie& movie,
                                                    std::uint64_t base) {
    Fields fields(file, tfhd);
    if (Status enough = fields.require(8); !enough) return enough.error();
    const std::uint32_t flags = fields.u32(0) & 0xFFFFFF;
    const std::uint32_t id = fields.u32(4);
    TrackFragmentHeader header;
    const std::optional<std::size_t> track = movie.find(id);
    if (!track) return Error{tfhd.name() + ": track " + std::to_string(id) + " is not in moov"};
    header.track = *track;
    header.defaultDuration = movie.tracks[*track].defaultDuration;
    header.defaultSize = movie.tracks[*track].defaultSize;
    header.base = base;
    std::size_t at = 8;
    std::size_t needed = at + (flags & baseDataOffsetPresent ? 8 : 0) +
                         (flags & sampleDescriptionIndexPresent ? 4 : 0) +
                         (flags & defaultDurationPresent ? 4 : 0) + (flags & defaultSizePresent ? 4 : 0) +
                         (flags & defaultFlagsPresent ? 4 : 0);
    if (Status enough = fields.require(needed); !enough) return enough.error();
    if (flags & baseDataOffsetPresent) {
        header.base = fields.u64(at);
        at += 8;
    }
    if (flags & sampleDescriptionIndexPresent) at += 4;
    if (flags & defaultDurationPresent) {
        header.defaultDuration = fields.u32(at);
        at += 4;
    }
    if (flags & defaultSizePresent) header.defaultSize = fields.u32(at);
    return header;
}

// One trun: its samples and durations into `part`, its data range into `fragment`. `position`
// is where the data of a trun without a data offset begins; it is moved past this trun's data.
Status readTrackRun(FileReader& file, const Box& trun, const TrackFragmentHeader& header, FragmentPart& part,
                    Fragment& fragment, std::uint64_t& position) {
    Fields fields(file, trun);
    if (Status enough = fields.require(8); !enough) return enough;
    const std::uint32_t flags = fields.u32(0) & 0xFFFFFF;
    const std::uint64_t count = fields.u32(4);
    std::size_t at = 8;
    if (flags & dataOffsetPresent) {
        if (Status enough = fields.require(at + 4); !enough) return enough;
        const auto offset = static_cast<std::int32_t>(fields.u32(at));
        at += 4;
        const std::uint64_t magnitude = offset < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(offset)
                                                   : static_cast<std::uint64_t>(offset);
        if (offset < 0 ? magnitude > header.base : magnitude > UINT64_MAX - header.base)
            return Error{trun.name() + ": data offset " + std::to_string(offset) + " cannot be"};
        position = offset < 0 ? header.base - magnitude : header.base + magnitude;
    }
    if (flags & firstSampleFlagsPresent) at += 4;
    const std::size_t width =
        4 * ((flags & durationPerSample ? 1 : 0) + (flags & sizePerSample ? 1 : 0) +
             (flags & flagsPerSample ? 1 : 0) + (flags & compositionOffsetPerSample ? 1 : 0));
    if (Status enough = fields.require(at); !enough) return enough;
    const std::uint64_t room = trun.bodySize() - at;
    if (width != 0 && count > room / width)
        return Error{trun.name() + " lists " + std::to_string(count) + " samples but has room for " +
                     std::to_string(room / width)};

    std::uint64_t duration = 0, bytes = 0;
    if (!(flags & durationPerSample)) duration = count * header.defaultDuration;  // both below 2^32
    if (!(flags & sizePerSample)) {
        if (count > 0 && header.defaultSize == 0)
            return Error{trun.name() + ": samples without a size (no size per sample, no default size)"};
        bytes = count * header.defaultSize;
    }
    if (flags & (durationPerSample | sizePerSample)) {
        const std::size_t sizeAt = flags & durationPerSample ? 4 : 0;
        TableReader samples(file, trun.body() + at, count, width);
        while (samples.remaining() > 0) {
            const std::uint8_t* entry = samples.next();
            // Each below 2^32, at most 2^32 of them: neither total can overflow.
            if (flags & durationPerSample) duration += be32(entry);
            if (flags & sizePerSample) bytes += be32(entry + sizeAt);
        }
    }
    if (position > UINT64_MAX - bytes) return Error{trun.name() + ": its data would end beyond any file"};
    fragment.data.emplace_back(position, position + bytes);
    position += bytes;
    part.samples += count;
    if (!addTo(part.duration, duration)) return Error{trun.name() + ": durations beyond counting"};
    return {};
}

Result<Fragment> readFragment(FileReader& file, const Box& moof, const Movie& movie) {
    Fragment fragment;
    file.prefetch(moof.offset, moof.size);
    // Where a traf without its own base finds its data: at the moof for the first, else where
    // the data of the traf before it ended.
    std::uint64_t previousEnd = moof.offset;
    bool first = true;
    Status walked = forEachChild(file, moof, [&](const Box& traf) -> Status {
        if (traf.type != fourcc("traf")) return {};
        std::optional<TrackFragmentHeader> header;
        FragmentPart part;
        std::uint64_t position = 0;
        Status read = forEachChild(file, traf, [&](const Box& child) -> Status {
            if (child.type == fourcc("tfhd")) {
                Fields fields(file, child);
                const bool fromMoof =
                    first || (fields.size() >= 4 && (fields.u32(0) & defaultBaseIsMoof) != 0);
                Result<TrackFragmentHeader> found =
                    readTrackFragmentHeader(file, child, movie, fromMoof ? moof.offset : previousEnd);
                if (!found) return found.error();
                header = found.value();
                part.track = header->track;
                position = header->base;
                return {};
            }
            if (child.type != fourcc("trun")) return {};
            if (!header) return Error{child.name() + " comes before its tfhd"};
            return readTrackRun(file, child, *header, part, fragment, position);
        });
        if (!read) return read;
        if (header) fragment.parts.push_back(part);
        previousEnd = position;
        first = false;
        return {};
    });
    if (!walked) return walked.error();
    return fragment;
}

Status addFragments(FileReader& file, const Layout& layout, Movie& movie, Index& index) {
    for (std::size_t i = 0; i < layout.moofs.size(); ++i) {
        const Box& moof = layout.moofs[i];
        Result<Fragment> fragment = readFragment(file, moof, movie);
        if (!fragment) return fragment.error();
        const bool whole =
            std::all_of(fragment.value().data.begin(), fragment.value().data.end(),
                        [&](const auto& range) { return layout.data.holds(range.first, range.second); });
        if (!whole) {
            // The recorder was writing this fragment when it stopped; what came before plays.
            if (i + 1 == layout.moofs.size()) {
                index.truncated = true;
                return {};
            }
            return Error{moof.name() + ": sample data lies outside the file's mdat boxes"};
        }
        for (const FragmentPart& part : fragment.value().parts) {
            Track& track = movie.tracks[part.track].track;
            if (!addTo(track.samples, part.samples) || !addTo(track.duration, part.duration))
                return Error{moof.name() + ": durations beyond counting"};
        }
    }
    return {};
}

}  // namespace

const Track* Index::video() const {
    for (const Track& track : tracks)
        if (track.handler == "vide") return &track;
    return nullptr;
}

Result<Index> readIndex(const ReadAt& read, std::uint64_t fileSize) {
    if (fileSize == 0) return Error{"the file is empty"};
    FileReader file(read, fileSize);
    // A failed read gives zeros, and whatever they led to is not the fault to report.
    auto failed = [&](Error error) -> Error { return file.failure() ? *file.failure() : std::move(error); };

    Result<Layout> layout = walkTopLevel(file);
    if (!layout) return failed(layout.error());
    if (file.failure()) return *file.failure();
    const Layout& boxes = layout.value();
    if (!boxes.moov) {
        if (boxes.cut) return Error{"no moov box: " + boxes.cut->name() + " runs past the end of the file"};
        return Error{"no moov box: the file has no index"};
    }
    file.prefetch(boxes.moov->offset, boxes.moov->size);
    Index index;
    if (boxes.cut) {
        // A box cut short by the end of the file ends a fragmented recording, and breaks any
        // other file: said first, before the faults of a moov that points into the lost part.
        auto extensions = childrenOf<1>(file, *boxes.moov, {fourcc("mvex")});
        if (!extensions) return failed(extensions.error());
        if (!extensions.value()[0] && boxes.moofs.empty())
            return failed(Error{boxes.cut->name() + " runs past the end of the file (" +
                                std::to_string(fileSize) + " bytes)"});
        index.truncated = true;
    }
    Result<Movie> movie = readMovie(file, *boxes.moov, boxes.data);
    if (!movie) return failed(movie.error());
    index.fragmented = movie.value().extended || !boxes.moofs.empty();
    if (Status added = addFragments(file, boxes, movie.value(), index); !added) return failed(added.error());
    if (file.failure()) return *file.failure();
    for (TrackState& state : movie.value().tracks) {
        state.track.seconds = static_cast<double>(state.track.duration) / state.track.timescale;
        index.tracks.push_back(std::move(state.track));
    }
    return index;
}

Status sameContent(const Index& recording, const Index& copy) {
    if (copy.fragmented) return Error{"the copy is still fragmented"};
    if (!recording.video()) return Error{"the recording has no video track"};
    if (copy.tracks.size() != recording.tracks.size())
        return Error{"the copy has " + std::to_string(copy.tracks.size()) + " tracks, the recording " +
                     std::to_string(recording.tracks.size())};
    for (std::size_t i = 0; i < copy.tracks.size(); ++i) {
        const Track& want = recording.tracks[i];
        const Track& have = copy.tracks[i];
        const std::string name = "track " + std::to_string(i + 1) + " (" + want.handler + ")";
        if (have.handler != want.handler) return Error{name + " is '" + have.handler + "' in the copy"};
        if (have.samples != want.samples)
            return Error{name + ": " + std::to_string(have.samples) + " samples in the copy, " +
                         std::to_string(want.samples) + " in the recording"};
        // The last sample's duration is a guess in both files (FFmpeg's fragments can give the
        // last sound sample half a frame, its copy a whole one): one sample either way.
        const double oneSample = want.samples > 0 ? want.seconds / static_cast<double>(want.samples) : 0;
        if (std::abs(have.seconds - want.seconds) > std::max(oneSample, 0.001))
            return Error{name + ": " + std::to_string(have.seconds) + " s in the copy, " +
                         std::to_string(want.seconds) + " s in the recording"};
    }
    return {};
}

}  // namespace kelvra::mp4
