#pragma once

#include <cstdint>
#include <ctime>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "NfsConnection.h"

struct fuse_req;
struct stat;
struct fuse_session;
struct fuse_lowlevel_ops;

namespace dmnfs_mount {

// The engine's export as FUSE's low-level API asks for it, served by one thread that polls the FUSE
// device and the NFS connections together: a request becomes one NFS call by file handle, sent from the
// thread that read the request, and is answered from inside the call's callback on that same thread.
// No request waits for another, and nothing is handed between threads, so a cold open and read costs
// the engine's own two calls (LOOKUP, READ) and nothing more.
//
// An inode is the file's NFS file id, known with its handle for as long as the kernel holds it (its
// lookup count, taken by lookup and readdirplus, given back by forget). Open needs no call (the handle
// is known, and NFSv3 has nothing to open or close). Files are read through the kernel's page cache: it
// answers small reads from what it read ahead, and a file's pages stay valid from one open to the next
// while its size and time stay those it had when they were read. A reader that goes on and on is read
// ahead of here as well, in large calls several at once, which the kernel's read-ahead never keeps out.
//
// A file's time is its version (the engine gives a file whose source changed another one; a new size
// alone is its length learnt): an open file reads the version it was opened at, and a read that would
// give it another version's bytes fails instead. Every read's answer tells the version the engine read;
// a new one is passed on to the kernel, which then drops the pages it kept of the file.
class Folder {
  public:
    // `root` carries only the root's own attributes and the folder's statistics, so a liveness probe
    // never waits behind a stalled read; `data` carries the rest.
    Folder(std::unique_ptr<NfsConnection> root, std::vector<std::unique_ptr<NfsConnection>> data,
           std::string rootHandle, uint64_t rootFileid);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The operations for fuse_session_new, whose user data is this folder.
    static const fuse_lowlevel_ops& operations();

    // Serves `session` on the calling thread until the folder is unmounted or its connection aborted
    // (0), or reading the FUSE device fails (1). When the engine has gone (a connection lost), every
    // request waiting fails with EIO, the folder is taken off and the process ends.
    int serve(fuse_session* session);

  private:
    struct Node {
        std::string handle;
        uint64_t lookups = 0;
        // Its size and time as last answered, and as they were when it was last opened.
        struct Version {
            int64_t size = -1;
            timespec mtime{};
            bool operator==(const Version& o) const {
                return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
            }
        };
        Version now, opened;
        // A reader that goes on and on is read ahead of, in large calls several at once, farther than
        // the kernel's own read-ahead (128 KiB) reaches: its next requests are answered from here
        // without a round trip to the engine.
        struct Ahead {
            int64_t next = -1;                     // where the last read ended
            int64_t run = 0;                       // bytes read in a row up to there
            int64_t sentTo = 0;                    // how far the calls sent ahead reach
            std::map<int64_t, std::string> chunks; // those that came, by offset
            uint64_t generation = 0;               // raised when what was read ahead no longer holds
            uint64_t lastUse = 0;
        } ahead;
    };
    struct Listing;
    struct Call;
    static void onReply(rpc_context*, int status, void* data, void* call);
    static void onInterrupt(fuse_req* req, void* call);

    Call* newCall(fuse_req* req, NfsConnection& via);
    template <class Args> void send(Call* call, int (*start)(rpc_context*, rpc_cb, Args*, void*), Args& args);
    void answerInterrupted();
    // Answers with EINTR the interrupted calls of a kind the engine answers at once that it has not
    // answered within their grace; the time until the next such grace ends (-1: none waits).
    int answerOverdue();
    // Fails every request still waiting on the engine with EIO.
    void failWaiting();
    [[noreturn]] void leave();

    NfsConnection& leastBusy();
    NfsConnection& connectionFor(uint64_t ino) { return ino == 1 ? *root_ : leastBusy(); }
    const std::string* handleOf(uint64_t ino) const;
    uint64_t inodeOf(uint64_t fileid) const;
    void remember(uint64_t ino, const std::string& handle, const struct stat& st);
    // True when they are another version of the file than the one known.
    bool noteAttributes(uint64_t ino, const struct stat& st);
    // Attributes an answer brought, unless they are what was known as its call went out: an answer that
    // another overtook then tells nothing new. True when the file changed.
    bool learn(uint64_t ino, const struct stat& st, const Node::Version& sentUnder);
    // The kernel asks for the file's attributes afresh at its next use (and, its time changed, drops the
    // pages it kept). Only its attributes: dropping pages from this thread could wait on a read it serves.
    void refreshAttributes(uint64_t ino);
    // A time as one number: the version an open file was opened at (its fh).
    static uint64_t stampOf(const timespec& t) {
        return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
    }
    // Whether the pages the kernel holds of the file may be kept as it is opened (it has not changed
    // since it was last opened).
    bool keepsCache(uint64_t ino);
    void forget(uint64_t ino, uint64_t count);

    void lookup(fuse_req* req, uint64_t parent, const char* name);
    void getattr(fuse_req* req, uint64_t ino);
    // `openedAt`: the version its open file reads (stampOf).
    void read(fuse_req* req, uint64_t ino, size_t size, int64_t offset, uint64_t openedAt);
    // Answers a read from what was read ahead of its reader, if that holds all of it.
    bool answerFromAhead(fuse_req* req, Node& node, size_t size, int64_t offset);
    // Notes a read of the node and sends the calls that keep its reader's read-ahead full.
    void readAhead(uint64_t ino, Node& node, size_t size, int64_t offset);
    void dropAhead(Node& node);
    void statfs(fuse_req* req);
    void readdir(fuse_req* req, std::shared_ptr<Listing> listing, size_t size, int64_t offset, bool plus);
    void answerListing(fuse_req* req, Listing& listing, size_t size, int64_t offset, bool plus);

    std::unique_ptr<NfsConnection> root_;
    std::vector<std::unique_ptr<NfsConnection>> data_;
    const uint64_t rootFileid_;
    std::unordered_map<uint64_t, Node> nodes_;
    fuse_session* session_ = nullptr;
    std::unordered_set<Call*> calls_; // sent and not called back yet
    std::vector<Call*> interrupted_;  // interrupted since the last request libfuse processed
    // Interrupted calls the engine answers at once (listings, lookups, attributes), each with the end of
    // its grace: a harmless signal to their caller must not cut a listing short or fail a look at a file.
    std::vector<std::pair<Call*, std::chrono::steady_clock::time_point>> patient_;
    bool ending_ = false;
    int64_t aheadBytes_ = 0; // read ahead (come or coming) over all nodes, held to kMaxAheadBytes
    uint64_t uses_ = 0;
    uint64_t generations_ = 0;
};

} // namespace dmnfs_mount
