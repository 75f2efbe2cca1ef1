// "/state": the record the pages poll.

#include <chrono>

#include "app/state.h"
#include "app/tools.h"
#include "app/version.h"
#include "base/json.h"
#include "http/addresses.h"
#include "http/handlers.h"
#include "pipeline/live_picture.h"

namespace kelvra::http {

namespace {

constexpr auto staleAfter = std::chrono::seconds(4);

}  // namespace

Reply handleState(const Request&, const std::string& serverURL) {
    // The address list and the tool probes need no lock; only the snapshot of the state is
    // taken under `mu`, and the record is written after releasing it so that a client that
    // does not read cannot hold up the pipeline.
    json::ObjectWriter record;
    record.add("version", appVersion);
    record.add("ips", ips());
    record.add("ffmpeg", !tool(ffmpegTool).empty());
    record.add("bridge", !tool(bridgeTool).empty());
    record.add("obsUrl", serverURL + "/obs");
    const LivePicture::Latest picture = livePicture.latest();
    record.add("seq", picture.seq);
    {
        MutexLock lock(mu);
        const bool running = runActiveLocked();
        const bool stamped = running && picture.arrivedAt;
        const auto elapsed = stamped ? std::chrono::steady_clock::now() - *picture.arrivedAt
                                     : std::chrono::steady_clock::duration::zero();
        record.add("status", stamped && elapsed > staleAfter ? texts::status::stale
                                                             : std::string_view(appState.status));
        record.add("mode", appState.mode);
        record.add("live", stamped && elapsed < staleAfter);
        record.add("running", running);
        record.add("recording", appState.recording);
        record.add("recFile", appState.recFile);
        record.add("log", appState.logs);
        record.add("updateAvailable", appState.updateAvailable);
        record.add("latestVersion", appState.latestVersion);
        record.add("updateUrl", appState.updateUrl);
        record.add("updateNotes", appState.updateNotes);
    }
    Reply reply;
    reply.body = Body::text(record.finish());
    return reply;
}

}  // namespace kelvra::http
