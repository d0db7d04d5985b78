/*
 * Runs libnfs's asynchronous calls on a thread of the lane's own and lets other threads wait for
 * their results. submit queues a job and wakes the thread through an eventfd; run starts the job,
 * and complete fills the Call and then wakes its waiters. The mutex guards the queue and the stop
 * flag, while the set of calls in flight is left to the lane's thread as long as that runs.
 * connect must succeed before start, because the thread works on the mounted context. Once the
 * connection is lost, calls end with -EIO.
 */
#include "NfsLane.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace dmnfs_mount {

namespace {

std::mutex lostMutex;
std::function<void()> lostHandler;
std::once_flag lostOnce;

} // namespace

int Call::wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done; });
    return status;
}

// False means only that the bound passed first: the call is not cancelled and may still finish
// later.
bool Call::waitFor(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, [&] { return done; });
}

void Call::finish(int result) {
    {
        std::lock_guard lock(mutex);
        // The first result stands, so a later finish cannot change a status that a waiter may
        // already have read.
        if (done) return;
        status = result;
        done = true;
    }
    changed.notify_all();
}

void NfsLane::onLost(std::function<void()> handler) {
    std::lock_guard lock(lostMutex);
    lostHandler = std::move(handler);
}

NfsLane::~NfsLane() {
    // The thread is joined before the context and the eventfd go, since it uses both until it
    // leaves its loop. The write is needed because its poll has no time limit.
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (nfs_) nfs_destroy_context(nfs_);
    if (wake_ >= 0) ::close(wake_);
}

bool NfsLane::connect(const std::string& host, int port, std::string* error) {
    nfs_ = nfs_init_context();
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!nfs_ || wake_ < 0) {
        *error = "out of resources";
        return false;
    }
    // A dropped connection is an engine that has gone: fail, never reconnect behind the caller's back.
    nfs_set_autoreconnect(nfs_, 0);
    const std::string url =
        "nfs://" + host + "/?nfsport=" + std::to_string(port) + "&mountport=" + std::to_string(port);
    nfs_url* u = nfs_parse_url_dir(nfs_, url.c_str());
    const bool mounted = u && nfs_mount(nfs_, u->server, u->path) == 0;
    if (u) nfs_destroy_url(u);
    if (!mounted) {
        *error = nfs_get_error(nfs_);
        return false;
    }
    return true;
}

void NfsLane::start() {
    thread_ = std::thread([this] { run(); });
}

CallPtr NfsLane::submit(Start start, Finish finish) {
    auto call = std::make_shared<Call>();
    // A lost lane answers at once. If the loss comes just after this test, the job is still
    // queued, and run fails it with the same -EIO.
    if (lost_) {
        call->finish(-EIO);
        return call;
    }
    ++load_;
    // The token goes through libnfs as the callback's user data and holds a share of the call, so
    // the call outlives a caller that drops its pointer. Whichever of complete or run ends the
    // call deletes it.
    auto* token = new Token{this, call, std::move(finish)};
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({std::move(start), token});
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    return call;
}

void NfsLane::callback(int status, nfs_context*, void* data, void* token) {
    auto* t = static_cast<Token*>(token);
    t->lane->complete(t, status, data);
}

void NfsLane::complete(Token* token, int status, void* data) {
    // A call the loss already failed may still be called back while the context winds down.
    if (inFlight_.erase(token) == 0) {
        delete token;
        return;
    }
    // The result is stored before the call is marked done, so a waiter that wakes finds the fields
    // filled. It is skipped for a negative status, when `data` is not the operation's result.
    if (status >= 0 && token->finish) token->finish(*token->call, status, data);
    token->call->finish(status);
    --load_;
    delete token;
}

void NfsLane::lose() {
    // The exchange lets the body run once per lane, so no call is failed or taken off the load
    // twice.
    if (lost_.exchange(true)) return;
    for (Token* t : inFlight_) {
        t->call->finish(-EIO);
        --load_;
    }
    // The tokens stay: libnfs may still call back as it winds the context down.
    std::unordered_set<Token*> failed;
    // Emptying the set is what tells complete that a late callback's token was already accounted
    // for and has only to be deleted.
    failed.swap(inFlight_);
    for (Token* t : failed)
        t->call.reset();
    std::function<void()> handler;
    {
        std::lock_guard lock(lostMutex);
        handler = lostHandler;
    }
    // The handler runs outside the lock, so it may itself call onLost. The once flag is shared by
    // all lanes: if three lose their connections, it runs for the first alone.
    if (handler) std::call_once(lostOnce, handler);
}

void NfsLane::run() {
    for (;;) {
        std::deque<Job> jobs;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            // The whole queue is taken in one swap, so submitters are not held up while the calls
            // are started.
            jobs.swap(jobs_);
        }
        for (Job& job : jobs) {
            // In flight before it starts: libnfs may call back at once, from inside the start.
            inFlight_.insert(job.token);
            if (!lost_ && job.start(nfs_, &NfsLane::callback, job.token) == 0) continue;
            if (inFlight_.erase(job.token) == 0) continue; // called back, and failed, already
            job.token->call->finish(-EIO);
            --load_;
            delete job.token;
        }
        // A job queued after the swap has left the eventfd readable, so this poll returns at once
        // and the next round takes it. After a loss only the eventfd is polled, and the thread
        // stays to fail the jobs that still come.
        pollfd fds[2] = {{wake_, POLLIN, 0},
                         {nfs_get_fd(nfs_), short(lost_ ? 0 : nfs_which_events(nfs_)), 0}};
        if (::poll(fds, lost_ || fds[1].fd < 0 ? 1 : 2, -1) < 0 && errno != EINTR) continue;
        if (fds[0].revents) {
            uint64_t count;
            // One read resets the counter, however many submits raised it: three writes of 1 are
            // read as 3, and the next swap takes all three jobs.
            [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
        }
        if (!lost_ && fds[1].revents && nfs_service(nfs_, fds[1].revents) < 0) lose();
    }
}

CallPtr NfsLane::stat(const std::string& path) {
    // The path is captured by value, as the job starts later on the lane's thread, when the
    // caller's string may be gone.
    return submit([path](nfs_context* nfs, nfs_cb cb,
                         void* token) { return nfs_stat64_async(nfs, path.c_str(), cb, token); },
                  [](Call& call, int, void* data) { call.stat = *static_cast<nfs_stat_64*>(data); });
}

CallPtr NfsLane::statvfs(const std::string& path) {
    return submit(
        [path](nfs_context* nfs, nfs_cb cb, void* token) {
            return nfs_statvfs64_async(nfs, path.c_str(), cb, token);
        },
        [](Call& call, int, void* data) { call.statvfs = *static_cast<struct nfs_statvfs_64*>(data); });
}

CallPtr NfsLane::list(const std::string& path) {
    return submit([path](nfs_context* nfs, nfs_cb cb,
                         void* token) { return nfs_opendir_async(nfs, path.c_str(), cb, token); },
                  [this](Call& call, int, void* data) {
                      auto* dir = static_cast<nfsdir*>(data);
                      // libnfs has fetched the whole folder by the time it calls back, so this
                      // loop walks memory and does not hold up the lane on the network.
                      while (nfsdirent* e = nfs_readdir(nfs_, dir)) {
                          if (!std::strcmp(e->name, ".") || !std::strcmp(e->name, "..")) continue;
                          call.entries.push_back({e->name, e->mode, e->size, e->inode});
                      }
                      nfs_closedir(nfs_, dir);
                  });
}

CallPtr NfsLane::open(const std::string& path) {
    return submit([path](nfs_context* nfs, nfs_cb cb,
                         void* token) { return nfs_open_async(nfs, path.c_str(), O_RDONLY, cb, token); },
                  [](Call& call, int, void* data) { call.file = static_cast<nfsfh*>(data); });
}

// `file` must come from an open on this same lane, since a libnfs file handle belongs to the
// context that opened it.
CallPtr NfsLane::read(nfsfh* file, uint64_t offset, size_t count) {
    return submit(
        [file, offset, count](nfs_context* nfs, nfs_cb cb, void* token) {
            return nfs_pread_async(nfs, file, offset, count, cb, token);
        },
        [](Call& call, int status, void* data) {
            // libnfs's buffer lasts only for the callback, hence the copy. At the end of the file
            // the status is 0: one byte is allocated, so that `bytes` is not null, and `size` is
            // 0.
            call.bytes = static_cast<char*>(std::malloc(std::max(status, 1)));
            if (!call.bytes) return;
            std::memcpy(call.bytes, data, size_t(status));
            call.size = size_t(status);
        });
}

// Nothing is to be stored from a close, so its finish is empty and complete passes over it; the
// status still reaches the waiter.
CallPtr NfsLane::close(nfsfh* file) {
    return submit(
        [file](nfs_context* nfs, nfs_cb cb, void* token) { return nfs_close_async(nfs, file, cb, token); },
        {});
}

} // namespace dmnfs_mount
