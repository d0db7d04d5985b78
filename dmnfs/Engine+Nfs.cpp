#include "Engine.h"

#include <QtEndian>

#include <unistd.h>

#include "LocalFile.h"
#include "Xdr.h"
#include "platform/Clock.h"

namespace qm::dmnfs {

namespace {

constexpr quint32 kNfsProgram = 100003;
constexpr quint32 kMountProgram = 100005;
constexpr quint32 kMaxIo = 1 << 20;

enum CallResult : int { Success = 0, ProcUnavailable = 3, GarbageArgs = 4 };

enum Nfs3Status : quint32 {
    NFS3_OK = 0,
    NFS3ERR_NOENT = 2,
    NFS3ERR_IO = 5,
    NFS3ERR_NOTDIR = 20,
    NFS3ERR_ISDIR = 21,
    NFS3ERR_INVAL = 22,
    NFS3ERR_ROFS = 30,
    NFS3ERR_NAMETOOLONG = 63,
    NFS3ERR_STALE = 70,
    NFS3ERR_BADHANDLE = 10001,
    NFS3ERR_TOOSMALL = 10005,
};

enum AccessBits : quint32 { kRead = 1, kLookup = 2, kExecute = 0x20 };

QByteArray handleOf(quint64 id) {
    QByteArray h(8, '\0');
    qToBigEndian(id, h.data());
    return h;
}

void putTime(XdrWriter& out, qint64 seconds, quint32 nanoseconds = 0) {
    out.u32(quint32(std::max<qint64>(0, seconds)));
    out.u32(nanoseconds);
}

qint64 padded(qsizetype n) {
    return (n + 3) & ~qsizetype(3);
}

} // namespace

const Engine::Node* Engine::nodeOf(const QByteArray& handle) const {
    if (handle.size() != 8) return nullptr;
    const auto it = nodes_.find(qFromBigEndian<quint64>(handle.constData()));
    return it == nodes_.end() ? nullptr : &it->second;
}

void Engine::putAttributes(XdrWriter& out, quint64 id, const File* file, const Node* dir) const {
    const bool isDir = dir != nullptr;
    const qint64 size = isDir ? 4096 : file->size;
    const qint64 mtime = isDir ? treeMtimeNs_ / 1'000'000'000 : file->entry.mtime;
    // A file whose source changed behind its address has another time (its nanoseconds count the
    // changes), so a client drops the pages it kept of it and reads it afresh. One whose held bytes were
    // dropped (its source named them anew) has another change time (its nanoseconds count the drops):
    // a client need not take it for another version, but keeps none of its pages from before.
    const quint32 mtimeNs = isDir ? quint32(treeMtimeNs_ % 1'000'000'000) : file->version % 1'000'000'000;
    const quint32 ctimeNs = isDir ? mtimeNs : file->generation % 1'000'000'000;
    quint32 links = 1;
    if (isDir) {
        links = 2;
        for (const auto& [name, child] : dir->children) {
            const auto c = nodes_.find(child);
            if (c != nodes_.end() && c->second.dir) ++links;
        }
    }
    out.u32(isDir ? 2 : 1); // NF3DIR : NF3REG
    out.u32(isDir ? 0555 : 0444);
    out.u32(links);
    out.u32(getuid());
    out.u32(getgid());
    out.u64(quint64(size));
    out.u64(quint64(size));
    out.u32(0);
    out.u32(0);
    out.u64(0x646d6e6673ULL); // fsid
    out.u64(id);
    putTime(out, mtime, mtimeNs);
    putTime(out, mtime, mtimeNs);
    putTime(out, mtime, ctimeNs);
}

void Engine::putAttributes(XdrWriter& out, const Node& node) const {
    // A sidecar's file may have been rewritten since the last reload: every answer states it afresh.
    if (node.file && !node.file->entry.local.isEmpty()) statLocal(*node.file);
    putAttributes(out, node.id, node.file.get(), node.dir ? &node : nullptr);
}

void Engine::putPostOpAttributes(XdrWriter& out, const Node* node) const {
    out.boolean(node != nullptr);
    if (node) putAttributes(out, *node);
}

std::optional<qint64> Engine::waitingCost(const QByteArray& record) {
    // Only a READ (a stream) and a LOOKUP (a name the application announced) wait; every other call is
    // answered from what the engine holds. A READ's answer holds the bytes it asks for.
    constexpr qint64 kAnswerFields = 256; // the record's header, status and attributes
    XdrReader in(record);
    in.u32(); // xid
    const quint32 type = in.u32();
    in.u32(); // RPC version
    const quint32 program = in.u32();
    in.u32(); // program version
    const quint32 proc = in.u32();
    if (!in.ok() || type != 0 || program != kNfsProgram || (proc != 3 && proc != 6)) return std::nullopt;
    if (proc == 3) return kAnswerFields + 64; // and the handle
    in.u32(); // credential and verifier
    in.opaque(400);
    in.u32();
    in.opaque(400);
    in.opaque(64); // the file's handle
    in.u64();      // offset
    const quint32 count = in.u32();
    return kAnswerFields + (in.ok() ? std::min(count, kMaxIo) : 0);
}

void Engine::handleRpc(QPointer<RpcConnection> connection, QByteArray record) {
    serveCall(std::move(connection), std::move(record));
}

QCoro::Task<void> Engine::serveCall(QPointer<RpcConnection> connection, QByteArray record) {
    QPointer<Engine> self(this);
    XdrReader in(record);
    const quint32 xid = in.u32();
    const quint32 type = in.u32();
    if (!in.ok() || type != 0) co_return; // not a call: nothing to answer
    const quint32 rpcVersion = in.u32();
    const quint32 program = in.u32();
    const quint32 version = in.u32();
    const quint32 proc = in.u32();
    in.u32(); // credential flavour: AUTH_NONE and AUTH_UNIX alike, the export is read-only
    in.opaque(400);
    in.u32();
    in.opaque(400);

    XdrWriter out;
    out.reserve(256);
    out.u32(xid);
    out.u32(1); // REPLY
    if (rpcVersion != 2 && in.ok()) {
        out.u32(1); // MSG_DENIED
        out.u32(0); // RPC_MISMATCH
        out.u32(2);
        out.u32(2);
        if (connection) connection->reply(out.data());
        co_return;
    }
    out.u32(0); // MSG_ACCEPTED
    out.u32(0); // verifier AUTH_NONE
    out.u32(0);
    if (!in.ok()) {
        out.u32(GarbageArgs);
    } else if (program == kNfsProgram && version == 3) {
        XdrWriter body;
        QByteArray data; // a READ's bytes, sent after the record's other fields without a copy
        const int result = co_await nfsCall(proc, in, body, data);
        if (!self) co_return;
        out.u32(quint32(result));
        if (result == Success) {
            out.fixed(body.data());
            if (connection) connection->reply(out.data(), data);
            co_return;
        }
    } else if (program == kMountProgram && version >= 1 && version <= 3) {
        XdrWriter body;
        const int result = mountCall(proc, in, body);
        out.u32(quint32(result));
        if (result == Success) out.fixed(body.data());
    } else if (program == kNfsProgram || program == kMountProgram) {
        out.u32(2); // PROG_MISMATCH
        out.u32(program == kNfsProgram ? 3 : 1);
        out.u32(3);
    } else {
        out.u32(1); // PROG_UNAVAIL
    }
    if (connection) connection->reply(out.data());
}

int Engine::mountCall(quint32 proc, XdrReader& in, XdrWriter& out) {
    switch (proc) {
    case 0:
        return Success; // NULL
    case 1: {           // MNT
        const QByteArray path = in.opaque(1024);
        if (!in.ok()) return GarbageArgs;
        if (path != "/" && !path.isEmpty()) {
            out.u32(2); // MNT3ERR_NOENT
            return Success;
        }
        out.u32(0);
        out.opaque(handleOf(1));
        out.u32(2); // auth flavours
        out.u32(1); // AUTH_UNIX
        out.u32(0); // AUTH_NONE
        return Success;
    }
    case 2:
        out.boolean(false);
        return Success; // DUMP: no list kept
    case 3:
        in.opaque(1024);
        return in.ok() ? Success : GarbageArgs; // UMNT
    case 4:
        return Success; // UMNTALL
    case 5:             // EXPORT
        out.boolean(true);
        out.string(QStringLiteral("/"));
        out.boolean(false); // no groups: every client
        out.boolean(false);
        return Success;
    default:
        return ProcUnavailable;
    }
}

QCoro::Task<void> Engine::wakeAfter(EventPtr event, qint64 ms, CancelToken token) {
    try {
        co_await Clock::shared().sleep(Millis(ms), token);
    } catch (const Cancelled&) {
        // Stopping: the held lookup ends now.
    }
    event->set();
}

QCoro::Task<const Engine::Node*> Engine::lookupHeld(quint64 dirId, QString name) {
    QPointer<Engine> self(this);
    for (;;) {
        if (stopping_) co_return nullptr;
        const auto d = nodes_.find(dirId);
        if (d == nodes_.end()) co_return nullptr;
        const Node& dir = d->second;
        if (name == QLatin1String(".")) co_return &dir;
        if (name == QLatin1String("..")) co_return &nodes_.at(dir.parent);
        const auto child = dir.children.find(name);
        if (child != dir.children.end()) co_return &nodes_.at(child->second);

        // A name the application announced with control/expect is held until a reload brings it or
        // its time runs out.
        const QString path = dir.path.isEmpty() ? name : dir.path + QLatin1Char('/') + name;
        const qint64 now = nowMs();
        qint64 deadline = 0;
        for (auto it = expected_.begin(); it != expected_.end();) {
            if (it->deadlineMs <= now) {
                it = expected_.erase(it);
                continue;
            }
            if (it.key() == path || it.key().startsWith(path + QLatin1Char('/')))
                deadline = std::max(deadline, it->deadlineMs);
            ++it;
        }
        if (deadline == 0) co_return nullptr;
        EventPtr wake = makeEvent();
        reloadWaiters_.push_back(wake);
        wakeAfter(wake, deadline - now, lifetime_);
        co_await waitFor(wake);
        if (!self) co_return nullptr;
    }
}

QCoro::Task<int> Engine::nfsCall(quint32 proc, XdrReader& in, XdrWriter& out, QByteArray& data) {
    QPointer<Engine> self(this);
    switch (proc) {
    case 0: // NULL
        co_return Success;
    case 1: { // GETATTR
        const QByteArray fh = in.opaque(64);
        if (!in.ok()) co_return GarbageArgs;
        const Node* n = nodeOf(fh);
        if (!n) {
            out.u32(NFS3ERR_STALE);
            co_return Success;
        }
        out.u32(NFS3_OK);
        putAttributes(out, *n);
        co_return Success;
    }
    case 3: { // LOOKUP
        const QByteArray fh = in.opaque(64);
        const QByteArray rawName = in.opaque(1024);
        if (!in.ok()) co_return GarbageArgs;
        const Node* dir = nodeOf(fh);
        if (!dir) {
            out.u32(NFS3ERR_STALE);
            out.boolean(false);
            co_return Success;
        }
        if (!dir->dir) {
            out.u32(NFS3ERR_NOTDIR);
            putPostOpAttributes(out, dir);
            co_return Success;
        }
        if (rawName.size() > 255) {
            out.u32(NFS3ERR_NAMETOOLONG);
            putPostOpAttributes(out, dir);
            co_return Success;
        }
        const quint64 dirId = dir->id;
        const Node* found = co_await lookupHeld(dirId, QString::fromUtf8(rawName));
        if (!self) co_return Success;
        const auto d = nodes_.find(dirId);
        dir = d == nodes_.end() ? nullptr : &d->second;
        if (!found) {
            out.u32(dir ? NFS3ERR_NOENT : NFS3ERR_STALE);
            putPostOpAttributes(out, dir);
            co_return Success;
        }
        out.u32(NFS3_OK);
        out.opaque(handleOf(found->id));
        putPostOpAttributes(out, found);
        putPostOpAttributes(out, dir);
        co_return Success;
    }
    case 4: { // ACCESS
        const QByteArray fh = in.opaque(64);
        const quint32 wanted = in.u32();
        if (!in.ok()) co_return GarbageArgs;
        const Node* n = nodeOf(fh);
        if (!n) {
            out.u32(NFS3ERR_STALE);
            out.boolean(false);
            co_return Success;
        }
        out.u32(NFS3_OK);
        putPostOpAttributes(out, n);
        out.u32(wanted & (n->dir ? (kRead | kLookup | kExecute) : kRead));
        co_return Success;
    }
    case 5: // READLINK: there are no links
        in.opaque(64);
        if (!in.ok()) co_return GarbageArgs;
        out.u32(NFS3ERR_INVAL);
        out.boolean(false);
        co_return Success;
    case 6:
        co_return (co_await nfsRead(in, out, data)) ? Success : GarbageArgs;
    // Every change is refused; each failure carries the empty weak cache data its reply defines.
    case 2:  // SETATTR
    case 7:  // WRITE
    case 8:  // CREATE
    case 9:  // MKDIR
    case 10: // SYMLINK
    case 11: // MKNOD
    case 12: // REMOVE
    case 13: // RMDIR
    case 21: // COMMIT
        out.u32(NFS3ERR_ROFS);
        out.boolean(false);
        out.boolean(false);
        co_return Success;
    case 14: // RENAME: two directories
        out.u32(NFS3ERR_ROFS);
        for (int i = 0; i < 4; ++i)
            out.boolean(false);
        co_return Success;
    case 15: // LINK: the file's attributes and the directory's
        out.u32(NFS3ERR_ROFS);
        for (int i = 0; i < 3; ++i)
            out.boolean(false);
        co_return Success;
    case 16:
        nfsReaddir(in, out, false);
        co_return in.ok() ? Success : GarbageArgs;
    case 17:
        nfsReaddir(in, out, true);
        co_return in.ok() ? Success : GarbageArgs;
    case 18: { // FSSTAT
        const Node* n = nodeOf(in.opaque(64));
        if (!in.ok()) co_return GarbageArgs;
        out.u32(NFS3_OK);
        putPostOpAttributes(out, n);
        const quint64 total = quint64(std::max(cache_->budget(), cache_->used()));
        out.u64(total);
        out.u64(0);
        out.u64(0);
        out.u64(quint64(nodes_.size()));
        out.u64(0);
        out.u64(0);
        out.u32(0);
        co_return Success;
    }
    case 19: { // FSINFO
        const Node* n = nodeOf(in.opaque(64));
        if (!in.ok()) co_return GarbageArgs;
        out.u32(NFS3_OK);
        putPostOpAttributes(out, n);
        out.u32(kMaxIo); // rtmax
        out.u32(kMaxIo); // rtpref
        out.u32(4096);   // rtmult
        out.u32(kMaxIo); // wtmax
        out.u32(kMaxIo);
        out.u32(4096);
        out.u32(64 << 10);              // dtpref
        out.u64(0x7fffffffffffffffULL); // maxfilesize
        out.u32(1);                     // time delta: one second
        out.u32(0);
        out.u32(0x0008); // FSF3_HOMOGENEOUS
        co_return Success;
    }
    case 20: { // PATHCONF
        const Node* n = nodeOf(in.opaque(64));
        if (!in.ok()) co_return GarbageArgs;
        out.u32(NFS3_OK);
        putPostOpAttributes(out, n);
        out.u32(1);
        out.u32(255);
        out.boolean(true);
        out.boolean(true);
        out.boolean(false);
        out.boolean(true);
        co_return Success;
    }
    default:
        co_return ProcUnavailable;
    }
}

QCoro::Task<bool> Engine::nfsRead(XdrReader& in, XdrWriter& out, QByteArray& bytes) {
    QPointer<Engine> self(this);
    const QByteArray fh = in.opaque(64);
    const quint64 offset = in.u64();
    quint32 count = in.u32();
    if (!in.ok()) co_return false;
    const Node* n = nodeOf(fh);
    if (!n) {
        out.u32(fh.size() == 8 ? NFS3ERR_STALE : NFS3ERR_BADHANDLE);
        out.boolean(false);
        co_return true;
    }
    if (n->dir) {
        out.u32(NFS3ERR_ISDIR);
        putPostOpAttributes(out, n);
        co_return true;
    }
    const quint64 id = n->id;
    const FilePtr f = n->file;
    count = std::min(count, kMaxIo);
    std::optional<QByteArray> data;
    if (!f->entry.local.isEmpty()) {
        // The size in the reply's attributes is the size of the file these bytes come from.
        const LocalFile local(dataFolder_, f->entry.local);
        f->size = local.size();
        f->sizeVerified = local.isOpen();
        data = offset >= quint64(f->size) ? QByteArray() : local.read(qint64(offset), count);
    } else if (offset >= quint64(f->size) || count == 0) {
        data = QByteArray();
    } else {
        data = co_await readWithin(f, qint64(offset), qint64(count));
        if (!self) co_return true;
    }
    if (!data) {
        out.u32(NFS3ERR_IO);
        out.boolean(true);
        putAttributes(out, id, f.get(), nullptr);
        co_return true;
    }
    f->bytesServed += data->size();
    out.u32(NFS3_OK);
    out.boolean(true);
    putAttributes(out, id, f.get(), nullptr);
    out.u32(quint32(data->size()));
    out.boolean(offset + quint64(data->size()) >= quint64(f->size));
    out.u32(quint32(data->size())); // the bytes themselves follow the record as they are
    bytes = *data;
    co_return true;
}

void Engine::nfsReaddir(XdrReader& in, XdrWriter& out, bool plus) {
    const QByteArray fh = in.opaque(64);
    const quint64 cookie = in.u64();
    in.fixed(8); // cookie verifier: not needed, a cookie (a child's id) stays valid across reloads
    const quint32 dirCount = in.u32();
    const quint32 maxCount = plus ? in.u32() : dirCount;
    if (!in.ok()) return;
    const Node* dir = nodeOf(fh);
    if (!dir) {
        out.u32(NFS3ERR_STALE);
        out.boolean(false);
        return;
    }
    if (!dir->dir) {
        out.u32(NFS3ERR_NOTDIR);
        putPostOpAttributes(out, dir);
        return;
    }
    XdrWriter list;
    qint64 replyBytes = 4 + 4 + 84 + 8 + 8; // status, attributes, verifier, list end and eof
    qint64 dirBytes = 0;
    int listed = 0;
    bool eof = true;
    // Children in id order, the listing going on after the child whose id is the cookie (0: from the
    // start). Positions would shift when a reload adds or removes a name, and a listing that spans the
    // reload would then skip or repeat names it did not change.
    for (auto it = dir->childIds.upper_bound(cookie); it != dir->childIds.end(); ++it) {
        const Node& child = nodes_.at(*it);
        const QByteArray utf8 = child.name.toUtf8();
        const qint64 info = 8 + 4 + padded(utf8.size()) + 8;
        const qint64 entryBytes = 4 + info + (plus ? 4 + 84 + 4 + 4 + 8 : 0);
        if (replyBytes + entryBytes > qint64(maxCount) || (plus && dirBytes + info > qint64(dirCount))) {
            eof = false;
            break;
        }
        replyBytes += entryBytes;
        dirBytes += info;
        list.boolean(true);
        list.u64(child.id);
        list.opaque(utf8);
        list.u64(child.id); // cookie
        if (plus) {
            putPostOpAttributes(list, &child);
            list.boolean(true);
            list.opaque(handleOf(child.id));
        }
        ++listed;
    }
    if (!eof && listed == 0) {
        out.u32(NFS3ERR_TOOSMALL);
        putPostOpAttributes(out, dir);
        return;
    }
    out.u32(NFS3_OK);
    putPostOpAttributes(out, dir);
    out.u64(0); // cookie verifier
    out.fixed(list.data());
    out.boolean(false);
    out.boolean(eof);
}

} // namespace qm::dmnfs
