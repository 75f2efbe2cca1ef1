#include "app/state.h"

namespace kelvra {

Mutex mu;
AppState appState;
std::condition_variable runChanged;

void appendBounded(std::string& log, std::string_view text, std::size_t limit) {
    if (text.size() >= limit) {
        log.assign(text.substr(text.size() - limit));
        return;
    }
    log.append(text);
    if (log.size() > limit) log.erase(0, log.size() - limit);
}

void appendLog(std::uint64_t g, std::string_view text) {
    MutexLock lock(mu);
    if (g != appState.generation) return;
    appendLogLocked(text);
}

void appendRunLog(std::uint64_t g, std::string_view text) {
    MutexLock lock(mu);
    if (g != appState.logRun) return;
    appendLogLocked(text);
}

void appendLogLocked(std::string_view text) {
    appendBounded(appState.logs, text, logLimit);
    appState.logInProgramLine = text.starts_with('\n') && !text.ends_with('\n');
}

void clearLogLocked() {
    appState.logs.clear();
    appState.logInProgramLine = false;
}

void appendToolLog(std::uint64_t g, std::string_view text) {
    MutexLock lock(mu);
    if (g != appState.generation) return;
    if (appState.logInProgramLine && !text.starts_with('\n')) appendBounded(appState.logs, "\n", logLimit);
    appendLogLocked(text);
}

}  // namespace kelvra
