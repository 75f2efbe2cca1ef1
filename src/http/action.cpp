// "/action": the one way to change what the program does.

#include <thread>

#include "app/platform.h"
#include "app/state.h"
#include "app/tools.h"
#include "http/handlers.h"
#include "http/json.h"
#include "pipeline/decoder.h"
#include "pipeline/recorder.h"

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

// FFmpeg's own listing of the capture devices, output and error in the order written. No
// time limit: the listing ends by itself.
std::string listDevices(const std::string& ffmpeg) {
    auto collected = std::make_shared<std::string>();
    platform::ProcessSpec spec;
    spec.program = ffmpeg;
    spec.arguments = deviceListArguments();
    spec.output = platform::OutputStream::Writer;
    spec.outputWriter = [collected](std::string_view chunk) { collected->append(chunk); };
    spec.error = platform::ErrorStream::SameAsOutput;
    hide(spec);
    auto started = platform::startProcess(std::move(spec));
    if (!started) return {};
    (void)started.value().process->wait();
    return *collected;
}

}  // namespace

void handleAction(Exchange& exchange, const std::string& serverURL) {
    const Request& request = exchange.request();
    if (request.method != "POST") return exchange.reply(errorReply(403, "Forbidden"));
    if (request.header("Origin").value_or("") != serverURL)
        return exchange.reply(errorReply(403, "Forbidden"));

    const std::string_view body = std::string_view(request.body).substr(0, requestLimit);
    json::DecodedAction decoded = json::decodeActionRequest(body);
    if (decoded.outcome != json::DecodeOutcome::Ok) {
        Reply refused = errorReply(400, "Invalid request");
        // A value that runs past the bytes looked at leaves the rest of the body unread, so
        // the connection is not used again.
        if (decoded.outcome == json::DecodeOutcome::Truncated && request.body.size() > requestLimit)
            refused.close = true;
        return exchange.reply(std::move(refused));
    }
    const json::ActionRequest& action = decoded.request;

    if (action.action == "start") {
        Status started = start(action.mode, action.source);
        if (!started) return exchange.reply(errorReply(400, started.error().text));
        return exchange.reply(ok());
    }
    if (action.action == "stop") {
        {
            std::lock_guard lock(mu);
            stopLocked();
        }
        return exchange.reply(ok());
    }
    if (action.action == "rec_start") {
        auto file = startRecord();
        if (!file) return exchange.reply(errorReply(400, file.error().text));
        return exchange.reply(jsonReply("file", file.value()));
    }
    if (action.action == "rec_stop") {
        std::string file;
        {
            std::lock_guard lock(mu);
            file = appState.recFile;
            stopRecordLocked();
        }
        return exchange.reply(jsonReply("file", file));
    }
    if (action.action == "devices") {
        std::string ffmpeg = tool(ffmpegTool);
        if (ffmpeg.empty()) return exchange.reply(errorReply(400, "FFmpeg belum tersedia"));
        return exchange.reply(jsonReply("devices", listDevices(ffmpeg)));
    }
    if (action.action == "exit") {
        {
            std::lock_guard lock(mu);
            appState.shutting = true;
            stopLocked();
        }
        // Ends the whole process; nothing else runs at the end, and no destructor runs under
        // the threads that are still at work.
        std::thread([] {
            std::this_thread::sleep_for(exitDelay);
            platform::exitProcess(0);
        }).detach();
        return exchange.reply(ok());
    }
    exchange.reply(errorReply(400, "Unknown action"));
}

}  // namespace kelvra::http
