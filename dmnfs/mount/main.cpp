// dmnfs-mount <host>:<port> <mountpoint> [--allow-other]
//
// Mounts the library engine's read-only NFSv3 export (NFS and MOUNT on one port) on a folder through
// FUSE. Exits 0 once the folder is mounted and keeps serving in the background until the folder is
// unmounted (fusermount3 -u). Reads go through a small pool of NFS connections so that concurrent
// readers do not queue behind each other.
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <nfsc/libnfs.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct Connection {
    nfs_context* ctx = nullptr;
    std::mutex lock;
};

constexpr int kConnections = 4;
Connection connections[kConnections];
std::atomic<unsigned> nextConnection{0};
// The folder's own attributes go through a connection of their own: a liveness probe asks for them and
// the engine answers them at once, while each connection of the pool may wait on a stalled stream.
Connection rootConnection;

// The kernel reads a FUSE file 128 KiB at a time; each handle fetches a whole aligned MiB from the
// export and answers the kernel's smaller reads from it.
constexpr uint64_t kChunk = 1 << 20;

struct Handle {
    Connection* connection;
    nfsfh* fh;
    std::vector<char> chunk;
    uint64_t chunkStart = 0;
    size_t chunkLength = 0;
};

Connection& anyConnection() {
    for (auto& c : connections)
        if (c.lock.try_lock()) {
            c.lock.unlock();
            return c;
        }
    return connections[nextConnection++ % kConnections];
}

void toStat(const nfs_stat_64& s, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = mode_t(s.nfs_mode);
    st->st_nlink = nlink_t(s.nfs_nlink);
    st->st_uid = uid_t(s.nfs_uid);
    st->st_gid = gid_t(s.nfs_gid);
    st->st_size = off_t(s.nfs_size);
    st->st_blocks = blkcnt_t((s.nfs_size + 511) / 512);
    st->st_blksize = 1 << 20;
    st->st_ino = ino_t(s.nfs_ino);
    st->st_atim.tv_sec = time_t(s.nfs_atime);
    st->st_mtim.tv_sec = time_t(s.nfs_mtime);
    st->st_ctim.tv_sec = time_t(s.nfs_ctime);
    st->st_atim.tv_nsec = long(s.nfs_atime_nsec);
    st->st_mtim.tv_nsec = long(s.nfs_mtime_nsec);
    st->st_ctim.tv_nsec = long(s.nfs_ctime_nsec);
}

Connection& connectionFor(const char* path) {
    return std::strcmp(path, "/") == 0 ? rootConnection : anyConnection();
}

int opGetattr(const char* path, struct stat* st, fuse_file_info*) {
    Connection& c = connectionFor(path);
    std::lock_guard guard(c.lock);
    nfs_stat_64 s{};
    const int rc = nfs_stat64(c.ctx, path, &s);
    if (rc != 0) return rc;
    toStat(s, st);
    return 0;
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    Connection& c = anyConnection();
    std::lock_guard guard(c.lock);
    nfsdir* dir = nullptr;
    const int rc = nfs_opendir(c.ctx, path, &dir);
    if (rc != 0) return rc;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    while (nfsdirent* e = nfs_readdir(c.ctx, dir)) {
        if (!std::strcmp(e->name, ".") || !std::strcmp(e->name, "..")) continue;
        struct stat st {};
        st.st_mode = mode_t(e->mode);
        st.st_size = off_t(e->size);
        st.st_ino = ino_t(e->inode);
        if (fill(buf, e->name, &st, 0, fuse_fill_dir_flags(0))) break;
    }
    nfs_closedir(c.ctx, dir);
    return 0;
}

int opOpen(const char* path, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    Connection& c = connections[nextConnection++ % kConnections];
    std::lock_guard guard(c.lock);
    nfsfh* fh = nullptr;
    const int rc = nfs_open(c.ctx, path, O_RDONLY, &fh);
    if (rc != 0) return rc;
    fi->fh = reinterpret_cast<uint64_t>(new Handle{&c, fh, {}, 0, 0});
    return 0;
}

int opRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    std::lock_guard guard(h->connection->lock);
    size_t done = 0;
    while (done < size) {
        const uint64_t at = uint64_t(offset) + done;
        if (at >= h->chunkStart && at < h->chunkStart + h->chunkLength) {
            const size_t n = std::min<size_t>(size - done, h->chunkStart + h->chunkLength - at);
            std::memcpy(buf + done, h->chunk.data() + (at - h->chunkStart), n);
            done += n;
            continue;
        }
        h->chunk.resize(kChunk);
        h->chunkStart = at & ~(kChunk - 1);
        h->chunkLength = 0;
        size_t got = 0;
        while (got < kChunk) {
            const int rc = nfs_pread(h->connection->ctx, h->fh, h->chunkStart + got, kChunk - got,
                                     h->chunk.data() + got);
            if (rc < 0) return done ? int(done) : rc;
            if (rc == 0) break;
            got += size_t(rc);
        }
        h->chunkLength = got;
        if (at >= h->chunkStart + got) break; // end of file
    }
    return int(done);
}

int opRelease(const char*, fuse_file_info* fi) {
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    {
        std::lock_guard guard(h->connection->lock);
        nfs_close(h->connection->ctx, h->fh);
    }
    delete h;
    return 0;
}

int opStatfs(const char* path, struct statvfs* st) {
    Connection& c = connectionFor(path);
    std::lock_guard guard(c.lock);
    struct nfs_statvfs_64 s {};
    const int rc = nfs_statvfs64(c.ctx, path, &s);
    if (rc != 0) return rc;
    std::memset(st, 0, sizeof *st);
    st->f_bsize = s.f_bsize;
    st->f_frsize = s.f_frsize;
    st->f_blocks = s.f_blocks;
    st->f_bfree = s.f_bfree;
    st->f_bavail = s.f_bavail;
    st->f_files = s.f_files;
    st->f_namemax = 255;
    st->f_flag = ST_RDONLY;
    return 0;
}

void* opInit(fuse_conn_info*, fuse_config* cfg) {
    cfg->attr_timeout = 1;
    cfg->entry_timeout = 1;
    cfg->negative_timeout = 0;
    cfg->use_ino = 1;
    // Keep the page cache across opens only while size and modification time stay the same: a reload
    // can put another release under the same name.
    cfg->auto_cache = 1;
    return nullptr;
}

int refuse() {
    return -EROFS;
}

int usage() {
    std::fprintf(stderr, "usage: dmnfs-mount <host>:<port> <mountpoint> [--allow-other]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return usage();
    const std::string address = argv[1];
    const std::string mountpoint = argv[2];
    const bool allowOther = argc == 4 && std::string(argv[3]) == "--allow-other";
    if (argc == 4 && !allowOther) return usage();
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return usage();
    const std::string host = address.substr(0, colon);
    const int port = std::atoi(address.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return usage();

    const std::string url =
        "nfs://" + host + "/?nfsport=" + std::to_string(port) + "&mountport=" + std::to_string(port);
    std::vector<Connection*> all{&rootConnection};
    for (auto& c : connections)
        all.push_back(&c);
    for (Connection* connection : all) {
        Connection& c = *connection;
        c.ctx = nfs_init_context();
        if (!c.ctx) return 1;
        // No time limit, like the kernel client's hard mount: the engine holds the lookup of a file the
        // application announced for as long as two minutes, and a read of a slow stream may take longer
        // than a minute; a cut-off call reached the reader as an error. A hung engine is the
        // application's watchdog's to end, and a closed connection fails every call at once.
        nfs_set_timeout(c.ctx, -1);
        nfs_url* u = nfs_parse_url_dir(c.ctx, url.c_str());
        if (!u || nfs_mount(c.ctx, u->server, u->path) != 0) {
            std::fprintf(stderr, "dmnfs-mount: cannot reach the export at %s: %s\n", address.c_str(),
                         nfs_get_error(c.ctx));
            return 1;
        }
        nfs_destroy_url(u);
    }

    fuse_operations ops{};
    ops.getattr = opGetattr;
    ops.readdir = opReaddir;
    ops.open = opOpen;
    ops.read = opRead;
    ops.release = opRelease;
    ops.statfs = opStatfs;
    ops.init = opInit;
    ops.mkdir = [](const char*, mode_t) { return refuse(); };
    ops.unlink = [](const char*) { return refuse(); };
    ops.rmdir = [](const char*) { return refuse(); };
    ops.rename = [](const char*, const char*, unsigned) { return refuse(); };
    ops.create = [](const char*, mode_t, fuse_file_info*) { return refuse(); };
    ops.truncate = [](const char*, off_t, fuse_file_info*) { return refuse(); };

    std::vector<std::string> options = {argv[0], "-o", "ro,fsname=dmnfs,subtype=dmnfs"};
    if (allowOther) options.back() += ",allow_other";
    std::vector<char*> fargv;
    for (auto& o : options)
        fargv.push_back(o.data());
    fuse_args args = FUSE_ARGS_INIT(int(fargv.size()), fargv.data());
    fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!f) return 1;
    if (fuse_mount(f, mountpoint.c_str()) != 0) {
        fuse_destroy(f);
        return 1;
    }
    // The parent returns 0 here, with the folder mounted; the child serves it.
    fuse_daemonize(0);
    fuse_session* se = fuse_get_session(f);
    fuse_set_signal_handlers(se);
    const int rc = fuse_loop_mt(f, 0);
    fuse_remove_signal_handlers(se);
    fuse_unmount(f);
    fuse_destroy(f);
    for (Connection* c : all)
        nfs_destroy_context(c->ctx);
    return rc == 0 ? 0 : 1;
}
