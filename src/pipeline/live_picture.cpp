#include "pipeline/live_picture.h"

namespace kelvra {

LivePicture livePicture;

LivePicture::Published LivePicture::publish(FramePtr picture, std::uint64_t g) {
    Published published;
    {
        MutexLock lock(lock_);
        if (g != run_) return Published::Refused;
        published = frame_ ? Published::Next : Published::First;
        frame_ = std::move(picture);
        ++seq_;
        arrivedAt_ = Clock::now();
    }
    // Notified after releasing the lock: a woken client takes it at once instead of blocking
    // on it again.
    arrived_.notify_all();
    return published;
}

LivePicture::Latest LivePicture::latest() const {
    MutexLock lock(lock_);
    return {frame_, seq_, arrivedAt_};
}

LivePicture::Latest LivePicture::awaitNewer(std::uint64_t seen, Clock::duration limit) const {
    const Clock::time_point deadline = Clock::now() + limit;
    MutexLock lock(lock_);
    while (!frame_ || seq_ == seen) {
        if (lock.waitUntil(arrived_, deadline) == std::cv_status::timeout) {
            if (frame_ && seq_ != seen) break;
            return {};
        }
    }
    return {frame_, seq_, arrivedAt_};
}

void LivePicture::clear(Forget what) {
    MutexLock lock(lock_);
    frame_.reset();
    if (what == Forget::ArrivalTime) arrivedAt_.reset();
}

void LivePicture::takeFrom(std::uint64_t g) {
    MutexLock lock(lock_);
    run_ = g;
    frame_.reset();
    arrivedAt_.reset();
}

}  // namespace kelvra
