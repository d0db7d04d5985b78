/*
 * A background thread keeps a queue of zeroed buffers topped up to keep_. take() removes one and
 * wakes that thread to replace it, with one mutex guarding both the queue and the stop flag.
 */
#include "ReadyBuffers.h"

namespace qm::dmnfs {

ReadyBuffers::ReadyBuffers(qint64 size, int keep) : size_(size), keep_(keep), maker_([this] { run(); }) {}

ReadyBuffers::~ReadyBuffers() {
    {
        // Set under the mutex, so the maker cannot miss it between its test and its sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wanted_.notify_one();
    maker_.join();
}

QByteArray ReadyBuffers::take() {
    QByteArray buffer;
    {
        std::lock_guard lock(mutex_);
        if (ready_.empty()) return buffer;
        buffer = std::move(ready_.front());
        ready_.pop_front();
    }
    wanted_.notify_one();
    return buffer;
}

void ReadyBuffers::waitReady() {
    std::unique_lock lock(mutex_);
    made_.wait(lock, [this] { return !ready_.empty(); });
}

void ReadyBuffers::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wanted_.wait(lock, [this] { return stopping_ || int(ready_.size()) < keep_; });
        if (stopping_) return;
        // The slow filling runs unlocked, so take() never waits for it.
        lock.unlock();
        // Zeroes every byte, so every page is in place (and no earlier block's bytes are left in it).
        QByteArray buffer(size_, '\0');
        lock.lock();
        ready_.push_back(std::move(buffer));
        made_.notify_all();
    }
}

} // namespace qm::dmnfs
