#pragma once

#include <cstdint>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace dmnfs_mount {

// Has the kernel drop the pages it holds of an inode, from a process of its own. The kernel waits for each
// page it drops to be unlocked, and a page under a read stays locked until that read is answered: from the
// thread that answers the reads this could wait for itself. Nor may it be another thread of the mounter: one
// waiting so inside a write to the FUSE device holds the device open, and with it the connection and every
// read it waits on, so a mounter killed meanwhile never ends (its other threads gone, that one waiting for
// good). So the drops are written through a clone of the device that a process of their own holds; the
// serving loop posts its work over a socket and learns there what is done, and the mounter ends without
// waiting on them. The mounter's own end of the device closing fails the requests it took and did not
// answer; once the socket closes, the dropping process fails whatever the kernel still asks on the
// connection until its drop under way is out of the kernel and the mounter has ended, and ends, which ends
// the connection.
//
// The helper that takes the folder off once the mounter has gone (auto_unmount) takes it off only if the
// connection has ended by the time it looks: a look while the clone still holds it becomes a request the
// connection's end then fails, and the helper leaves the dead folder mounted. So the process holds the
// helper's socket as well and lets it go last, once the mounter has ended and its own clone is closed: the
// helper is told only when the connection is over.
class PageDropper {
  public:
    // Byte ranges [from, to) of the inode whose pages stay (reads of them under way).
    using Ranges = std::vector<std::pair<int64_t, int64_t>>;

    // Starts the process, on a clone of the session's FUSE device `device`, holding `unmounter` (the
    // socket of the helper that takes the folder off; -1: none). From a process with no other thread (it
    // forks).
    PageDropper(int device, int unmounter);
    // Lets the process go without waiting for it: it ends once the drop it is doing is done.
    ~PageDropper();
    PageDropper(const PageDropper&) = delete;
    PageDropper& operator=(const PageDropper&) = delete;

    // Whether the process runs (else it is of no use).
    bool ok() const { return channel_ >= 0; }
    // Readable once a piece of work is done, or once the process has gone.
    int fd() const { return channel_; }
    // Drops every page of `ino` but those within `keep`; `id` comes back from done() after that. False
    // when the work could not be posted (the process has gone, or has too much of it).
    bool post(uint64_t id, uint64_t ino, Ranges keep);
    // The work done since the last call, by id; `gone` is set once the process has ended (and nothing
    // more will be done).
    std::vector<uint64_t> done(bool* gone);

    // The process: started as the mounter with this one argument, on the clone and the socket it is
    // handed as kDevice and kChannel, with the helper's socket as kUnmounter and the mounter's process
    // descriptor as kMounter where there are those. Its exit status.
    static constexpr const char* kArgument = "--drop-pages";
    static constexpr int kDevice = 3;
    static constexpr int kChannel = 4;
    static constexpr int kUnmounter = 5;
    static constexpr int kMounter = 6;
    static int run();

  private:
    int channel_ = -1;
    pid_t pid_ = -1;
};

} // namespace dmnfs_mount
