#pragma once

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qm::dmnfs {

// Block buffers whose memory is already in place. The first write to a page the process has never used
// is slow (tens of microseconds a page on a busy machine, several milliseconds a block), and every block
// the engine keeps in memory is such a buffer until the in-memory cache is full: paid on the event loop,
// it delays the very read that waits for the block. A thread of its own makes the next few ahead of
// need, writing every page of each, so the loop only takes one.
class ReadyBuffers {
public:
    // Keeps up to `keep` buffers of `size` bytes ready.
    ReadyBuffers(qint64 size, int keep);
    ~ReadyBuffers();
    ReadyBuffers(const ReadyBuffers&) = delete;
    ReadyBuffers& operator=(const ReadyBuffers&) = delete;

    // A ready buffer of `size` zero bytes, another made in its place; an empty one when none is ready
    // yet (the caller makes its own then).
    QByteArray take();
    // Waits until a buffer is ready (tests).
    void waitReady();

private:
    void run();

    const qint64 size_;
    const int keep_;
    std::mutex mutex_;
    std::condition_variable wanted_; // the maker: a buffer was taken, or stop
    std::condition_variable made_;   // waitReady: a buffer was made
    std::deque<QByteArray> ready_;
    bool stopping_ = false;
    std::thread maker_;
};

} // namespace qm::dmnfs
