#include "pipeline/recorder.h"

#include "app/log_sink.h"
#include "app/tools.h"
#include "pipeline/copy_recording.h"
#include "pipeline/finishing_copy.h"
#include "pipeline/ingest.h"
#include "pipeline/recorder_input.h"
#include "pipeline/stream_ring.h"

namespace kelvra {

namespace {

constexpr std::string_view recordingsFolder = "recordings";

}  // namespace

std::vector<std::string> recorderArguments(const std::string& fullPath) {
    // Each picture comes with the time it arrived (matroska_pictures.h), and the file keeps
    // those times: a minute of recording makes a minute of file however many pictures a busy
    // machine or a slow source delivered, where a fixed 25 a second would play too fast. Every
    // picture that arrives is in the file (no repeats, no drops). The recorder's messages reach
    // the log, so it reports errors only: its warnings would fill the log with the scaler's note
    // on JPEG's full-range pixel format, which every converted picture repeats.
    //
    // The preset is the fastest that keeps the picture clean at 1080p: the recorder shares two
    // cores with the decoder that makes the live picture, and runs below it (see startRecord).
    //
    // The file is written as fragmented MP4, a fragment every two seconds (a key picture each),
    // each playable on its own: a recorder that is killed, a full disk or a power cut leave a
    // file that plays up to its last fragment. (An ordinary MP4 keeps its index for the end,
    // and without it none of the file plays.) A recording that ends well is made ordinary
    // afterwards (finishing_copy.h).
    std::vector<std::string> arguments{"-y", "-hide_banner", "-loglevel", "error", "-nostdin"};
    arguments.insert(arguments.end(), {"-f", "matroska", "-i", "pipe:0"});
    // The encoder counts in the input's milliseconds, not in a guessed 25 a second that would
    // merge pictures that arrived close together into one.
    arguments.insert(arguments.end(), {"-fps_mode", "vfr", "-enc_time_base", "-1"});
    arguments.insert(arguments.end(),
                     {"-c:v", "libx264", "-preset", "superfast", "-pix_fmt", "yuv420p", "-g", "50"});
    arguments.insert(arguments.end(), {"-movflags", "+frag_keyframe+empty_moov+default_base_moof", fullPath});
    return arguments;
}

void removeLeftoverCopies(const std::string& root) {
    constexpr std::string_view copySuffix = ".mp4.part";
    const std::string folder = root + platform::pathSeparator + std::string(recordingsFolder);
    for (const std::string& name : platform::filesIn(folder)) {
        if (!name.ends_with(copySuffix)) continue;
        const std::string copy = folder + platform::pathSeparator + name;
        const std::string recording = copy.substr(0, copy.size() - std::string_view(".part").size());
        if (platform::fileKind(recording) == platform::FileKind::Other) platform::removeFile(copy);
    }
}

std::string recordingName(const LocalTime& time, int number, RecordingKind kind) {
    std::string result = fileStamp(time);
    if (kind == RecordingKind::Replay) result += "-replay";
    if (number > 1) {
        result += '-';
        result += std::to_string(number);
    }
    result += ".mp4";
    return result;
}

namespace {

// A recording's file, claimed.
struct ClaimedFile {
    int number = 1;
    std::string name;  // relative to the base folder
    std::string fullPath;
    bool claimed = false;  // created by us (else no file could be created at all)
};

// Never overwrite: the name is claimed by creating the file before the recorder starts (it
// then writes into our own empty file). FFmpeg creates its output only after probing its
// input, so without the claim a second copy of the program recording in the same second
// would see the name free too, and the later recorder would truncate the other's file. A
// name taken gets the next number, from `number` on. Where no file can be created at all, the
// recorder is started all the same and tells why it cannot write (the log shows it).
ClaimedFile claimFile(const LocalTime& time, int number, RecordingKind kind) {
    const char separator = platform::pathSeparator;
    const std::string recDir = appState.root + separator + std::string(recordingsFolder);
    (void)platform::createFolders(recDir);
    ClaimedFile file;
    for (file.number = number;; ++file.number) {
        const std::string fname = recordingName(time, file.number, kind);
        file.fullPath = recDir + separator + fname;
        file.name = std::string(recordingsFolder) + separator + fname;
        const platform::NewFile created = platform::createNewFile(file.fullPath);
        if (created == platform::NewFile::Exists) continue;
        file.claimed = created == platform::NewFile::Created;
        return file;
    }
}

// What a copy needs to go on in the next numbered file when the source changes shape.
struct CopyPlan {
    std::shared_ptr<StreamRing> ring;
    std::string ffmpeg;
    LocalTime time;  // of the first file's name
    RecordingKind kind = RecordingKind::Recording;
    std::optional<nut::Clock::time_point> until;  // a replay's end
    std::uint64_t g = 0;                          // the run that records
};

Result<std::shared_ptr<CopyRecording>> startCopyLocked(const CopyPlan& plan, Cursor from, int number,
                                                       std::string& name) REQUIRES(mu);

// On the copy's feeder task, when it ends by itself: a new shape goes on in the next file; a
// failure ends the recording (a replay has nothing to end) and the log says why.
void copyEnded(const CopyPlan& plan, int number, const CopyRecording::End& end) EXCLUDES(mu) {
    using Kind = CopyRecording::EndKind;
    if (end.kind == Kind::Closed) return;
    MutexLock lock(mu);
    // The state's recording, still running; a replay, or a recording stopped meanwhile, only
    // writes its files.
    const bool current =
        plan.kind == RecordingKind::Recording && appState.recCopy && appState.recCopy->id() == end.recording;
    const bool runCurrent = appState.generation == plan.g;
    if (end.kind == Kind::NewShape && end.next && (current || end.until)) {
        CopyPlan next = plan;
        if (end.until) next.until = end.until;
        std::string name;
        auto started = startCopyLocked(next, *end.next, number + 1, name);
        if (started) {
            if (runCurrent) appendLogLocked(std::string(texts::copyRecording::newFile) + name);
            if (!current) return;
            appState.recCopy = std::move(started.value());
            appState.recFile = name;
            return;
        }
        if (current) stopRecordLocked();
        if (runCurrent) appendLogLocked(std::string(texts::recordingEndedPrefix) + started.error().text);
        return;
    }
    if (current) stopRecordLocked();
    if (end.kind == Kind::RecorderFailed && runCurrent && (current || plan.kind == RecordingKind::Replay))
        appendLogLocked(std::string(plan.kind == RecordingKind::Replay ? texts::replayFailedPrefix
                                                                       : texts::recordingEndedPrefix) +
                        end.why);
}

Result<std::shared_ptr<CopyRecording>> startCopyLocked(const CopyPlan& plan, Cursor from, int number,
                                                       std::string& name) {
    const ClaimedFile file = claimFile(plan.time, number, plan.kind);
    CopyRecording::Options options;
    options.ffmpeg = plan.ffmpeg;
    options.fullPath = file.fullPath;
    options.until = plan.until;
    options.log = [g = plan.g](std::string_view line) { appendLog(g, line); };
    options.recorderErrors = LogWriter(plan.g);
    options.ended = [plan, number = file.number](const CopyRecording::End& end) {
        copyEnded(plan, number, end);
    };
    options.finish = [ffmpeg = plan.ffmpeg, g = plan.g](const std::string& fullPath) {
        (void)finishRecording(ffmpeg, fullPath, g);
    };
    auto started = CopyRecording::start(plan.ring, from, std::move(options));
    if (!started) {
        if (file.claimed) platform::removeFile(file.fullPath);
        return started.error();
    }
    name = file.name;
    return started;
}

// Which kind of recording the run's log last named, so that it names each once per run.
struct LoggedKind {
    std::uint64_t g = 0;
    int kind = -1;  // 0: a copy, 1: the live picture
};
LoggedKind loggedKind GUARDED_BY(mu);

void sayKindLocked(int kind, std::string_view line) REQUIRES(mu) {
    if (loggedKind.g == appState.generation && loggedKind.kind == kind) return;
    loggedKind = {appState.generation, kind};
    appendLogLocked(line);
}

}  // namespace

Result<std::string> startRecord() {
    // Held to the end, the recorder's start included (see recorder.h).
    MutexLock lock(mu);
    if (!runActiveLocked()) return Error{std::string(texts::noDecoderToRecord)};
    if (appState.recording) return appState.recFile;
    std::string ffmpeg = tool(ffmpegTool);
    if (ffmpeg.empty()) return Error{std::string(texts::noFfmpeg)};
    const LocalTime now = platform::localNow();

    // The copy, from the newest key picture at or before the click (the file never opens on a
    // broken picture), or from an earlier one when the live picture still shows older pictures;
    // before any key picture has come, from the first that comes.
    std::string refused;
    if (appState.ring) {
        const nut::HeaderPtr header = appState.ring->newestHeader();
        Status can =
            header ? copyable(*header) : Status{Error{std::string(texts::copyRecording::noStreamYet)}};
        if (can) {
            const CopyPlan plan{appState.ring,      ffmpeg, now, RecordingKind::Recording, std::nullopt,
                                appState.generation};
            std::optional<Cursor> from =
                appState.ring->keyAtOrBefore(nut::Clock::now(), FallBehind::OldestKey);
            const std::optional<Cursor> shown =
                appState.ring->keyBeforeLive(liveDecoderHeldPictures, FallBehind::OldestKey);
            if (shown && (!from || shown->next < from->next)) from = shown;
            if (!from) from = appState.ring->newestKey(FallBehind::OldestKey);
            std::string name;
            auto copy = startCopyLocked(plan, *from, 1, name);
            if (copy) {
                sayKindLocked(0, texts::copyRecording::copies);
                appState.recCopy = std::move(copy.value());
                appState.recording = true;
                appState.recFile = name;
                return appState.recFile;
            }
            can = copy.error();
        }
        refused = can.error().text;
    }

    const ClaimedFile file = claimFile(now, 1, RecordingKind::Recording);
    const std::string& fullPath = file.fullPath;
    const bool claimed = file.claimed;
    auto input = RecorderInput::start(fullPath);
    if (!input) {
        if (claimed) platform::removeFile(fullPath);
        return Error{std::string(texts::noTaskPrefix) + input.error().text};
    }
    platform::ProcessSpec spec;
    spec.program = ffmpeg;
    spec.arguments = recorderArguments(fullPath);
    spec.input = platform::InputStream::Pipe;
    // The recorder's own messages (a full disk, a folder it may not write) go to the log of the
    // run it records.
    spec.error = platform::ErrorStream::Writer;
    spec.errorWriter = LogWriter(appState.generation);
    // When the program ends, however it ends, the input reaches its end and FFmpeg finishes
    // the file by itself.
    spec.lifetime = platform::Lifetime::MayOutliveProgram;
    // Its queue absorbs a pause, the live picture does not: on a machine with few cores the
    // decoder goes first.
    spec.priority = platform::Priority::Below;
    hide(spec);
    auto started = startProcess(std::move(spec));
    if (!started) {  // the input, never attached, ends its task when dropped
        if (claimed) platform::removeFile(fullPath);
        return started.error();
    }

    // Runs on the recording's writer task once the recorder has ended well, perhaps after the
    // run has ended: what it has to say goes to the log of the run that recorded. (A failure is
    // that line; the recording stays as it was.)
    const std::uint64_t g = appState.generation;
    input.value()->attach(std::move(started.value().input), started.value().process,
                          [ffmpeg, fullPath, g] { (void)finishRecording(ffmpeg, fullPath, g); });
    appState.recorder = started.value().process;
    recordingFeed.attach(input.value());
    appState.recIn = std::move(input.value());
    appState.recording = true;
    appState.recFile = file.name;
    sayKindLocked(1, refused.empty() ? std::string(texts::copyRecording::encodes) + "."
                                     : std::string(texts::copyRecording::encodes) + ": " + refused);
    return appState.recFile;
}

void stopRecordLocked() {
    if (appState.recCopy) {
        appState.recCopy->close();
        appState.recCopy.reset();
    }
    recordingFeed.detach();
    if (appState.recIn) {
        appState.recIn->close();
        appState.recIn.reset();
    }
    // The recorder is waited for by its input's writer task, after the input has been closed.
    appState.recorder.reset();
    appState.recording = false;
}

}  // namespace kelvra

namespace kelvra {

Result<std::string> saveReplay() {
    MutexLock lock(mu);
    if (!appState.ring) return Error{std::string(texts::nothingToSave)};
    std::string ffmpeg = tool(ffmpegTool);
    if (ffmpeg.empty()) return Error{std::string(texts::noFfmpeg)};
    const nut::Clock::time_point now = nut::Clock::now();
    const std::optional<Cursor> from =
        appState.ring->keyAtOrBefore(now - replayLength, FallBehind::OldestKey);
    if (!from) return Error{std::string(texts::nothingToSave)};
    const CopyPlan plan{appState.ring,         ffmpeg, platform::localNow(),
                        RecordingKind::Replay, now,    appState.generation};
    std::string name;
    auto copy = startCopyLocked(plan, *from, 1, name);
    if (!copy) return Error{std::string(texts::replayFailedPrefix) + copy.error().text};
    // The feeder goes on alone: it writes what was received up to now, then ends.
    appendLogLocked(std::string(texts::copyRecording::replaySaved) + name);
    return name;
}

}  // namespace kelvra
