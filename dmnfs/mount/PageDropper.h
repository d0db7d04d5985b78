#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

struct fuse_session;

namespace dmnfs_mount {

// Has the kernel drop the pages it holds of an inode, on a thread of its own. The kernel waits for each
// page it drops to be unlocked, and a page under a read stays locked until that read is answered: from
// the thread that answers the reads this could wait for itself. So the serving thread posts the work and
// goes on serving, and learns that it is done from fd(), which it polls beside the rest.
class PageDropper {
  public:
    // Byte ranges [from, to) of the inode whose pages stay (reads of them under way).
    using Ranges = std::vector<std::pair<int64_t, int64_t>>;

    explicit PageDropper(fuse_session* session);
    // Ends the thread once the work posted is done.
    ~PageDropper();
    PageDropper(const PageDropper&) = delete;
    PageDropper& operator=(const PageDropper&) = delete;

    // Whether it can tell when its work is done (else it is of no use).
    bool ok() const { return event_ >= 0; }
    // Readable once a piece of work is done.
    int fd() const { return event_; }
    // Drops every page of `ino` but those within `keep`; `id` comes back from done() after that.
    void post(uint64_t id, uint64_t ino, Ranges keep);
    // The work done since the last call, by id.
    std::vector<uint64_t> done();

  private:
    struct Work {
        uint64_t id = 0;
        uint64_t ino = 0;
        Ranges keep;
    };
    void run();
    void drop(const Work& work) const;

    fuse_session* session_;
    int event_ = -1;
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Work> work_;
    std::vector<uint64_t> done_;
    bool ending_ = false;
    std::thread thread_;
};

} // namespace dmnfs_mount
