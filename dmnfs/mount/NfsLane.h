#pragma once

#include <nfsc/libnfs.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace dmnfs_mount {

struct DirEntry {
    std::string name;
    uint32_t mode = 0;
    uint64_t size = 0;
    uint64_t inode = 0;
};

// One call handed to a lane, and its result once `done`.
struct Call {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    int status = 0; // >= 0 on success (a read: the bytes read), else -errno
    // A read's bytes, from malloc: a FUSE answer may take them over as they are (take()).
    char* bytes = nullptr;
    size_t size = 0;
    nfs_stat_64 stat{};
    struct nfs_statvfs_64 statvfs {};
    nfsfh* file = nullptr;
    std::vector<DirEntry> entries;

    Call() = default;
    ~Call() { std::free(bytes); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Blocks until the call is done; its status.
    int wait();
    // Blocks until the call is done or the time is up; whether it is done.
    bool waitFor(std::chrono::milliseconds bound);
    // Hands the read's bytes over to the caller, who frees them.
    char* take() { return std::exchange(bytes, nullptr); }
    bool finished() {
        std::lock_guard lock(mutex);
        return done;
    }
    void finish(int result);
};
using CallPtr = std::shared_ptr<Call>;

// One NFS connection to the engine, run by a thread of its own through libnfs's asynchronous calls:
// FUSE threads hand it calls and wait for their results, so many calls are in flight on one connection
// at once. A lost connection fails every call with EIO, the calls in flight at once and every later one:
// the engine never drops a connection it serves, so it has gone, and a restarted engine is mounted
// afresh by the application. No call has a time limit while the connection stands (a read of a slow
// stream, or a lookup the engine holds for an announced name, may take minutes).
class NfsLane {
  public:
    NfsLane() = default;
    ~NfsLane();
    NfsLane(const NfsLane&) = delete;
    NfsLane& operator=(const NfsLane&) = delete;

    // Mounts the export (NFS and MOUNT on `port`); false with `error` set.
    bool connect(const std::string& host, int port, std::string* error);
    // Starts the lane's thread. Apart from connect(): a process that forks (to leave its caller) keeps
    // its connections but not its threads.
    void start();
    // Called once, from a lane's thread, when its connection is lost.
    static void onLost(std::function<void()> handler);
    bool lost() const { return lost_; }

    CallPtr stat(const std::string& path);
    CallPtr statvfs(const std::string& path);
    CallPtr list(const std::string& path);
    CallPtr open(const std::string& path);
    CallPtr read(nfsfh* file, uint64_t offset, size_t count);
    CallPtr close(nfsfh* file);

    // Calls handed to this lane and not done yet, for picking the least busy lane.
    int load() const { return load_; }

  private:
    using Start = std::function<int(nfs_context*, nfs_cb, void* token)>;
    using Finish = std::function<void(Call&, int status, void* data)>;
    struct Token {
        NfsLane* lane;
        CallPtr call;
        Finish finish;
    };
    struct Job {
        Start start;
        Token* token;
    };
    CallPtr submit(Start start, Finish finish);
    static void callback(int status, nfs_context* nfs, void* data, void* token);
    void run();
    void lose();
    void complete(Token* token, int status, void* data);

    nfs_context* nfs_ = nullptr;
    int wake_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::atomic<bool> lost_{false};
    std::atomic<int> load_{0};
    std::unordered_set<Token*> inFlight_; // the lane's thread only
};

} // namespace dmnfs_mount
