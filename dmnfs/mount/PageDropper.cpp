#include "PageDropper.h"

#include <linux/fuse.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dmnfs_mount {

namespace {

// A piece of work as it goes to the process: its id and inode, then the ranges kept, each two int64_t.
struct Header {
    uint64_t id = 0;
    uint64_t ino = 0;
};
// The most ranges one piece of work keeps: a message of them stays well within what the socket carries.
constexpr size_t kMaxRanges = 4096;
constexpr size_t kMaxMessage = sizeof(Header) + kMaxRanges * 2 * sizeof(int64_t);

// The kernel's request to drop an inode's pages from `offset` on, `length` bytes (0: to the end).
void notifyDrop(uint64_t ino, int64_t offset, int64_t length) {
    struct {
        fuse_out_header header;
        fuse_notify_inval_inode_out inval;
    } out{};
    static_assert(sizeof out == sizeof(fuse_out_header) + sizeof(fuse_notify_inval_inode_out));
    out.header.len = sizeof out;
    out.header.error = FUSE_NOTIFY_INVAL_INODE;
    out.inval.ino = ino;
    out.inval.off = offset;
    out.inval.len = length;
    // An inode the kernel no longer holds is nothing to drop; a connection that has ended, nothing to
    // drop either.
    [[maybe_unused]] const ssize_t n = ::write(PageDropper::kDevice, &out, sizeof out);
}

struct Work {
    uint64_t id = 0;
    uint64_t ino = 0;
    PageDropper::Ranges keep; // sorted
};

void drop(const Work& work) {
    // Whole pages: a read the kernel sends is of whole pages, and so are those it locks for it.
    const int64_t page = std::max<long>(::sysconf(_SC_PAGESIZE), 1);
    int64_t from = 0;
    for (const auto& [start, end] : work.keep) {
        const int64_t first = start / page * page;
        if (first > from) notifyDrop(work.ino, from, first - from);
        from = std::max(from, (end + page - 1) / page * page);
    }
    notifyDrop(work.ino, from, 0); // up to the end of the file, whatever its length
}

// How long the process waits, once the mounter has let it go, for the mounter to end. A mounter ends at
// once then; one that does not (stopped) is not waited on for good.
constexpr std::chrono::seconds kMounterEnds{10};

// Answers every request the kernel still has on the connection with EIO (those that want an answer):
// among them may be the reads of pages the drop under way waits on. Until `idle` says that drop is out of
// the kernel and the mounter has ended (its end of the device closed); then closes the clone, which ends
// the connection, and ends, which lets the helper's socket go.
[[noreturn]] void endOnceOver(int idle, const std::function<bool()>& busy) {
    ::fcntl(PageDropper::kDevice, F_SETFL, ::fcntl(PageDropper::kDevice, F_GETFL) | O_NONBLOCK);
    // The kernel hands a request only to a buffer that could hold its largest (a write of the most pages).
    const size_t page = size_t(std::max<long>(::sysconf(_SC_PAGESIZE), 4096));
    std::vector<char> buffer(page * (256 + 16));
    bool device = true;
    bool dropping = busy();
    bool mounter = ::fcntl(PageDropper::kMounter, F_GETFD) >= 0; // still running, as far as is known
    const auto giveUp = std::chrono::steady_clock::now() + kMounterEnds;
    for (;;) {
        int wait = -1;
        if (!dropping) {
            if (!mounter) break;
            wait = int(std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now())
                           .count());
            if (wait <= 0) break;
        }
        pollfd fds[3] = {{idle, POLLIN, 0},
                         {device ? PageDropper::kDevice : -1, POLLIN, 0},
                         {mounter ? PageDropper::kMounter : -1, POLLIN, 0}};
        if (::poll(fds, 3, wait) < 0 && errno != EINTR) ::_exit(1);
        if (fds[0].revents) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(idle, &count, sizeof count);
            dropping = busy();
        }
        if (fds[2].revents) mounter = false;
        if (!fds[1].revents) continue;
        const ssize_t n = ::read(PageDropper::kDevice, buffer.data(), buffer.size());
        if (n < 0) {
            // ENOENT: a request taken back (interrupted) before it was read. Anything else: the connection
            // has ended, and the drop with it.
            if (errno != EAGAIN && errno != EINTR && errno != ENOENT) device = false;
            continue;
        }
        if (size_t(n) < sizeof(fuse_in_header)) continue;
        fuse_in_header in;
        std::memcpy(&in, buffer.data(), sizeof in);
        if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET || in.opcode == FUSE_INTERRUPT)
            continue;
        const fuse_out_header out{sizeof(fuse_out_header), -EIO, in.unique};
        [[maybe_unused]] const ssize_t w = ::write(PageDropper::kDevice, &out, sizeof out);
    }
    // With no write on it under way, closing the clone releases it here and now: with the mounter's end
    // gone too, the connection has ended before the helper's socket goes with the process.
    ::close(PageDropper::kDevice);
    ::_exit(0);
}

} // namespace

PageDropper::PageDropper(int device, int unmounter) {
    int clone = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    // The mounter itself, which the process learns the end of from this (none where it cannot be had).
    const int mounter = ::pidfd_open(::getpid(), 0);
    uint32_t session = uint32_t(device);
    int ends[2] = {-1, -1};
    int started[2] = {-1, -1}; // closed by the child's exec, or told why it failed
    if (clone >= 0 && (::ioctl(clone, FUSE_DEV_IOC_CLONE, &session) != 0 ||
                       ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0 ||
                       ::pipe2(started, O_CLOEXEC) != 0)) {
        for (const int fd : {clone, ends[0], ends[1]})
            if (fd >= 0) ::close(fd);
        clone = -1;
    }
    if (clone < 0) {
        if (mounter >= 0) ::close(mounter);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // The clone, its end of the socket, the helper's socket and the mounter's descriptor where the
        // process looks for them, and no other file of the mounter's past the exec: not its end of the
        // device (the requests the mounter took must end with it), nor the caller's output (the mounter's
        // caller reads that until the mounter has started).
        const int report = ::fcntl(started[1], F_DUPFD_CLOEXEC, kMounter + 1);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const auto moved = [](int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD, kMounter + 1); };
        const int movedClone = moved(clone);
        const int movedEnd = moved(ends[1]);
        const int movedUnmounter = moved(unmounter);
        const int movedMounter = moved(mounter);
        // A place with nothing to put there is left empty.
        const auto place = [](int fd, int at) { return fd < 0 ? (::close(at), true) : ::dup2(fd, at) >= 0; };
        if (report >= 0 && null >= 0 && movedClone >= 0 && movedEnd >= 0 && ::dup2(null, STDIN_FILENO) >= 0 &&
            ::dup2(null, STDOUT_FILENO) >= 0 && ::dup2(null, STDERR_FILENO) >= 0 &&
            place(movedClone, kDevice) && place(movedEnd, kChannel) && place(movedUnmounter, kUnmounter) &&
            place(movedMounter, kMounter) && ::close_range(kMounter + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
            // Apart from the mounter's session: what ends that (a signal to its group) is no signal to
            // end this.
            ::setsid();
            char name[] = "dmnfs-mount";
            char* argv[] = {name, const_cast<char*>(kArgument), nullptr};
            ::execv("/proc/self/exe", argv);
        }
        const int error = errno;
        [[maybe_unused]] const ssize_t n = ::write(report >= 0 ? report : started[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(clone);
    if (mounter >= 0) ::close(mounter);
    ::close(ends[1]);
    ::close(started[1]);
    // Started once its exec has closed the pipe: the mounter's process is as it stays from here on.
    int error = 0;
    ssize_t n;
    while ((n = ::read(started[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    if (pid_ < 0 || n != 0) {
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        ::close(ends[0]);
        return;
    }
    channel_ = ends[0];
    ::fcntl(channel_, F_SETFL, ::fcntl(channel_, F_GETFL) | O_NONBLOCK);
}

PageDropper::~PageDropper() {
    if (channel_ >= 0) ::close(channel_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, WNOHANG);
}

bool PageDropper::post(uint64_t id, uint64_t ino, Ranges keep) {
    if (channel_ < 0) return false;
    std::sort(keep.begin(), keep.end());
    Ranges joined;
    for (const auto& range : keep) {
        if (!joined.empty() && range.first <= joined.back().second)
            joined.back().second = std::max(joined.back().second, range.second);
        else
            joined.push_back(range);
    }
    if (joined.size() > kMaxRanges) return false;
    std::vector<char> message(sizeof(Header) + joined.size() * 2 * sizeof(int64_t));
    const Header head{id, ino};
    std::memcpy(message.data(), &head, sizeof head);
    for (size_t i = 0; i < joined.size(); ++i) {
        const int64_t range[2] = {joined[i].first, joined[i].second};
        std::memcpy(message.data() + sizeof head + i * sizeof range, range, sizeof range);
    }
    return ::send(channel_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           ssize_t(message.size());
}

std::vector<uint64_t> PageDropper::done(bool* gone) {
    std::vector<uint64_t> out;
    for (;;) {
        uint64_t id = 0;
        const ssize_t n = ::recv(channel_, &id, sizeof id, MSG_DONTWAIT);
        if (n == ssize_t(sizeof id)) {
            out.push_back(id);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            *gone = true;
            if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        }
        return out;
    }
}

int PageDropper::run() {
    struct stat st {};
    if (::fstat(kDevice, &st) != 0 || !S_ISCHR(st.st_mode) || ::fstat(kChannel, &st) != 0 ||
        !S_ISSOCK(st.st_mode))
        return 2;
    // It ends when the mounter has gone, and not before: a drop left in the kernel would hold the
    // connection for good. Named apart from the mounter, so what ends mounters by name leaves it be.
    for (const int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE})
        std::signal(s, SIG_IGN);
    ::prctl(PR_SET_NAME, "dmnfs-pages");
    const int idle = ::eventfd(0, EFD_CLOEXEC);
    if (idle < 0) return 1;
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<Work> work;
    bool busy = false;
    std::thread([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            posted.wait(lock, [&] { return !work.empty(); });
            const Work next = std::move(work.front());
            work.pop_front();
            busy = true;
            lock.unlock();
            drop(next);
            [[maybe_unused]] const ssize_t n = ::send(kChannel, &next.id, sizeof next.id, MSG_NOSIGNAL);
            lock.lock();
            busy = false;
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t w = ::write(idle, &one, sizeof one);
        }
    }).detach();

    std::vector<char> message(kMaxMessage);
    for (;;) {
        const ssize_t n = ::recv(kChannel, message.data(), message.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < ssize_t(sizeof(Header))) break; // the mounter has gone
        Header head;
        std::memcpy(&head, message.data(), sizeof head);
        Work next{head.id, head.ino, {}};
        for (size_t at = sizeof head; at + 2 * sizeof(int64_t) <= size_t(n); at += 2 * sizeof(int64_t)) {
            int64_t range[2];
            std::memcpy(range, message.data() + at, sizeof range);
            next.keep.emplace_back(range[0], range[1]);
        }
        {
            std::lock_guard lock(mutex);
            work.push_back(std::move(next));
        }
        posted.notify_one();
    }
    {
        std::lock_guard lock(mutex);
        work.clear();
    }
    endOnceOver(idle, [&] {
        std::lock_guard lock(mutex);
        return busy;
    });
}

} // namespace dmnfs_mount
