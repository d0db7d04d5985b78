#include "SocketWriter.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cerrno>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <utility>

namespace qm::dmnfs {

SocketWriter::SocketWriter() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
    thread_ = std::thread([this] { run(); });
}

SocketWriter::~SocketWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    // A channel may be in both lists, or twice in one (as it closes): each descriptor is closed once.
    for (const auto& [fd, channel] : waiting_)
        listed_.push_back(channel);
    for (const ChannelPtr& channel : listed_)
        if (channel->fd >= 0) ::close(std::exchange(channel->fd, -1));
    ::close(wake_);
    ::close(epoll_);
}

SocketWriter::ChannelPtr SocketWriter::open(int fd, qint64 roomMark, std::function<void()> roomAgain) {
    auto channel = std::make_shared<Channel>();
    channel->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    channel->roomMark = roomMark;
    channel->roomAgain = std::move(roomAgain);
    return channel;
}

void SocketWriter::list(const ChannelPtr& channel) {
    {
        std::lock_guard lock(mutex_);
        listed_.push_back(channel);
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

void SocketWriter::reserve(const ChannelPtr& channel, qint64 bytes) {
    channel->pending += bytes;
}

void SocketWriter::send(const ChannelPtr& channel, std::initializer_list<QByteArray> pieces,
                        qint64 reserved) {
    bool wasListed = true;
    {
        std::lock_guard lock(channel->mutex);
        if (channel->closed || channel->fd < 0) return;
        qint64 added = -reserved;
        for (const QByteArray& piece : pieces) {
            if (piece.isEmpty()) continue;
            channel->queue.push_back(piece);
            added += piece.size() + kPieceOverhead;
        }
        channel->pending += added;
        std::swap(wasListed, channel->listed);
    }
    if (!wasListed) list(channel);
}

bool SocketWriter::full(const ChannelPtr& channel) {
    if (channel->pending <= channel->roomMark) return false;
    channel->waitingForRoom = true;
    return channel->pending > channel->roomMark; // it may have drained meanwhile
}

void SocketWriter::close(const ChannelPtr& channel) {
    std::deque<QByteArray> dropped; // freed outside the lock
    {
        std::lock_guard lock(channel->mutex);
        if (channel->closed) return;
        channel->closed = true;
        channel->pending = 0;
        // While the thread writes from the queue it drops it itself, once it is done.
        if (!channel->writing) {
            dropped.swap(channel->queue);
            channel->sentOfFirst = 0;
        }
        channel->listed = true;
    }
    // The thread closes the descriptor (it may be writing to it right now), even for a channel that
    // waits for room on a socket whose client never reads.
    list(channel);
}

bool SocketWriter::flush(const ChannelPtr& channel) {
    std::unique_lock lock(channel->mutex);
    while (!channel->queue.empty()) {
        iovec iov[64];
        int count = 0;
        for (auto it = channel->queue.begin(); it != channel->queue.end() && count < 64; ++it, ++count) {
            const qsizetype skip = count == 0 ? channel->sentOfFirst : 0;
            iov[count] = {const_cast<char*>(it->constData() + skip), size_t(it->size() - skip)};
        }
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = size_t(count);
        // The queue is not touched by others while this writes from it (a close leaves it to this
        // thread); writing under the lock would hold up every answer handed over meanwhile.
        channel->writing = true;
        lock.unlock();
        const ssize_t sent = ::sendmsg(channel->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        lock.lock();
        channel->writing = false;
        if (channel->closed) {
            channel->queue.clear();
            return true;
        }
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            // The client has gone: nothing more to write; the loop notices on its side.
            qint64 dropped = -channel->sentOfFirst;
            for (const QByteArray& piece : channel->queue)
                dropped += piece.size() + kPieceOverhead;
            channel->pending -= dropped;
            channel->queue.clear();
            channel->sentOfFirst = 0;
            break;
        }
        qsizetype left = sent;
        channel->pending -= sent;
        while (left > 0) {
            const qsizetype rest = channel->queue.front().size() - channel->sentOfFirst;
            if (left < rest) {
                channel->sentOfFirst += left;
                break;
            }
            left -= rest;
            channel->queue.pop_front();
            channel->pending -= kPieceOverhead;
            channel->sentOfFirst = 0;
        }
    }
    if (channel->waitingForRoom && channel->pending <= channel->roomMark &&
        channel->waitingForRoom.exchange(false))
        QMetaObject::invokeMethod(QCoreApplication::instance(), channel->roomAgain, Qt::QueuedConnection);
    return true;
}

void SocketWriter::finish(const ChannelPtr& channel) {
    if (channel->fd < 0) return; // finished already (a channel may be listed twice as it closes)
    if (auto it = waiting_.find(channel->fd); it != waiting_.end() && it->second == channel) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, channel->fd, nullptr);
        waiting_.erase(it);
    }
    std::deque<QByteArray> dropped;
    {
        std::lock_guard lock(channel->mutex);
        dropped.swap(channel->queue);
        ::close(channel->fd);
        channel->fd = -1;
        channel->listed = false;
    }
}

void SocketWriter::run() {
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epoll_, events, 64, -1);
        // The wake-up is cleared before the list is taken, never after: a channel listed in between
        // would have its wake-up cleared too and wait, unwritten, until some other channel is listed.
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd != wake_) continue;
            uint64_t count;
            [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
        }
        std::vector<ChannelPtr> work;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            work.swap(listed_);
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == wake_) continue;
            // Room again on a socket that was full.
            auto it = waiting_.find(events[i].data.fd);
            if (it == waiting_.end()) continue;
            work.push_back(it->second);
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
            waiting_.erase(it);
        }
        for (size_t i = 0; i < work.size(); ++i) {
            const ChannelPtr channel = work[i];
            bool closed;
            {
                std::lock_guard lock(channel->mutex);
                closed = channel->closed;
            }
            if (closed) {
                finish(channel);
                continue;
            }
            if (waiting_.count(channel->fd)) continue; // it waits for room already
            const bool done = flush(channel);
            std::unique_lock lock(channel->mutex);
            if (channel->closed) {
                lock.unlock();
                finish(channel);
                continue;
            }
            if (!done) {
                epoll_event e{};
                e.events = EPOLLOUT;
                e.data.fd = channel->fd;
                ::epoll_ctl(epoll_, EPOLL_CTL_ADD, channel->fd, &e);
                waiting_[channel->fd] = channel;
                continue;
            }
            if (channel->queue.empty())
                channel->listed = false;
            else
                work.push_back(channel); // more came while it wrote
        }
    }
}

} // namespace qm::dmnfs
