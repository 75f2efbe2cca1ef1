#include "pipeline/unfinished_recordings.h"

#include <algorithm>
#include <condition_variable>

#include "base/thread_safety.h"

namespace kelvra::unfinished {

namespace {

struct Running {
    Mutex lock;
    std::condition_variable none;
    std::vector<std::string> files GUARDED_BY(lock);  // one entry per writer task
};

Running& running() {
    static Running recordings;
    return recordings;
}

}  // namespace

void begin(const std::string& file) {
    Running& recordings = running();
    MutexLock guard(recordings.lock);
    recordings.files.push_back(file);
}

void end(const std::string& file) {
    Running& recordings = running();
    MutexLock guard(recordings.lock);
    auto found = std::find(recordings.files.begin(), recordings.files.end(), file);
    if (found != recordings.files.end()) recordings.files.erase(found);
    if (recordings.files.empty()) recordings.none.notify_all();
}

std::vector<std::string> awaitAll(std::chrono::steady_clock::time_point deadline) {
    Running& recordings = running();
    MutexLock guard(recordings.lock);
    while (!recordings.files.empty())
        if (guard.waitUntil(recordings.none, deadline) == std::cv_status::timeout) break;
    // A recording and the file it is writing may both be waited for under the same name.
    std::vector<std::string> files;
    for (const std::string& file : recordings.files)
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    return files;
}

}  // namespace kelvra::unfinished
