#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"

namespace kelvra {

// One complete JPEG picture, FF D8 through FF D9. Never changed once published, so readers
// may keep a reference and send it after releasing `mu`.
using Frame = std::vector<std::uint8_t>;
using FramePtr = std::shared_ptr<const Frame>;

class RecorderInput;  // pipeline/recorder.h

inline constexpr std::string_view appVersion = "1.2";
inline constexpr std::size_t logLimit = 9000;

// The status line texts.
namespace statusText {
inline constexpr std::string_view ready = "Siap";
inline constexpr std::string_view stopped = "Berhenti";
inline constexpr std::string_view waiting = "Menunggu video";
inline constexpr std::string_view receiving = "Video diterima";
inline constexpr std::string_view sourceEnded = "Sumber video selesai";
inline constexpr std::string_view decoderFailedPrefix = "Decoder berhenti: ";
// Shown by the state record instead of the stored status when the picture is stale; never
// stored.
inline constexpr std::string_view stale = "Video terputus / menunggu";
}  // namespace statusText

struct AppState {
    // --- Guarded by `mu`. ---
    FramePtr frame;                                              // empty: no picture
    std::uint64_t seq = 0;                                       // never reset
    std::optional<std::chrono::steady_clock::time_point> last;  // arrival of `frame`
    std::string status{statusText::ready};
    std::string mode;
    std::string logs;  // at most logLimit bytes
    std::shared_ptr<platform::ChildProcess> decoder;
    std::shared_ptr<platform::ChildProcess> bridge;
    std::shared_ptr<platform::ChildProcess> recorder;
    std::shared_ptr<RecorderInput> recIn;
    bool recording = false;  // exactly while recorder and recIn are set
    std::string recFile;
    std::uint64_t generation = 0;  // changed by stopLocked only
    bool shutting = false;
    bool updateAvailable = false;
    std::string latestVersion;
    std::string updateUrl;
    std::string updateNotes;

    // --- Written once at start-up before any other thread exists; read without `mu`. ---
    std::string root;
};

// The single lock of the program. Not re-entrant; functions named ...Locked expect it held.
extern std::mutex mu;
extern AppState appState;

// Notified (with `mu` held) each time a frame is published, for the stream handlers.
extern std::condition_variable frameArrived;

// Appends `text` to the log of run `g` if that run is still current. Takes `mu`.
void appendLog(std::uint64_t g, std::string_view text);

// Appends to a log bounded to `limit` bytes, keeping its tail. Pure; used by appendLog.
void appendBounded(std::string& log, std::string_view text, std::size_t limit);

// The sink that feeds a tool program's output into the log of run `g`. Always accepts every
// byte, even when the run is stale and the text is dropped.
struct logWriter {
    std::uint64_t g;
    void operator()(std::string_view chunk) const { appendLog(g, chunk); }
};

}  // namespace kelvra
