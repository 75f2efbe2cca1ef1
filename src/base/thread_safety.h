#pragma once

// A mutex that clang's thread-safety analysis understands, so that the compiler checks who
// holds the lock where a field is read or written (-Wthread-safety). The attribute macros are
// empty for other compilers.
// https://clang.llvm.org/docs/ThreadSafetyAnalysis.html

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KELVRA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KELVRA_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KELVRA_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KELVRA_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KELVRA_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) KELVRA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KELVRA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELVRA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KELVRA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

namespace kelvra {

// A plain, non-recursive mutual-exclusion lock.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope. It may be released early and taken again, and it can wait for
// a condition variable (the mutex is released while waiting and held again on return).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

    void wait(std::condition_variable& condition) { condition.wait(lock_); }

    template <class Clock, class Duration>
    std::cv_status waitUntil(std::condition_variable& condition,
                             std::chrono::time_point<Clock, Duration> deadline) {
        return condition.wait_until(lock_, deadline);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace kelvra
