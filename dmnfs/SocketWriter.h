#pragma once

#include <QByteArray>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qm::dmnfs {

// Writes the answers of the NFS connections on a thread of its own: the copy into the kernel, and the
// loopback's delivery of the bytes to the client that comes with it, cost the engine's loop nothing,
// and an answer's bytes (a 1 MiB read) are never copied on the way.
class SocketWriter {
  public:
    // One connection's bytes on their way out, in order.
    struct Channel {
        int fd = -1; // a duplicate: the connection may close its own at any time
        std::mutex mutex;
        std::deque<QByteArray> queue;
        qsizetype sentOfFirst = 0;
        bool writing = false; // the thread writes from `queue` without the lock
        // Queued bytes (and their overhead) and the answers reserved, less what was written.
        std::atomic<qint64> pending{0};
        std::atomic<bool> waitingForRoom{false};
        std::function<void()> roomAgain; // posted to the loop once `pending` falls below the mark
        qint64 roomMark = 0;
        bool closed = false;
        bool listed = false; // in the writer's list of channels to write
    };
    using ChannelPtr = std::shared_ptr<Channel>;

    SocketWriter();
    ~SocketWriter();
    SocketWriter(const SocketWriter&) = delete;
    SocketWriter& operator=(const SocketWriter&) = delete;

    // What a queued piece costs beyond its bytes (its buffer's header and the queue's slot), so that a
    // flood of small answers counts for what it holds.
    static constexpr qint64 kPieceOverhead = 64;

    // A channel to the socket `fd`. `roomAgain` runs on the loop's thread when a channel that had more
    // than `roomMark` bytes pending (and was asked to tell, see full()) has fewer again.
    ChannelPtr open(int fd, qint64 roomMark, std::function<void()> roomAgain);
    // Counts `bytes` as pending before they exist: an answer being made, which send() then stands for.
    static void reserve(const ChannelPtr& channel, qint64 bytes);
    // Queues the pieces, in order, and has the thread write them; `reserved`: what reserve() counted
    // for them.
    void send(const ChannelPtr& channel, std::initializer_list<QByteArray> pieces, qint64 reserved = 0);
    // Whether more than the mark is pending; if so, `roomAgain` will be posted once it is not.
    static bool full(const ChannelPtr& channel);
    // Whether `bytes` more would stay within the mark.
    static bool fits(const ChannelPtr& channel, qint64 bytes) {
        return channel->pending + bytes <= channel->roomMark;
    }
    // Drops what is queued at once (or, while the thread writes from it, as soon as it is done) and
    // closes the channel's descriptor on the thread.
    void close(const ChannelPtr& channel);

  private:
    void list(const ChannelPtr& channel);
    void run();
    // Takes a closed channel off the thread's lists and closes its descriptor.
    void finish(const ChannelPtr& channel);
    // Writes what the socket takes; false when the socket is full (the thread then waits for room).
    bool flush(const ChannelPtr& channel);

    int epoll_ = -1;
    int wake_ = -1;
    std::mutex mutex_;
    std::vector<ChannelPtr> listed_;
    bool stopping_ = false;
    std::unordered_map<int, ChannelPtr> waiting_; // by descriptor: channels waiting for room (thread only)
    std::thread thread_;
};

} // namespace qm::dmnfs
