#include "pipeline/recorder.h"

#include <cstdio>
#include <set>
#include <thread>

#include "app/tools.h"

namespace kelvra {

namespace {

constexpr std::string_view noDecoderText = "mulai live video terlebih dahulu sebelum merekam";
constexpr std::string_view noFfmpegText = "FFmpeg belum tersedia";
constexpr std::string_view recordingsFolder = "recordings";

// Every recording path handed out by this process. A recorder creates its file only after
// its first picture, so a name can be taken before the file system shows it. Guarded by `mu`.
std::set<std::string>& takenPaths() {
    static std::set<std::string> paths;
    return paths;
}

}  // namespace

RecorderInput::RecorderInput(platform::PipeWriter pipe,
                             std::shared_ptr<platform::ChildProcess> recorder)
    : shared_(std::make_shared<Shared>()) {
    // Ends once the input is closed or has failed, the pipe is closed and the recorder has
    // exited. Touches only `shared` and the pipe, never the program's state.
    std::thread([shared = shared_, pipe = std::move(pipe), recorder = std::move(recorder)]() mutable {
        const auto began = std::chrono::steady_clock::now();
        std::unique_lock lock(shared->lock);
        for (;;) {
            shared->wake.wait(lock, [&] { return !shared->queue.empty() || shared->closed || shared->failed; });
            if (shared->failed || shared->queue.empty()) break;
            FramePtr frame = std::move(shared->queue.front());
            shared->queue.pop_front();
            lock.unlock();
            const bool starting = std::chrono::steady_clock::now() - began < startupTime;
            Status written = pipe.writeAll(frame->data(), frame->size(),
                                           starting ? startupStallLimit : stallLimit);
            frame.reset();
            lock.lock();
            if (!written) {
                shared->failed = true;
                shared->queue.clear();
            }
        }
        lock.unlock();
        pipe.close();
        if (recorder) (void)recorder->wait();
    }).detach();
}

RecorderInput::~RecorderInput() { close(); }

bool RecorderInput::push(FramePtr frame) {
    std::lock_guard lock(shared_->lock);
    if (shared_->failed || shared_->closed) return false;
    if (shared_->queue.size() >= backlogLimit) {
        // The recorder is far behind the live picture; end the recording with what it has.
        shared_->failed = true;
        shared_->queue.clear();
        shared_->wake.notify_one();
        return false;
    }
    shared_->queue.push_back(std::move(frame));
    shared_->wake.notify_one();
    return true;
}

void RecorderInput::close() {
    std::lock_guard lock(shared_->lock);
    shared_->closed = true;
    shared_->wake.notify_one();
}

std::vector<std::string> recorderArguments(const std::string& fullPath) {
    // The decoder delivers 25 pictures a second, so the input is declared at 25: a minute of
    // live video makes a minute of file.
    return {"-y",     "-hide_banner", "-loglevel", "warning", "-nostdin", "-f",         "image2pipe",
            "-vcodec", "mjpeg",       "-r",        "25",      "-i",       "pipe:0",     "-c:v",
            "libx264", "-preset",     "veryfast",  "-pix_fmt", "yuv420p", "-movflags",  "+faststart",
            fullPath};
}

std::string recordingName(const platform::LocalTime& time, int number) {
    char name[64];
    std::snprintf(name, sizeof name, "Kelvra-%04d%02d%02d-%02d%02d%02d", time.year, time.month,
                  time.day, time.hour, time.minute, time.second);
    std::string result = name;
    if (number > 1) {
        result += '-';
        result += std::to_string(number);
    }
    result += ".mp4";
    return result;
}

Result<std::string> startRecord() {
    std::lock_guard lock(mu);
    if (!appState.decoder) return Error{std::string(noDecoderText)};
    if (appState.recording) return appState.recFile;
    std::string ffmpeg = tool(ffmpegTool);
    if (ffmpeg.empty()) return Error{std::string(noFfmpegText)};

    const char separator = platform::pathSeparator;
    const std::string recDir = appState.root + separator + std::string(recordingsFolder);
    (void)platform::createFolders(recDir);

    // Never overwrite: a name already on disk or already handed out gets the next number.
    const platform::LocalTime now = platform::localNow();
    std::string fname, fullPath;
    for (int number = 1;; ++number) {
        fname = recordingName(now, number);
        fullPath = recDir + separator + fname;
        if (platform::fileKind(fullPath) == platform::FileKind::Missing && !takenPaths().contains(fullPath))
            break;
    }

    platform::ProcessSpec spec;
    spec.program = ffmpeg;
    spec.arguments = recorderArguments(fullPath);
    spec.input = platform::InputStream::Pipe;
    hide(spec);
    auto started = startProcess(std::move(spec));
    if (!started) return started.error();

    takenPaths().insert(fullPath);
    appState.recorder = started.value().process;
    appState.recIn = std::make_shared<RecorderInput>(std::move(started.value().input), started.value().process);
    appState.recording = true;
    appState.recFile = std::string(recordingsFolder) + separator + fname;
    return appState.recFile;
}

void stopRecordLocked() {
    if (appState.recIn) {
        appState.recIn->close();
        appState.recIn.reset();
    }
    // The recorder is waited for by its input's thread, after the input has been closed.
    appState.recorder.reset();
    appState.recording = false;
}

}  // namespace kelvra
