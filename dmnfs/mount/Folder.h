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

#include <sys/stat.h>

#include "NfsConnection.h"
#include "PageDropper.h"

struct fuse_req;
struct READ3res;
struct fuse_session;
struct fuse_lowlevel_ops;

namespace dmnfs_mount {

// The engine's export as FUSE's low-level API asks for it, served by one thread that polls the FUSE
// device and the NFS connections together: a request becomes one NFS call by file handle, sent from the
// thread that read the request, and is answered from inside the call's callback on that same thread.
// No request waits for another, and nothing is handed between threads, so a cold open and read costs
// the engine's own two calls (LOOKUP, READ) and nothing more.
//
// An inode is one version of a file (a folder has only one): the kernel keeps a file's pages by its
// inode, so a reader that opened one version reads its pages, never another's. Each is known with the
// file's handle for as long as the kernel holds it (its lookup count, taken by lookup and readdirplus,
// given back by forget); what the kernel shows as its number is the file's NFS file id. Open needs no
// call (the handle is known, and NFSv3 has nothing to open or close). Files are read through the
// kernel's page cache: it answers small reads from what it read ahead, and a file's pages stay valid
// from one open to the next while its size stays the one it had when they were read. A reader that
// goes on and on is read ahead of here as well, in large calls several at once, which the kernel's
// read-ahead never keeps out.
//
// A file's time is its version (the engine gives a file whose source changed another one; a new size
// alone is its length learnt). A new change time alone is the engine's word that it dropped what it held
// of the version (its source named the bytes anew, and they may differ where it did not compare them): the
// kernel drops the pages it holds of the file then, so an open under way reads on in what the engine
// serves from there, never in pages from before beside it; the reads that were waiting on the engine as
// it was learnt are answered once the pages are gone, and an answer from before it is asked again. Every
// answer tells the version the engine has now; a new one becomes an inode of its own, handed to the kernel at
// its next lookup or listing, and the older inode's file is gone: opening it is answered ESTALE (the kernel
// then looks the name up afresh and opens the new one), and a read its pages do not answer fails. An answer
// is taken as news only when nothing newer was learnt of the file since its call went out, so a lookup or
// listing answered before a change never sets a file back to its older version.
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

    // Starts what serving `session` needs beside the serving thread: the process that has the kernel drop
    // pages (without it, the pages of a file whose held bytes the engine dropped go at its next open only),
    // which holds `unmounter`, the socket of the helper that takes the folder off (-1: none), until the
    // connection has ended. While the calling thread is the process's only one (it forks), before the
    // folder is said to be served.
    void startDropper(fuse_session* session, int unmounter);
    // Serves `session` on the calling thread until the folder is unmounted or its connection aborted
    // (0), or reading the FUSE device fails (1). When the engine has gone (a connection lost), every
    // request waiting fails with EIO, the folder is taken off and the process ends.
    int serve(fuse_session* session);
    // Lets the process that drops pages go, without waiting on a drop it has under way: it ends on its
    // own once that is out of the kernel. Before the session goes.
    void finish();

  private:
    // One inode: a folder, or one version of a file.
    struct Node {
        std::string handle;
        uint64_t fileid = 0;
        uint64_t lookups = 0;
        bool file = false;       // a regular file: each of its versions is a node of its own
        bool superseded = false; // a later version of its file is known
        // Its attributes as last answered, and its size and change time as they were when it was last
        // opened.
        struct stat st {};
        int64_t openedSize = -1;
        timespec openedChange{};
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
    // What is known of a file (or folder), by its file id: its newest size and time and when they were
    // learnt, the node of that version once the kernel has been handed one, and how many nodes of it
    // there are. It goes with its last node, unless the file's version changed.
    struct Known {
        bool file = false;
        int64_t size = -1;
        timespec mtime{};
        timespec ctime{}; // a new one: the engine dropped what it held of the version
        uint64_t learnt = 0;
        uint64_t node = 0;
        int nodes = 0;
        bool changed = false;
    };
    struct Listing;
    struct Call;
    // The kernel dropping the pages of a node (a new change time of its file), and the reads held back
    // until it has.
    struct Drop {
        uint64_t id = 0;
        struct Held {
            fuse_req* req;
            std::string bytes;
        };
        std::vector<Held> held;
        bool again = false; // another new change time was learnt meanwhile: the pages go once more
    };
    // What a READ's answer brought: bytes of the node's own version and of what the engine holds of it
    // now, no bytes for it (failed, or of another version), or bytes from before the engine dropped
    // what it held (an answer that lagged behind a newer one), to be asked for again.
    enum class ReadOutcome { Bytes, Failed, Stale };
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
    // The node to hand the kernel for what an answer said of a file (its id, handle and attributes),
    // made when there is none yet; `sentAt`: learnt_ when the answer's call went out.
    uint64_t nodeFor(uint64_t fileid, const std::string& handle, const struct stat& st, uint64_t sentAt);
    // Takes in attributes an answer brought of a file, unless something was learnt of the file since
    // its call went out (the answer may then be older than what is known). A new time of a file is a
    // new version, whose node supersedes the others; anything else changes the newest node in place.
    // The newest node when its attributes changed in place (the kernel is to ask for them afresh), else 0.
    uint64_t learn(uint64_t fileid, const struct stat& st, uint64_t sentAt);
    // Takes in what a READ's answer said of the node's file.
    ReadOutcome readOf(uint64_t ino, const READ3res& res, uint64_t sentAt);
    // Takes one lookup of the node for the kernel.
    void hold(uint64_t ino) { ++nodes_.at(ino).lookups; }
    // Lets a node go once the kernel holds it no more.
    void prune(uint64_t ino);
    // The kernel asks for the node's attributes afresh at its next use. Only its attributes: dropping
    // pages from this thread could wait on a read it serves (dropPages does that on a thread of its own).
    void refreshAttributes(uint64_t ino);
    // The kernel drops the pages it holds of the node, but those of the node's reads waiting on the engine
    // (locked until they are answered, and filled with what the engine serves now). The first few of those
    // reads are held back until it has, so that their readers, reading on, meet no page from before.
    void dropPages(uint64_t ino);
    // Answers the reads held back for the drops that are done, or for every drop once the process that
    // drops pages has gone.
    void pagesDropped();
    void answerHeld(Drop& drop);
    // Holds back a read kept out of its node's drop, with its bytes, while that drop is under way.
    bool holdBack(const Call& call, const char* bytes, size_t size);
    // Whether the pages the kernel holds of the file may be kept as it is opened (its size and change
    // time have not changed since it was last opened).
    bool keepsCache(uint64_t ino);
    void forget(uint64_t ino, uint64_t count);

    void lookup(fuse_req* req, uint64_t parent, const char* name);
    void getattr(fuse_req* req, uint64_t ino);
    void read(fuse_req* req, uint64_t ino, size_t size, int64_t offset);
    // Sends a READ for the request (again, when `kept` is not 0, under the drop that kept it).
    void sendRead(fuse_req* req, uint64_t ino, size_t size, int64_t offset, uint64_t kept);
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
    std::unordered_map<uint64_t, Node> nodes_;  // by inode
    std::unordered_map<uint64_t, Known> files_; // by file id
    uint64_t nextInode_ = 2;
    uint64_t learnt_ = 0; // raised whenever what is known of a file changes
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
    // Started as the folder is served, let go by finish().
    std::unique_ptr<PageDropper> dropper_;
    std::unordered_map<uint64_t, Drop> drops_; // under way, by node
    uint64_t dropIds_ = 0;
    int heldReads_ = 0;        // over all drops
    Call* replying_ = nullptr; // the call whose answer is being taken in
};

} // namespace dmnfs_mount
