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
    std::shared_ptr<RecorderInput> refused = recordingFeed.push(picture);
    if (published != LivePicture::Published::First && !refused) return;

    MutexLock lock(mu);
    if (appState.generation != g) return;
    if (published == LivePicture::Published::First) appState.status = texts::status::receiving;
    // The recording that refused the picture may have been stopped meanwhile, and another
    // begun: only the one that refused it ends.
    if (refused && appState.recIn == refused) {
        const std::string why = refused->failure();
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
