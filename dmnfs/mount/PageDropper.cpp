#define FUSE_USE_VERSION 312

#include "PageDropper.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace dmnfs_mount {

PageDropper::PageDropper(fuse_session* session)
    : session_(session), event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}

PageDropper::~PageDropper() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    posted_.notify_all();
    thread_.join();
    if (event_ >= 0) ::close(event_);
}

void PageDropper::post(uint64_t id, uint64_t ino, Ranges keep) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back({id, ino, std::move(keep)});
    }
    posted_.notify_one();
}

std::vector<uint64_t> PageDropper::done() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(event_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(done_, {});
}

void PageDropper::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        posted_.wait(lock, [this] { return ending_ || !work_.empty(); });
        if (work_.empty()) return; // ending, and nothing left to do
        const Work work = std::move(work_.front());
        work_.pop_front();
        lock.unlock();
        drop(work);
        lock.lock();
        done_.push_back(work.id);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(event_, &one, sizeof one);
    }
}

void PageDropper::drop(const Work& work) const {
    // Whole pages: a read the kernel sends is of whole pages, and so are those it locks for it.
    const int64_t page = std::max<long>(::sysconf(_SC_PAGESIZE), 1);
    Ranges keep = work.keep;
    std::sort(keep.begin(), keep.end());
    int64_t from = 0;
    for (const auto& [start, end] : keep) {
        const int64_t first = start / page * page;
        if (first > from)
            fuse_lowlevel_notify_inval_inode(session_, fuse_ino_t(work.ino), from, first - from);
        from = std::max(from, (end + page - 1) / page * page);
    }
    // Up to the end of the file, whatever its length (an inode the kernel no longer holds is nothing to
    // drop; the answer says so, and nothing else is to be done).
    fuse_lowlevel_notify_inval_inode(session_, fuse_ino_t(work.ino), from, 0);
}

} // namespace dmnfs_mount
