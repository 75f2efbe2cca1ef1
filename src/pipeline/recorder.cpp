#include "pipeline/recorder.h"

#include "app/log_sink.h"
#include "app/tools.h"
#include "pipeline/finishing_copy.h"
#include "pipeline/recorder_input.h"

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

std::string recordingName(const LocalTime& time, int number) {
    std::string result = fileStamp(time);
    if (number > 1) {
        result += '-';
        result += std::to_string(number);
    }
    result += ".mp4";
    return result;
}

Result<std::string> startRecord() {
    // Held to the end, the recorder's start included (see recorder.h).
    MutexLock lock(mu);
    if (!runActiveLocked()) return Error{std::string(texts::noDecoderToRecord)};
    if (appState.recording) return appState.recFile;
    std::string ffmpeg = tool(ffmpegTool);
    if (ffmpeg.empty()) return Error{std::string(texts::noFfmpeg)};

    const char separator = platform::pathSeparator;
    const std::string recDir = appState.root + separator + std::string(recordingsFolder);
    (void)platform::createFolders(recDir);

    // Never overwrite: the name is claimed by creating the file before the recorder starts (it
    // then writes into our own empty file). FFmpeg creates its output only after probing its
    // input, so without the claim a second copy of the program recording in the same second
    // would see the name free too, and the later recorder would truncate the other's file. A
    // name taken gets the next number. Where no file can be created at all, the recorder is
    // started all the same and tells why it cannot write (the log shows it).
    const LocalTime now = platform::localNow();
    std::string fname, fullPath;
    bool claimed = false;
    for (int number = 1;; ++number) {
        fname = recordingName(now, number);
        fullPath = recDir + separator + fname;
        const platform::NewFile created = platform::createNewFile(fullPath);
        if (created == platform::NewFile::Exists) continue;
        claimed = created == platform::NewFile::Created;
        break;
    }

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
    appState.recFile = std::string(recordingsFolder) + separator + fname;
    return appState.recFile;
}

void stopRecordLocked() {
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
