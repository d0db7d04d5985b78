#define FUSE_USE_VERSION 312

#include "Folder.h"

#include <fuse_lowlevel.h>
#include <nfsc/libnfs-raw-nfs.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace dmnfs_mount {

namespace {

// How long the kernel may trust a name and its attributes before asking again.
constexpr double kTimeout = 1.0;
// How long an interrupted call of a kind the engine answers at once waits for that answer before its
// caller is let go with EINTR (an engine that no longer answers at all).
// DMNFS_MOUNT_INTERRUPT_GRACE_MS sets another (tests).
std::chrono::milliseconds interruptGrace() {
    static const std::chrono::milliseconds grace = [] {
        const char* set = std::getenv("DMNFS_MOUNT_INTERRUPT_GRACE_MS");
        const long ms = set ? std::strtol(set, nullptr, 10) : 0;
        return ms > 0 && ms <= 60'000 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(5'000);
    }();
    return grace;
}
// What a listing asks of the engine at once: a big folder is listed in few calls.
constexpr count3 kListingNames = 64 << 10;
constexpr count3 kListingBytes = 256 << 10;
// FUSE requests read in one go before the connections are looked at again.
constexpr int kBatch = 64;
// The inode of a listing's ".." (not known here, and not needed by anyone).
constexpr fuse_ino_t kUnknownInode = 0xffffffff;
// Read-ahead of a reader that goes on and on: once it has read this much in a row, calls of a block
// each are kept out ahead of it, as far as a quarter of what it has read in a row and at most the
// window. The engine reads ahead of these calls by half of their run in turn, so what is fetched for a
// reader stays within twice what it reads (a probe never starts it). Over all readers, at most
// kMaxAheadBytes is held or coming; the reader read least lately makes room first.
constexpr int64_t kAheadAfter = 4 << 20;
constexpr int64_t kAheadCall = 1 << 20;
constexpr int64_t kAheadWindow = 8 << 20;
constexpr int64_t kMaxAheadBytes = 64 << 20;
// Reads held back while the kernel drops a file's pages, over all files. Each holds one of the kernel's
// background requests (12 unless it is told otherwise), and a reader that needs one of those to send a
// read of pages it has locked holds up the drop: so the held ones stay well below that.
constexpr int kMaxHeldReads = 4;

nfs_fh3 fh(const std::string& handle) {
    nfs_fh3 out{};
    out.data.data_len = u_int(handle.size());
    out.data.data_val = const_cast<char*>(handle.data());
    return out;
}

int errnoOf(nfsstat3 status) {
    switch (status) {
    case NFS3ERR_PERM:
        return EPERM;
    case NFS3ERR_NOENT:
        return ENOENT;
    case NFS3ERR_ACCES:
        return EACCES;
    case NFS3ERR_NOTDIR:
        return ENOTDIR;
    case NFS3ERR_ISDIR:
        return EISDIR;
    case NFS3ERR_INVAL:
        return EINVAL;
    case NFS3ERR_ROFS:
        return EROFS;
    case NFS3ERR_NAMETOOLONG:
        return ENAMETOOLONG;
    case NFS3ERR_STALE:
    case NFS3ERR_BADHANDLE:
        return ESTALE;
    default:
        return EIO;
    }
}

mode_t typeOf(ftype3 type) {
    switch (type) {
    case NF3DIR:
        return S_IFDIR;
    case NF3LNK:
        return S_IFLNK;
    case NF3BLK:
        return S_IFBLK;
    case NF3CHR:
        return S_IFCHR;
    case NF3SOCK:
        return S_IFSOCK;
    case NF3FIFO:
        return S_IFIFO;
    default:
        return S_IFREG;
    }
}

// What the kernel shows as a file's number is its NFS file id, the same for each of its versions.
void toStat(const fattr3& a, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = ino_t(a.fileid);
    st->st_mode = typeOf(a.type) | mode_t(a.mode & 07777);
    st->st_nlink = nlink_t(a.nlink);
    st->st_uid = uid_t(a.uid);
    st->st_gid = gid_t(a.gid);
    st->st_size = off_t(a.size);
    st->st_blocks = blkcnt_t((a.size + 511) / 512);
    st->st_blksize = 1 << 20;
    st->st_atim = {time_t(a.atime.seconds), long(a.atime.nseconds)};
    st->st_mtim = {time_t(a.mtime.seconds), long(a.mtime.nseconds)};
    st->st_ctim = {time_t(a.ctime.seconds), long(a.ctime.nseconds)};
}

Folder& folderOf(fuse_req_t req) {
    return *static_cast<Folder*>(fuse_req_userdata(req));
}

void refuse(fuse_req_t req) {
    fuse_reply_err(req, EROFS);
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

// One open folder's names, fetched from the engine a page at a time as the reader gets to them. The
// kernel's offsets are positions in it: "." and ".." first, then the names in the engine's order.
struct Folder::Listing {
    struct Entry {
        std::string name;
        uint64_t fileid = 0;
        struct stat st {};
        std::string handle;
        bool complete = false; // attributes and handle came with the name (readdirplus may hand it on)
        uint64_t sentAt = 0;   // learnt_ when the call that brought it went out
    };
    uint64_t fileid = 0; // the folder's
    std::string handle;
    std::vector<Entry> entries;
    cookie3 cookie = 0;
    cookieverf3 verifier{};
    bool eof = false;

    size_t size() const { return 2 + entries.size(); }
};

// A FUSE request waiting on one NFS call.
struct Folder::Call {
    Folder* folder = nullptr;
    fuse_req_t req = nullptr;
    NfsConnection* connection = nullptr;
    // Answers the request from a call the engine answered; any other outcome is EIO.
    void (Call::*answer)(void* data) = nullptr;
    bool answered = false;    // the request has had its answer (from the call, or EINTR)
    bool interrupted = false; // in interrupted_ until answered
    bool sent = false;        // in calls_ until called back
    bool prompt = false;      // the engine answers it at once: an interrupt waits for that answer
    // What the answer needs.
    fuse_ino_t ino = 0;
    size_t size = 0;
    int64_t offset = 0;
    bool plus = false;
    std::shared_ptr<Listing> listing;
    uint64_t generation = 0; // a read ahead's: what its node's read-ahead was when it was sent
    uint64_t sentAt = 0;     // learnt_ when it was sent: an answer tells nothing older than that
    uint64_t keptFor = 0;    // a read whose pages a drop of its node's pages left alone: that drop's id

    // A read ahead has no request: `data` is null when the call failed.
    void gotAhead(void* data);

    void lookedUp(void* data);
    void gotAttributes(void* data);
    void gotBytes(void* data);
    void gotStatistics(void* data);
    void gotNames(void* data);
};

Folder::Folder(std::unique_ptr<NfsConnection> root, std::vector<std::unique_ptr<NfsConnection>> data,
               std::string rootHandle, uint64_t rootFileid)
    : root_(std::move(root)), data_(std::move(data)) {
    Node& top = nodes_[FUSE_ROOT_ID];
    top.handle = std::move(rootHandle);
    top.fileid = rootFileid;
    top.st.st_ino = ino_t(rootFileid);
    top.st.st_mode = S_IFDIR | 0555;
    top.lookups = 1;
    Known& known = files_[rootFileid];
    known.node = FUSE_ROOT_ID;
    known.nodes = 1;
}

Folder::~Folder() {
    // Calls still out are dropped as their connections go (libnfs may call them back as it winds down).
    ending_ = true;
    root_.reset();
    data_.clear();
    for (Call* call : calls_)
        delete call;
}

NfsConnection& Folder::leastBusy() {
    NfsConnection* best = data_.front().get();
    for (auto& c : data_)
        if (c->inFlight < best->inFlight) best = c.get();
    return *best;
}

const std::string* Folder::handleOf(uint64_t ino) const {
    const auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second.handle;
}

uint64_t Folder::nodeFor(uint64_t fileid, const std::string& handle, const struct stat& st, uint64_t sentAt) {
    auto [it, fresh] = files_.try_emplace(fileid);
    Known& known = it->second;
    if (fresh) {
        known.file = S_ISREG(st.st_mode);
        known.size = int64_t(st.st_size);
        known.mtime = st.st_mtim;
        known.ctime = st.st_ctim;
        known.learnt = ++learnt_;
    } else {
        learn(fileid, st, sentAt);
    }
    if (!known.node) {
        // The newest version known, which need not be the answer's.
        const uint64_t ino = nextInode_++;
        Node& node = nodes_[ino];
        node.handle = handle;
        node.fileid = fileid;
        node.file = known.file;
        node.st = st;
        node.st.st_size = off_t(known.size);
        node.st.st_blocks = blkcnt_t((known.size + 511) / 512);
        node.st.st_mtim = known.mtime;
        node.st.st_ctim = known.ctime;
        known.node = ino;
        ++known.nodes;
    }
    return known.node;
}

uint64_t Folder::learn(uint64_t fileid, const struct stat& st, uint64_t sentAt) {
    const auto it = files_.find(fileid);
    if (it == files_.end()) return 0;
    Known& known = it->second;
    const bool sameVersion = sameTime(known.mtime, st.st_mtim);
    const bool dropped = sameVersion && !sameTime(known.ctime, st.st_ctim);
    if (sameVersion && !dropped && known.size == int64_t(st.st_size)) return 0;
    // Something was learnt of the file after this answer's call went out: the answer may tell of an
    // older state than that (a listing kept from before a change, a lookup another answer overtook).
    if (known.learnt > sentAt) return 0;
    known.size = int64_t(st.st_size);
    known.mtime = st.st_mtim;
    known.ctime = st.st_ctim;
    known.learnt = ++learnt_;
    if (!sameVersion && known.file) known.changed = true;
    if (!known.node) return 0;
    Node& newest = nodes_.at(known.node);
    dropAhead(newest); // what was read ahead is of another length or version
    if (sameVersion || !known.file) {
        newest.st = st;
        // The engine dropped what it held of the file: so does the kernel, for the open under way.
        if (dropped && known.file) dropPages(known.node);
        return known.node;
    }
    // Another version: its node is made when the kernel is next handed the file, so the kernel keeps
    // its pages apart from this one's, whose bytes the engine no longer has.
    newest.superseded = true;
    prune(std::exchange(known.node, 0));
    return 0;
}

void Folder::prune(uint64_t ino) {
    const auto it = nodes_.find(ino);
    if (ino == FUSE_ROOT_ID || it == nodes_.end() || it->second.lookups) return;
    const uint64_t fileid = it->second.fileid;
    Known& known = files_.at(fileid);
    if (known.node == ino) known.node = 0;
    // What is known of a file whose version changed stays, against answers from before the change.
    if (--known.nodes == 0 && !known.changed) files_.erase(fileid);
    dropAhead(it->second);
    nodes_.erase(it);
}

void Folder::refreshAttributes(uint64_t ino) {
    if (session_) fuse_lowlevel_notify_inval_inode(session_, ino, -1, 0);
}

void Folder::dropPages(uint64_t ino) {
    if (!dropper_) return;
    auto [it, fresh] = drops_.try_emplace(ino);
    Drop& drop = it->second;
    if (!fresh) {
        // One at a time for a node: the reads this one holds back are left out of it, and one it has
        // not left out (it came since) is answered whatever it waits on.
        drop.again = true;
        return;
    }
    drop.id = ++dropIds_;
    PageDropper::Ranges keep;
    const auto keepOut = [&](Call* call) {
        if (!call->req || call->answer != &Call::gotBytes || call->ino != ino) return;
        call->keptFor = drop.id;
        keep.emplace_back(call->offset, call->offset + int64_t(call->size));
    };
    for (Call* call : calls_)
        if (!call->answered) keepOut(call);
    if (replying_) keepOut(replying_);
    // Not posted: the pages go at the file's next open.
    if (!dropper_->post(drop.id, ino, std::move(keep))) drops_.erase(it);
}

void Folder::pagesDropped() {
    bool gone = false;
    for (const uint64_t id : dropper_->done(&gone)) {
        const auto it = std::find_if(drops_.begin(), drops_.end(),
                                     [id](const auto& drop) { return drop.second.id == id; });
        if (it == drops_.end()) continue;
        answerHeld(it->second);
        const uint64_t ino = it->first;
        const bool again = it->second.again;
        drops_.erase(it);
        if (again) dropPages(ino);
    }
    if (!gone) return;
    // The process that dropped pages has gone (something ended it): its drops will not be done. Their
    // reads are answered, and from here on a file's pages go at its next open.
    for (auto& [ino, drop] : drops_)
        answerHeld(drop);
    drops_.clear();
    dropper_.reset();
}

void Folder::answerHeld(Drop& drop) {
    heldReads_ -= int(drop.held.size());
    for (Drop::Held& held : std::exchange(drop.held, {}))
        fuse_reply_buf(held.req, held.bytes.data(), held.bytes.size());
}

bool Folder::holdBack(const Call& call, const char* bytes, size_t size) {
    const auto it = drops_.find(call.ino);
    if (!call.keptFor || it == drops_.end() || it->second.id != call.keptFor || heldReads_ >= kMaxHeldReads)
        return false;
    // Answered when the drop is done, interrupted or not: it waits on no engine any more.
    fuse_req_interrupt_func(call.req, nullptr, nullptr);
    it->second.held.push_back({call.req, std::string(bytes, size)});
    ++heldReads_;
    return true;
}

bool Folder::keepsCache(uint64_t ino) {
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) return false;
    Node& node = it->second;
    const bool same =
        node.openedSize == int64_t(node.st.st_size) && sameTime(node.openedChange, node.st.st_ctim);
    node.openedSize = int64_t(node.st.st_size);
    node.openedChange = node.st.st_ctim;
    if (!same) dropAhead(node);
    return same;
}

void Folder::forget(uint64_t ino, uint64_t count) {
    const auto it = nodes_.find(ino);
    if (ino == FUSE_ROOT_ID || it == nodes_.end()) return;
    it->second.lookups -= std::min(it->second.lookups, count);
    prune(ino);
}

// --- calls

Folder::Call* Folder::newCall(fuse_req_t req, NfsConnection& via) {
    auto* call = new Call;
    call->folder = this;
    call->req = req;
    call->connection = &via;
    return call;
}

template <class Args>
void Folder::send(Call* call, int (*start)(rpc_context*, rpc_cb, Args*, void*), Args& args) {
    // A reader interrupted (killed, or signalled) is answered at once: the kernel holds even a killed
    // one until its request is answered. The call goes on; its answer is dropped when it comes. A call
    // the engine answers at once is different: a signal its caller merely handles (a child that ended, a
    // timer) would fail a listing or a look at a file that is there, which a media server's scan takes
    // for a file gone; it waits for the engine's answer, a while at most (answerOverdue).
    fuse_req_interrupt_func(call->req, &Folder::onInterrupt, call);
    if (call->interrupted && !call->prompt)
        return; // answered, and let go, with the other interrupted requests
    if (start(call->connection->rpc(), &Folder::onReply, &args, call) != 0) {
        call->answered = true;
        fuse_reply_err(call->req, EIO);
        if (!call->interrupted) delete call; // else let go with the other interrupted requests
        return;
    }
    call->sent = true;
    ++call->connection->inFlight;
    calls_.insert(call);
}

void Folder::onReply(rpc_context*, int status, void* data, void* token) {
    auto* call = static_cast<Call*>(token);
    Folder& folder = *call->folder;
    if (folder.ending_) {
        folder.calls_.erase(call);
        std::erase_if(folder.patient_, [call](const auto& waiting) { return waiting.first == call; });
        delete call;
        return;
    }
    folder.calls_.erase(call);
    if (call->interrupted)
        std::erase_if(folder.patient_, [call](const auto& waiting) { return waiting.first == call; });
    --call->connection->inFlight;
    if (!call->req) {
        (call->*(call->answer))(status == RPC_STATUS_SUCCESS ? data : nullptr);
    } else if (!call->answered) {
        call->answered = true;
        // Whatever went wrong on the way (the connection, a reply that does not decode), the reader sees
        // a failed call: libnfs's own codes mean nothing to it.
        folder.replying_ = call;
        if (status == RPC_STATUS_SUCCESS)
            (call->*(call->answer))(data);
        else
            fuse_reply_err(call->req, EIO);
        folder.replying_ = nullptr;
    }
    delete call;
}

void Folder::onInterrupt(fuse_req_t, void* token) {
    // Called with libfuse's lock on the request held (and, when the interrupt came before the callback
    // was set, from inside fuse_req_interrupt_func): answering here would free the request under it, so
    // the answer waits until libfuse is done with the request it processes.
    auto* call = static_cast<Call*>(token);
    if (std::exchange(call->interrupted, true)) return;
    call->folder->interrupted_.push_back(call);
}

void Folder::answerInterrupted() {
    for (Call* call : std::exchange(interrupted_, {})) {
        if (call->prompt && call->sent && !call->answered) {
            patient_.emplace_back(call, std::chrono::steady_clock::now() + interruptGrace());
            continue;
        }
        if (!std::exchange(call->answered, true)) fuse_reply_err(call->req, EINTR);
        if (!call->sent) delete call; // never went out: nothing will call it back
    }
}

int Folder::answerOverdue() {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    std::erase_if(patient_, [&](const auto& waiting) {
        const auto& [call, until] = waiting;
        if (until > now) {
            next = std::min(next, until);
            return false;
        }
        // Still out: its answer is dropped when it comes.
        if (!std::exchange(call->answered, true)) fuse_reply_err(call->req, EINTR);
        return true;
    });
    if (next == std::chrono::steady_clock::time_point::max()) return -1;
    return int(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void Folder::failWaiting() {
    for (Call* call : calls_)
        if (call->req && !std::exchange(call->answered, true)) fuse_reply_err(call->req, EIO);
    for (auto& [ino, drop] : drops_)
        for (Drop::Held& held : std::exchange(drop.held, {}))
            fuse_reply_err(held.req, EIO);
    heldReads_ = 0;
}

void Folder::leave() {
    // The engine has gone. Every request that waits fails, the folder is taken off (lazily: a process
    // may still hold a file in it), and the process ends, which closes the FUSE connection and frees
    // whatever still waits on it.
    failWaiting();
    fuse_session_unmount(session_);
    _exit(0);
}

// --- operations

void Folder::lookup(fuse_req_t req, uint64_t parent, const char* name) {
    const std::string* dir = handleOf(parent);
    if (!dir) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    Call* call = newCall(req, leastBusy());
    call->prompt = true;
    call->answer = &Call::lookedUp;
    call->sentAt = learnt_;
    LOOKUP3args args{};
    args.what.dir = fh(*dir);
    args.what.name = const_cast<char*>(name);
    send(call, rpc_nfs3_lookup_async, args);
}

void Folder::Call::lookedUp(void* data) {
    const auto* res = static_cast<LOOKUP3res*>(data);
    if (res->status != NFS3_OK) {
        // Not cached either way: a name the application announces appears at once.
        fuse_reply_err(req, errnoOf(res->status));
        return;
    }
    const LOOKUP3resok& ok = res->LOOKUP3res_u.resok;
    if (!ok.obj_attributes.attributes_follow) {
        fuse_reply_err(req, EIO);
        return;
    }
    const fattr3& a = ok.obj_attributes.post_op_attr_u.attributes;
    struct stat st;
    toStat(a, &st);
    fuse_entry_param e{};
    e.ino =
        folder->nodeFor(a.fileid, std::string(ok.object.data.data_val, ok.object.data.data_len), st, sentAt);
    e.attr = folder->nodes_.at(e.ino).st; // the newest known, when this answer was overtaken
    e.attr_timeout = kTimeout;
    e.entry_timeout = kTimeout;
    // The kernel holds the inode only if the answer reached it.
    if (fuse_reply_entry(req, &e) == 0) folder->hold(e.ino);
    folder->prune(e.ino);
}

void Folder::getattr(fuse_req_t req, uint64_t ino) {
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    // A version whose file is gone keeps the attributes it had: its reader reads that version.
    if (it->second.superseded) {
        fuse_reply_attr(req, &it->second.st, kTimeout);
        return;
    }
    Call* call = newCall(req, connectionFor(ino));
    call->prompt = true;
    call->answer = &Call::gotAttributes;
    call->ino = ino;
    call->sentAt = learnt_;
    GETATTR3args args{};
    args.object = fh(it->second.handle);
    send(call, rpc_nfs3_getattr_async, args);
}

void Folder::Call::gotAttributes(void* data) {
    const auto* res = static_cast<GETATTR3res*>(data);
    if (res->status != NFS3_OK) {
        fuse_reply_err(req, errnoOf(res->status));
        return;
    }
    struct stat st;
    const fattr3& a = res->GETATTR3res_u.resok.obj_attributes;
    toStat(a, &st);
    folder->learn(a.fileid, st, sentAt);
    // What is known of this version now: the answer's, unless it was of another version or older.
    const auto it = folder->nodes_.find(ino);
    fuse_reply_attr(req, it == folder->nodes_.end() ? &st : &it->second.st, kTimeout);
}

void Folder::read(fuse_req_t req, uint64_t ino, size_t size, int64_t offset) {
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) {
        fuse_reply_err(req, EIO);
        return;
    }
    Node& node = it->second;
    // The engine has a later version of the file: this one's reader has the pages the kernel kept of
    // it, and no byte of another.
    if (node.superseded) {
        fuse_reply_err(req, EIO);
        return;
    }
    if (!answerFromAhead(req, node, size, offset)) sendRead(req, ino, size, offset, 0);
    readAhead(ino, node, size, offset);
}

void Folder::sendRead(fuse_req_t req, uint64_t ino, size_t size, int64_t offset, uint64_t kept) {
    Call* call = newCall(req, leastBusy());
    call->answer = &Call::gotBytes;
    call->ino = ino;
    call->sentAt = learnt_;
    call->size = size;
    call->offset = offset;
    call->keptFor = kept;
    READ3args args{};
    args.file = fh(nodes_.at(ino).handle);
    args.offset = offset3(offset);
    args.count = count3(size);
    send(call, rpc_nfs3_read_async, args);
}

bool Folder::answerFromAhead(fuse_req_t req, Node& node, size_t size, int64_t offset) {
    const auto& chunks = node.ahead.chunks;
    auto it = chunks.upper_bound(offset);
    if (it == chunks.begin()) return false;
    --it;
    // Up to the file's end: a read past it is answered short.
    const int64_t end = std::min(offset + int64_t(size), int64_t(node.st.st_size));
    if (end <= offset) return false;
    std::string joined; // a read across two calls' bytes
    const char* from = nullptr;
    if (it->first + int64_t(it->second.size()) >= end) {
        from = it->second.data() + (offset - it->first);
    } else {
        for (int64_t at = offset; at < end;) {
            if (it == chunks.end() || it->first > at || it->first + int64_t(it->second.size()) <= at)
                return false;
            const int64_t upTo = std::min(end, it->first + int64_t(it->second.size()));
            joined.append(it->second, size_t(at - it->first), size_t(upTo - at));
            at = upTo;
            ++it;
        }
        from = joined.data();
    }
    fuse_reply_buf(req, from, size_t(end - offset));
    return true;
}

void Folder::readAhead(uint64_t ino, Node& node, size_t size, int64_t offset) {
    Node::Ahead& a = node.ahead;
    a.lastUse = ++uses_;
    const bool goesOn = offset == a.next;
    a.run = goesOn ? a.run + int64_t(size) : int64_t(size);
    a.next = offset + int64_t(size);
    if (!goesOn) {
        // A seek: what was read ahead is of no use unless the read landed in it.
        const auto held = a.chunks.upper_bound(offset);
        if (held == a.chunks.begin() ||
            std::prev(held)->first + int64_t(std::prev(held)->second.size()) <= offset)
            dropAhead(node);
    }
    // What the reader has passed goes.
    while (!a.chunks.empty() &&
           a.chunks.begin()->first + int64_t(a.chunks.begin()->second.size()) <= offset) {
        aheadBytes_ -= int64_t(a.chunks.begin()->second.size());
        a.chunks.erase(a.chunks.begin());
    }
    if (a.run < kAheadAfter) return;
    if (!a.generation) a.generation = ++generations_;
    const int64_t fileSize = int64_t(node.st.st_size);
    const int64_t until = std::min(a.next + std::min(a.run / 4, kAheadWindow), fileSize);
    int64_t from = std::max(a.sentTo, (a.next + kAheadCall - 1) / kAheadCall * kAheadCall);
    while (from < until) {
        const int64_t count = std::min(kAheadCall, fileSize - from);
        if (aheadBytes_ + count > kMaxAheadBytes) {
            // Room from the reader read least lately, if another holds any.
            Node* oldest = nullptr;
            for (auto& [otherIno, other] : nodes_)
                if (&other != &node && !other.ahead.chunks.empty() &&
                    (!oldest || other.ahead.lastUse < oldest->ahead.lastUse))
                    oldest = &other;
            if (!oldest) break;
            dropAhead(*oldest);
            continue;
        }
        Call* call = newCall(nullptr, leastBusy());
        call->answer = &Call::gotAhead;
        call->ino = ino;
        call->sentAt = learnt_;
        call->offset = from;
        call->size = size_t(count);
        call->generation = a.generation;
        READ3args args{};
        args.file = fh(node.handle);
        args.offset = offset3(from);
        args.count = count3(count);
        if (rpc_nfs3_read_async(call->connection->rpc(), &Folder::onReply, &args, call) != 0) {
            delete call;
            break;
        }
        call->sent = true;
        ++call->connection->inFlight;
        calls_.insert(call);
        aheadBytes_ += count;
        from += count;
    }
    a.sentTo = std::max(a.sentTo, from);
}

void Folder::dropAhead(Node& node) {
    Node::Ahead& a = node.ahead;
    for (const auto& [offset, bytes] : a.chunks)
        aheadBytes_ -= int64_t(bytes.size());
    a.chunks.clear();
    a.sentTo = 0;
    a.generation = 0; // the calls still out are let go as they come
}

// The attributes a READ's answer brought (the file's as the engine read it); false when it has none.
static bool attributesOf(const READ3res& res, struct stat* st) {
    const post_op_attr& attributes =
        res.status == NFS3_OK ? res.READ3res_u.resok.file_attributes : res.READ3res_u.resfail.file_attributes;
    if (!attributes.attributes_follow) return false;
    toStat(attributes.post_op_attr_u.attributes, st);
    return true;
}

Folder::ReadOutcome Folder::readOf(uint64_t ino, const READ3res& res, uint64_t sentAt) {
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) return ReadOutcome::Failed;
    struct stat st;
    if (!attributesOf(res, &st)) return res.status == NFS3_OK ? ReadOutcome::Bytes : ReadOutcome::Failed;
    if (const uint64_t changed = learn(it->second.fileid, st, sentAt)) refreshAttributes(changed);
    if (res.status != NFS3_OK || !sameTime(st.st_mtim, it->second.st.st_mtim)) return ReadOutcome::Failed;
    // Bytes of what the engine held before it dropped it, answered before an answer that came first
    // told of the drop: the kernel's pages are going, and these must not come in after them.
    if (!sameTime(st.st_ctim, it->second.st.st_ctim)) return ReadOutcome::Stale;
    return ReadOutcome::Bytes;
}

void Folder::Call::gotAhead(void* data) {
    const auto* res = static_cast<READ3res*>(data);
    const bool ok = res && folder->readOf(ino, *res, sentAt) == ReadOutcome::Bytes;
    const auto it = folder->nodes_.find(ino);
    // A failed read ahead is no answer to anyone: the reader's own read asks again, and fails as it
    // would have.
    if (ok && it != folder->nodes_.end() && generation && it->second.ahead.generation == generation) {
        const auto& bytes = res->READ3res_u.resok.data;
        const size_t got = std::min<size_t>(bytes.data_len, size);
        it->second.ahead.chunks[offset].assign(bytes.data_val, got);
        folder->aheadBytes_ -= int64_t(size - got);
        return;
    }
    folder->aheadBytes_ -= int64_t(size);
}

void Folder::Call::gotBytes(void* data) {
    const auto* res = static_cast<READ3res*>(data);
    switch (folder->readOf(ino, *res, sentAt)) {
    case ReadOutcome::Failed:
        // A read that failed, whatever the engine's reason, is an I/O error to the reader; so are bytes
        // of another version than the node's.
        fuse_reply_err(req, EIO);
        return;
    case ReadOutcome::Stale:
        folder->sendRead(req, ino, size, offset, keptFor);
        return;
    case ReadOutcome::Bytes:
        break;
    }
    const auto& bytes = res->READ3res_u.resok.data;
    // A short answer before the file's end (the engine answers what came of a source that failed past
    // it) is no answer here: the kernel takes a short read for the file's end, cutting the file short and
    // filling the rest of its pages with zeros. Failed, the kernel asks the pages its reader wants one at
    // a time, and those that came are answered.
    if (bytes.data_len < size && !res->READ3res_u.resok.eof) {
        fuse_reply_err(req, EIO);
        return;
    }
    // Straight from the reply libnfs decoded into the kernel: no copy of our own (but for one held back
    // while the kernel drops the pages of the file).
    if (!folder->holdBack(*this, bytes.data_val, std::min<size_t>(bytes.data_len, size)))
        fuse_reply_buf(req, bytes.data_val, std::min<size_t>(bytes.data_len, size));
}

void Folder::statfs(fuse_req_t req) {
    Call* call = newCall(req, *root_);
    call->prompt = true;
    call->answer = &Call::gotStatistics;
    FSSTAT3args args{};
    args.fsroot = fh(nodes_.at(FUSE_ROOT_ID).handle);
    send(call, rpc_nfs3_fsstat_async, args);
}

void Folder::Call::gotStatistics(void* data) {
    const auto* res = static_cast<FSSTAT3res*>(data);
    if (res->status != NFS3_OK) {
        fuse_reply_err(req, errnoOf(res->status));
        return;
    }
    const FSSTAT3resok& s = res->FSSTAT3res_u.resok;
    constexpr unsigned long kBlock = 4096;
    struct statvfs st {};
    st.f_bsize = kBlock;
    st.f_frsize = kBlock;
    st.f_blocks = fsblkcnt_t(s.tbytes / kBlock);
    st.f_bfree = fsblkcnt_t(s.fbytes / kBlock);
    st.f_bavail = fsblkcnt_t(s.abytes / kBlock);
    st.f_files = fsfilcnt_t(s.tfiles);
    st.f_ffree = fsfilcnt_t(s.ffiles);
    st.f_favail = fsfilcnt_t(s.afiles);
    st.f_namemax = 255;
    st.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &st);
}

void Folder::readdir(fuse_req_t req, std::shared_ptr<Listing> listing, size_t size, int64_t offset,
                     bool plus) {
    if (listing->eof ||
        (!listing->entries.empty() && size_t(std::max<int64_t>(offset, 0)) < listing->size())) {
        answerListing(req, *listing, size, offset, plus);
        return;
    }
    // Nothing fetched yet, or the reader is past it: the next page, then the answer from it.
    Call* call = newCall(req, leastBusy());
    call->prompt = true;
    call->answer = &Call::gotNames;
    call->sentAt = learnt_;
    call->size = size;
    call->offset = offset;
    call->plus = plus;
    call->listing = listing;
    READDIRPLUS3args args{};
    args.dir = fh(listing->handle);
    args.cookie = listing->cookie;
    std::memcpy(args.cookieverf, listing->verifier, sizeof args.cookieverf);
    args.dircount = kListingNames;
    args.maxcount = kListingBytes;
    send(call, rpc_nfs3_readdirplus_async, args);
}

void Folder::Call::gotNames(void* data) {
    const auto* res = static_cast<READDIRPLUS3res*>(data);
    if (res->status != NFS3_OK) {
        fuse_reply_err(req, errnoOf(res->status));
        return;
    }
    const READDIRPLUS3resok& ok = res->READDIRPLUS3res_u.resok;
    Listing& l = *listing;
    const size_t before = l.entries.size();
    // The decoder lays its entries out at 4-byte offsets while the struct asks for 8: each is read from
    // an aligned copy, never in place.
    for (const entryplus3* next = ok.reply.entries; next;) {
        entryplus3 e;
        std::memcpy(&e, next, sizeof e);
        next = e.nextentry;
        l.cookie = e.cookie;
        if (!std::strcmp(e.name, ".") || !std::strcmp(e.name, "..")) continue;
        Listing::Entry entry;
        entry.name = e.name;
        entry.fileid = e.fileid;
        entry.sentAt = sentAt;
        entry.st.st_ino = ino_t(e.fileid);
        if (e.name_attributes.attributes_follow) toStat(e.name_attributes.post_op_attr_u.attributes, &entry.st);
        if (e.name_handle.handle_follows) {
            const nfs_fh3& h = e.name_handle.post_op_fh3_u.handle;
            entry.handle.assign(h.data.data_val, h.data.data_len);
        }
        entry.complete = e.name_attributes.attributes_follow && e.name_handle.handle_follows;
        l.entries.push_back(std::move(entry));
    }
    std::memcpy(l.verifier, ok.cookieverf, sizeof l.verifier);
    // A page with no new name that is not the last would be asked for again and again.
    l.eof = ok.reply.eof || l.entries.size() == before;
    folder->answerListing(req, l, size, offset, plus);
}

void Folder::answerListing(fuse_req_t req, Listing& l, size_t size, int64_t offset, bool plus) {
    std::vector<char> buf(size);
    size_t used = 0;
    std::vector<uint64_t> handedOn; // each one a lookup the kernel takes
    std::vector<uint64_t> looked;   // the nodes looked at, some perhaps made for it
    for (size_t i = size_t(std::max<int64_t>(offset, 0)); i < l.size(); ++i) {
        const char* name = i == 0 ? "." : "..";
        struct stat st {};
        st.st_mode = S_IFDIR;
        st.st_ino = i == 0 ? ino_t(l.fileid) : kUnknownInode;
        const Listing::Entry* entry = i >= 2 ? &l.entries[i - 2] : nullptr;
        uint64_t node = 0; // 0: a name only, no lookup taken
        if (entry) {
            name = entry->name.c_str();
            st = entry->st;
            // The listing may have been kept from before a change of the file: what is known now wins.
            if (plus && entry->complete) {
                node = nodeFor(entry->fileid, entry->handle, entry->st, entry->sentAt);
                looked.push_back(node);
                st = nodes_.at(node).st;
            }
        }
        const off_t next = off_t(i + 1);
        size_t needed;
        if (plus) {
            fuse_entry_param e{};
            e.ino = node;
            e.attr = st;
            e.attr_timeout = kTimeout;
            e.entry_timeout = kTimeout;
            needed = fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e, next);
            if (needed <= size - used && node) handedOn.push_back(node);
        } else {
            needed = fuse_add_direntry(req, buf.data() + used, size - used, name, &st, next);
        }
        if (needed > size - used) break;
        used += needed;
    }
    if (fuse_reply_buf(req, buf.data(), used) == 0)
        for (const uint64_t node : handedOn)
            hold(node);
    for (const uint64_t node : looked)
        prune(node);
}

// --- the loop

void Folder::startDropper(fuse_session* session, int unmounter) {
    dropper_ = std::make_unique<PageDropper>(fuse_session_fd(session), unmounter);
    if (!dropper_->ok()) dropper_.reset();
}

void Folder::finish() {
    dropper_.reset();
}

int Folder::serve(fuse_session* session) {
    session_ = session;
    const int device = fuse_session_fd(session);
    ::fcntl(device, F_SETFL, ::fcntl(device, F_GETFL) | O_NONBLOCK);
    // The signals that end the session (fuse_set_signal_handlers) are let in only while the thread
    // waits, so one that comes between the look at the session and the wait still ends the wait.
    sigset_t ending, open;
    sigemptyset(&ending);
    for (int s : {SIGHUP, SIGINT, SIGTERM})
        sigaddset(&ending, s);
    pthread_sigmask(SIG_BLOCK, &ending, &open);
    std::vector<NfsConnection*> connections{root_.get()};
    for (auto& c : data_)
        connections.push_back(c.get());
    std::vector<pollfd> fds(2 + connections.size());
    const size_t dropped = fds.size() - 1;
    fuse_buf buf{};
    int rc = 0;
    while (!fuse_session_exited(session)) {
        fds[0] = {device, POLLIN, 0};
        for (size_t i = 0; i < connections.size(); ++i)
            fds[i + 1] = {connections[i]->fd(), connections[i]->events(), 0};
        fds[dropped] = {dropper_ ? dropper_->fd() : -1, POLLIN, 0};
        const int overdueIn = answerOverdue();
        timespec wait{overdueIn / 1000, long(overdueIn % 1000) * 1'000'000};
        if (::ppoll(fds.data(), fds.size(), overdueIn < 0 ? nullptr : &wait, &open) < 0) {
            if (errno == EINTR) continue;
            rc = 1;
            break;
        }
        for (size_t i = 0; i < connections.size(); ++i)
            if (fds[i + 1].revents && !connections[i]->service(fds[i + 1].revents)) leave();
        if (fds[dropped].revents) pagesDropped();
        // A read asked again from inside an answer may have met its reader's interrupt.
        answerInterrupted();
        for (int n = 0; fds[0].revents && n < kBatch && !fuse_session_exited(session); ++n) {
            const int got = fuse_session_receive_buf(session, &buf);
            if (got == -EAGAIN || got == -EINTR) break;
            if (got < 0) rc = 1;
            if (got <= 0) break; // 0: unmounted or aborted, and the session has ended
            fuse_session_process_buf(session, &buf);
            answerInterrupted();
        }
        if (rc) break;
        // The calls those requests (and the answers that asked again) made go out now, not a poll later.
        for (NfsConnection* c : connections)
            if (!c->flush()) leave();
    }
    // The folder goes: a request still waiting on the engine fails now rather than being left behind
    // (on a connection already aborted the answer goes nowhere, and frees the request all the same).
    failWaiting();
    std::free(buf.mem);
    pthread_sigmask(SIG_SETMASK, &open, nullptr);
    return rc;
}

const fuse_lowlevel_ops& Folder::operations() {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
            folderOf(req).lookup(req, parent, name);
        };
        o.forget = [](fuse_req_t req, fuse_ino_t ino, uint64_t count) {
            folderOf(req).forget(ino, count);
            fuse_reply_none(req);
        };
        o.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data* forgets) {
            for (size_t i = 0; i < count; ++i)
                folderOf(req).forget(forgets[i].ino, forgets[i].nlookup);
            fuse_reply_none(req);
        };
        o.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { folderOf(req).getattr(req, ino); };
        o.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
            if ((fi->flags & O_ACCMODE) != O_RDONLY) {
                fuse_reply_err(req, EROFS);
                return;
            }
            Folder& folder = folderOf(req);
            const auto node = folder.nodes_.find(ino);
            // A version whose file is gone: the kernel looks the name up afresh (an open that meets
            // ESTALE is tried again so) and opens the version the engine has now.
            if (node == folder.nodes_.end() || node->second.superseded) {
                fuse_reply_err(req, ESTALE);
                return;
            }
            // Through the page cache: small reads are answered from what the kernel read ahead, so a
            // reader of 32 KiB at a time costs the engine a call per read-ahead window, not per read.
            // Each version of a file is a node of its own, with pages of its own; a new length of it
            // drops them as it is opened (and as the kernel sees the new attributes).
            fi->keep_cache = folder.keepsCache(ino);
            fuse_reply_open(req, fi);
        };
        // No release: NFSv3 has nothing to close, and libfuse answers a release it has no handler for.
        o.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
            folderOf(req).read(req, ino, size, offset);
        };
        o.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
            Folder& folder = folderOf(req);
            const auto node = folder.nodes_.find(ino);
            if (node == folder.nodes_.end()) {
                fuse_reply_err(req, ESTALE);
                return;
            }
            auto listing = std::make_shared<Listing>();
            listing->fileid = node->second.fileid;
            listing->handle = node->second.handle;
            auto* held = new std::shared_ptr<Listing>(std::move(listing));
            fi->fh = reinterpret_cast<uint64_t>(held);
            if (fuse_reply_open(req, fi) != 0) delete held; // no releasedir follows
        };
        o.readdir = [](fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
            folderOf(req).readdir(req, *reinterpret_cast<std::shared_ptr<Listing>*>(fi->fh), size, offset,
                                  false);
        };
        o.readdirplus = [](fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
            folderOf(req).readdir(req, *reinterpret_cast<std::shared_ptr<Listing>*>(fi->fh), size, offset,
                                  true);
        };
        o.releasedir = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
            delete reinterpret_cast<std::shared_ptr<Listing>*>(fi->fh);
            fuse_reply_err(req, 0);
        };
        o.statfs = [](fuse_req_t req, fuse_ino_t) { folderOf(req).statfs(req); };
        // The folder is read-only: every change is refused.
        o.mkdir = [](fuse_req_t req, fuse_ino_t, const char*, mode_t) { refuse(req); };
        o.mknod = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { refuse(req); };
        o.unlink = [](fuse_req_t req, fuse_ino_t, const char*) { refuse(req); };
        o.rmdir = [](fuse_req_t req, fuse_ino_t, const char*) { refuse(req); };
        o.rename = [](fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned) {
            refuse(req);
        };
        o.create = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) { refuse(req); };
        o.setattr = [](fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*) { refuse(req); };
        return o;
    }();
    return ops;
}

} // namespace dmnfs_mount
