#include "pipeline/picture_reader.h"

#include <vector>

#include "app/state.h"
#include "pipeline/frame_cutter.h"
#include "pipeline/live_picture.h"
#include "pipeline/recorder.h"
#include "pipeline/recorder_input.h"

namespace kelvra {

void publishPicture(FramePtr picture, std::uint64_t g) {
    const LivePicture::Published published = livePicture.publish(picture, g);
    if (published == LivePicture::Published::Refused) return;
    const RecordingFeed::Pushed pushed = recordingFeed.push(picture);
    if (published != LivePicture::Published::First && pushed.what == RecorderInput::Pushed::Queued) return;

    MutexLock lock(mu);
    if (appState.generation != g) return;
    if (published == LivePicture::Published::First) appState.status = texts::status::receiving;
    // The recording may have been stopped meanwhile, and another begun: only its own input
    // speaks for it.
    if (!pushed.input || appState.recIn != pushed.input) return;
    if (pushed.what == RecorderInput::Pushed::QueuedDroppingOldest) {
        appendLogLocked(texts::recorderBehind);
    } else if (pushed.what == RecorderInput::Pushed::Refused) {
        const std::string why = pushed.input->failure();
        stopRecordLocked();
        appendLogLocked(std::string(texts::recordingEndedPrefix) + why);
    }
}

void readAndPublishPictures(platform::PipeReader& output, std::uint64_t g) {
    std::vector<std::uint8_t> buffer(32768);
    FrameCutter cutter;
    for (;;) {
        auto count = output.read(buffer.data(), buffer.size());
        if (!count || count.value() == 0) return;
        cutter.feed(std::span<const std::uint8_t>(buffer.data(), count.value()),
                    [g](FramePtr picture) { publishPicture(std::move(picture), g); });
    }
}

}  // namespace kelvra
