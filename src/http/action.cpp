// "/action": the one way to change what the program does.

#include <chrono>
#include <thread>

#include "app/state.h"
#include "app/texts.h"
#include "app/tools.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/task.h"
#include "http/handlers.h"
#include "pipeline/decoder.h"
#include "pipeline/devices.h"
#include "pipeline/recorder.h"
#include "pipeline/shutdown.h"
#include "platform/platform.h"

namespace kelvra::http {

namespace {

constexpr std::size_t requestLimit = 8192;
constexpr std::chrono::milliseconds exitDelay{250};

Reply ok() {
    Reply reply;
    reply.body = Body::fixed("OK");
    return reply;
}

Reply jsonReply(std::string_view key, std::string_view value) {
    json::ObjectWriter writer;
    writer.add(key, value);
    Reply reply;
    reply.body = Body::text(writer.finish());
    return reply;
}

}  // namespace

Reply handleAction(const Request& request, const std::string& serverURL) {
    if (request.method != "POST") return errorReply(403, texts::forbidden);
    if (request.header("Origin").value_or("") != serverURL) return errorReply(403, texts::forbidden);

    const std::string_view body = std::string_view(request.body).substr(0, requestLimit);
    json::DecodedAction decoded = json::decodeActionRequest(body);
    if (decoded.outcome != json::DecodeOutcome::Ok) {
        Reply refused = errorReply(400, texts::invalidRequest);
        // A value that runs past the bytes looked at leaves the rest of the body unread, so
        // the connection is not used again.
        if (decoded.outcome == json::DecodeOutcome::Truncated && request.body.size() > requestLimit)
            refused.close = true;
        return refused;
    }
    const json::ActionRequest& action = decoded.request;

    if (action.action == "start") {
        Status started =
            start(action.mode, action.source, action.reconnect ? Reconnect::Automatic : Reconnect::Off);
        if (!started) return errorReply(400, started.error().text);
        return ok();
    }
    if (action.action == "stop") {
        MutexLock lock(mu);
        stopLocked();
        return ok();
    }
    if (action.action == "rec_start") {
        auto file = startRecord();
        if (!file) return errorReply(400, file.error().text);
        return jsonReply("file", file.value());
    }
    if (action.action == "rec_stop") {
        std::string file;
        {
            MutexLock lock(mu);
            file = appState.recFile;
            stopRecordLocked();
        }
        return jsonReply("file", file);
    }
    if (action.action == "replay_save") {
        auto file = saveReplay();
        if (!file) return errorReply(400, file.error().text);
        return jsonReply("file", file.value());
    }
    if (action.action == "devices") {
        std::string ffmpeg = tool(ffmpegTool);
        if (ffmpeg.empty()) return errorReply(400, texts::noFfmpeg);
        return jsonReply("devices", listDevices(ffmpeg));
    }
    if (action.action == "exit") {
        // Ends the whole process once the reply has gone out and every recording has been
        // finished (bounded); nothing else runs at the end. Started before anything changes,
        // so that an exit that cannot be carried out changes nothing.
        Status exiting = startTask("delayed exit", [] {
            std::this_thread::sleep_for(exitDelay);
            finishShutdown(recordingsFinishLimit);
        });
        if (!exiting) return errorReply(500, std::string(texts::noTaskPrefix) + exiting.error().text);
        beginShutdown();
        return ok();
    }
    return errorReply(400, texts::unknownAction);
}

}  // namespace kelvra::http
