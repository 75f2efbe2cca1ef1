#include "pipeline/recorder.h"

#include <set>

#include "app/tools.h"
#include "pipeline/recorder_input.h"

namespace kelvra {

namespace {

constexpr std::string_view recordingsFolder = "recordings";

// Every recording path handed out by this process. A recorder creates its file only after
// its first picture, so a name can be taken before the file system shows it.
std::set<std::string>& takenPaths() REQUIRES(mu) {
    static std::set<std::string> paths;
    return paths;
}

}  // namespace

std::vector<std::string> recorderArguments(const std::string& fullPath) {
    // The decoder delivers 25 pictures a second, so the input is declared at 25: a minute of
    // live video makes a minute of file.
    return {"-y",     "-hide_banner", "-loglevel", "warning", "-nostdin", "-f",         "image2pipe",
            "-vcodec", "mjpeg",       "-r",        "25",      "-i",       "pipe:0",     "-c:v",
            "libx264", "-preset",     "veryfast",  "-pix_fmt", "yuv420p", "-movflags",  "+faststart",
            fullPath};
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
    MutexLock lock(mu);
    if (!appState.decoder) return Error{std::string(texts::noDecoderToRecord)};
    if (appState.recording) return appState.recFile;
    std::string ffmpeg = tool(ffmpegTool);
    if (ffmpeg.empty()) return Error{std::string(texts::noFfmpeg)};

    const char separator = platform::pathSeparator;
    const std::string recDir = appState.root + separator + std::string(recordingsFolder);
    (void)platform::createFolders(recDir);

    // Never overwrite: a name already on disk or already handed out gets the next number.
    const LocalTime now = platform::localNow();
    std::string fname, fullPath;
    for (int number = 1;; ++number) {
        fname = recordingName(now, number);
        fullPath = recDir + separator + fname;
        if (platform::fileKind(fullPath) == platform::FileKind::Missing && !takenPaths().contains(fullPath))
            break;
    }

    auto input = RecorderInput::start();
    if (!input) return input.error();
    platform::ProcessSpec spec;
    spec.program = ffmpeg;
    spec.arguments = recorderArguments(fullPath);
    spec.input = platform::InputStream::Pipe;
    // When the program ends, however it ends, the input reaches its end and FFmpeg finishes
    // the file by itself.
    spec.lifetime = platform::Lifetime::MayOutliveProgram;
    hide(spec);
    auto started = startProcess(std::move(spec));
    if (!started) return started.error();  // the unattached input ends its task when dropped

    takenPaths().insert(fullPath);
    input.value()->attach(std::move(started.value().input), started.value().process);
    appState.recorder = started.value().process;
    appState.recIn = std::move(input.value());
    appState.recording = true;
    appState.recFile = std::string(recordingsFolder) + separator + fname;
    return appState.recFile;
}

void stopRecordLocked() {
    if (appState.recIn) {
        appState.recIn->close();
        appState.recIn.reset();
    }
    // The recorder is waited for by its input's writer task, after the input has been closed.
    appState.recorder.reset();
    appState.recording = false;
}

}  // namespace kelvra
