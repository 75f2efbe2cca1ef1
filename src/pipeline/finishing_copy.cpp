#include "pipeline/finishing_copy.h"

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "app/state.h"
#include "app/texts.h"
#include "app/tools.h"
#include "base/paths.h"
#include "base/thread_safety.h"
#include "pipeline/mp4_index.h"
#include "platform/platform.h"

namespace kelvra {

namespace {

// The end of what the copy writes to its error stream: FFmpeg's last line names what went
// wrong ("Error writing trailer of …: No space left on device"), which the log line repeats.
class ErrorTail {
public:
    static constexpr std::size_t kept = 4096;
    static constexpr std::size_t lineLimit = 300;

    // Called on the process's reader task.
    platform::ChunkWriter writer() const {
        return [shared = shared_](std::string_view chunk) {
            MutexLock lock(shared->lock);
            shared->text.append(chunk);
            if (shared->text.size() > kept) shared->text.erase(0, shared->text.size() - kept);
        };
    }

    // The last line that holds anything, at most lineLimit bytes of its end; empty when none.
    std::string lastLine() const {
        MutexLock lock(shared_->lock);
        std::string_view text = shared_->text;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.remove_suffix(1);
        const std::size_t start = text.find_last_of("\r\n");
        if (start != std::string_view::npos) text.remove_prefix(start + 1);
        if (text.size() > lineLimit) {
            text.remove_prefix(text.size() - lineLimit);
            // Not inside a character: UTF-8's continuation bytes are 10xxxxxx.
            while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80)
                text.remove_prefix(1);
        }
        return std::string(text);
    }

private:
    struct Shared {
        Mutex lock;
        std::string text GUARDED_BY(lock);
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

Error because(std::string_view reason, const Error& detail) {
    return Error{std::string(reason) + ": " + detail.text, detail.kind};
}

// Runs the copy. The error is the reason for the log.
Status copy(const std::string& ffmpeg, const std::string& fullPath, const std::string& partPath) {
    ErrorTail tail;
    platform::ProcessSpec spec;
    spec.program = ffmpeg;
    spec.arguments = finishingArguments(fullPath, partPath);
    spec.error = platform::ErrorStream::Writer;
    spec.errorWriter = tail.writer();
    // Ended with the program: the recording it copies stays whole either way, and a copy cut
    // short is only a leftover ".part" beside it.
    spec.lifetime = platform::Lifetime::TiedToProgram;
    hide(spec);
    auto started = platform::startProcess(std::move(spec));
    if (!started) return because(texts::finishingCopy::notStarted, started.error());
    Status ended = started.value().process->wait();
    if (ended) return {};
    std::string reason = std::string(texts::finishingCopy::copyFailed) + " (" + ended.error().text + ")";
    if (std::string line = tail.lastLine(); !line.empty()) reason += ": " + line;
    return Error{std::move(reason), ended.error().kind};
}

// The index of the MP4 file at `path`; a failed read is reported as the system tells it.
Result<mp4::Index> indexOf(const std::string& path) {
    Result<platform::ReadOnlyFile> file = platform::ReadOnlyFile::open(path);
    if (!file) return file.error();
    Result<std::uint64_t> size = file.value().size();
    if (!size) return size.error();
    std::optional<Error> failedRead;
    Result<mp4::Index> index = mp4::readIndex(
        [&](std::uint64_t offset, std::span<std::uint8_t> into) {
            Status read = file.value().readAt(offset, into);
            if (!read && !failedRead) failedRead = read.error();
            return read.ok();
        },
        size.value());
    if (!index && failedRead) return *failedRead;
    return index;
}

// FFmpeg 5.1 exits 0 when it cannot write the copy's index (moov) on a nearly full disk unless
// it runs with -xerror; and no exit status tells that every picture is there. The two indexes
// do, without decoding a picture.
Status check(const std::string& fullPath, const std::string& partPath) {
    Result<mp4::Index> recording = indexOf(fullPath);
    if (!recording) return because(texts::finishingCopy::recordingUnreadable, recording.error());
    Result<mp4::Index> copied = indexOf(partPath);
    if (!copied) return because(texts::finishingCopy::copyIncomplete, copied.error());
    if (Status same = mp4::sameContent(recording.value(), copied.value()); !same)
        return because(texts::finishingCopy::copyIncomplete, same.error());
    return {};
}

// The copy made, checked, put on the disk and put in the recording's place.
Status copyAndReplace(const std::string& ffmpeg, const std::string& fullPath, const std::string& partPath) {
    if (Status copied = copy(ffmpeg, fullPath, partPath); !copied) return copied;
    if (Status checked = check(fullPath, partPath); !checked) return checked;
    // Flushed before the rename: a file system may write the rename out before the copy's
    // data, and a power cut between the two would leave the recording's name on bytes that
    // never reached the disk.
    if (Status flushed = platform::flushFile(partPath); !flushed)
        return because(texts::finishingCopy::notFlushed, flushed.error());
    // Refused on Windows while a player holds the recording open.
    if (Status replaced = platform::replaceFile(partPath, fullPath); !replaced)
        return because(texts::finishingCopy::notReplaced, replaced.error());
    // The rename itself made lasting. Its failure costs nothing that plays: after a power cut
    // the name holds the recording or its checked copy, and both are on the disk. (Some file
    // systems refuse to flush a folder.)
    (void)platform::flushFolder(paths::folderOf(fullPath, platform::pathSeparator));
    return {};
}

}  // namespace

std::vector<std::string> finishingArguments(const std::string& fullPath, const std::string& partPath) {
    // A stream copy into an ordinary MP4 with its index at the front, which every player and
    // editor reads and which starts playing at once when streamed. -xerror: without it FFmpeg
    // 5.1 exits 0 when writing the index fails.
    return {"-hide_banner", "-loglevel", "error",     "-nostdin",   "-xerror", "-i",  fullPath, "-map",  "0",
            "-c",           "copy",      "-movflags", "+faststart", "-f",      "mp4", "-y",     partPath};
}

Status finishRecording(const std::string& ffmpeg, const std::string& fullPath, std::uint64_t g) {
    const std::string partPath = fullPath + ".part";
    Status finished = copyAndReplace(ffmpeg, fullPath, partPath);
    if (!finished) {
        platform::removeFile(partPath);
        appendRunLog(g, std::string(texts::finishingCopy::keptBefore) +
                            paths::nameOf(fullPath, platform::pathSeparator) +
                            std::string(texts::finishingCopy::keptAfter) + finished.error().text);
    }
    return finished;
}

}  // namespace kelvra
