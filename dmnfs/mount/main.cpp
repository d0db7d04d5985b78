// dmnfs-mount <host>:<port> <mountpoint> [--allow-other]
//
// Mounts the library engine's read-only NFSv3 export (NFS and MOUNT on one port) on a folder through
// FUSE. Exits 0 once the folder is mounted and served, or 1 saying why not, within a bound (Startup.h),
// and keeps serving in the background until the folder is unmounted (fusermount3 -u), or until the
// engine has gone: then every call fails with EIO, the mounter unmounts the folder and ends, so no
// process is left waiting on a folder nobody serves.
//
// Calls go through NFS connections that each carry many calls at once (NfsLane): the folder's own
// attributes have a connection of their own, so a liveness probe never waits behind a stalled read.
// Each read goes to the engine as the reader makes it: the engine alone reads ahead (it tells a reader
// that reads on from one that seeks), so a probe's few small reads never turn into megabytes fetched
// from the source. A reader that is interrupted (killed, or signalled) is answered at once.
#define FUSE_USE_VERSION 312

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "NfsLane.h"
#include "Startup.h"

using namespace dmnfs_mount;

namespace {

constexpr int kDataLanes = 4;
std::unique_ptr<NfsLane> rootLane;
std::vector<std::unique_ptr<NfsLane>> dataLanes;
fuse* mounted = nullptr;
// The folder is taken off once, by the engine's end (leave) or by the loop's, and the FUSE session is
// let go only after that: the two may come at the same moment.
std::mutex exitMutex;
bool unmounted = false;

void unmountOnce() {
    if (!std::exchange(unmounted, true)) fuse_unmount(mounted);
}

NfsLane& leastBusyLane() {
    NfsLane* best = dataLanes.front().get();
    for (auto& lane : dataLanes)
        if (lane->load() < best->load()) best = lane.get();
    return *best;
}

NfsLane& laneFor(const char* path) {
    return std::strcmp(path, "/") == 0 ? *rootLane : leastBusyLane();
}

// How often a FUSE request that waits on the engine looks whether it was interrupted.
constexpr auto kInterruptCheck = std::chrono::milliseconds(20);

// Waits for the call a FUSE request waits on; -EINTR as soon as the request is interrupted: the kernel
// holds the reader (even a killed one) until the request is answered, and the call ends later on its
// own.
int waitFor(const CallPtr& call) {
    while (!call->waitFor(kInterruptCheck))
        if (fuse_interrupted()) return -EINTR;
    return call->status;
}

// One open file, and the reads sent on it: it is closed only after they have come back, for a read in
// flight uses the file's handle.
struct Handle {
    NfsLane* lane;
    nfsfh* file;
    std::mutex mutex;
    std::vector<CallPtr> reads;

    void add(CallPtr call) {
        std::lock_guard guard(mutex);
        std::erase_if(reads, [](const CallPtr& c) { return c->finished(); });
        reads.push_back(std::move(call));
    }
};

// libfuse cancels its worker threads when its loop ends (an unmount, a signal). A thread cancelled
// in the middle of an operation (in a wait, with a lock held, inside the allocator) leaves the process in
// disorder, so each operation runs to its end first; the thread is cancelled where libfuse waits next.
struct FinishFirst {
    int old = 0;
    FinishFirst() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
    ~FinishFirst() { pthread_setcancelstate(old, nullptr); }
    FinishFirst(const FinishFirst&) = delete;
    FinishFirst& operator=(const FinishFirst&) = delete;
};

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

int opGetattr(const char* path, struct stat* st, fuse_file_info*) {
    const FinishFirst finishFirst;
    const CallPtr call = laneFor(path).stat(path);
    if (const int rc = waitFor(call); rc < 0) return rc;
    toStat(call->stat, st);
    return 0;
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    const FinishFirst finishFirst;
    const CallPtr call = leastBusyLane().list(path);
    if (const int rc = waitFor(call); rc < 0) return rc;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const DirEntry& e : call->entries) {
        struct stat st {};
        st.st_mode = mode_t(e.mode);
        st.st_size = off_t(e.size);
        st.st_ino = ino_t(e.inode);
        if (fill(buf, e.name.c_str(), &st, 0, fuse_fill_dir_flags(0))) break;
    }
    return 0;
}

int opOpen(const char* path, fuse_file_info* fi) {
    const FinishFirst finishFirst;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    NfsLane& lane = leastBusyLane();
    const CallPtr call = lane.open(path);
    if (const int rc = waitFor(call); rc < 0) {
        if (rc == -EINTR) {
            // The open may still succeed: its file is closed then, not left open in the engine's name.
            std::thread([call, &lane] {
                if (call->wait() >= 0) lane.close(call->file)->wait();
            }).detach();
        }
        return rc;
    }
    auto* h = new Handle{};
    h->lane = &lane;
    h->file = call->file;
    fi->fh = reinterpret_cast<uint64_t>(h);
    // Reads come as the reader makes them (up to 1 MiB), not through the page cache, which a mount
    // without root feeds in 128 KiB requests and reads ahead of on its own: the engine reads ahead.
    fi->direct_io = 1;
    return 0;
}

// The answer to a read: bytes libfuse takes over and frees.
int answer(fuse_bufvec** out, char* bytes, size_t size) {
    auto* vec = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
    if (!vec) {
        std::free(bytes);
        return -ENOMEM;
    }
    *vec = FUSE_BUFVEC_INIT(size);
    vec->buf[0].mem = bytes;
    *out = vec;
    return 0;
}

int opRead(const char*, fuse_bufvec** out, size_t size, off_t at, fuse_file_info* fi) {
    const FinishFirst finishFirst;
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    const CallPtr call = h->lane->read(h->file, uint64_t(at), size);
    h->add(call);
    const int rc = waitFor(call);
    if (rc == -EINTR) return rc;
    // Whatever went wrong on the way (the source, the engine, the connection to it), the reader sees a
    // failed read: libnfs's own codes (it reports the engine's I/O error as EFAULT) mean nothing to it.
    if (rc < 0) return -EIO;
    const size_t n = call->size;
    return answer(out, call->take(), n); // its bytes are the answer as they are
}

int opRelease(const char*, fuse_file_info* fi) {
    const FinishFirst finishFirst;
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    // The handle goes with the file: reads still in flight on it (an interrupted one) finish first.
    for (const CallPtr& call : h->reads)
        call->wait();
    h->lane->close(h->file)->wait();
    delete h;
    return 0;
}

int opStatfs(const char* path, struct statvfs* st) {
    const FinishFirst finishFirst;
    const CallPtr call = laneFor(path).statvfs(path);
    if (const int rc = waitFor(call); rc < 0) return rc;
    const auto& s = call->statvfs;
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
    // A reader's interrupt reaches the request it waits in (fuse_interrupted, and a signal to the thread
    // that serves it, which main() lets pass), rather than being refused, which would make the kernel
    // stop sending them.
    cfg->intr = 1;
    cfg->attr_timeout = 1;
    cfg->entry_timeout = 1;
    cfg->negative_timeout = 0;
    cfg->use_ino = 1;
    return nullptr;
}

int refuse() {
    return -EROFS;
}

int usage() {
    std::fprintf(stderr, "usage: dmnfs-mount <host>:<port> <mountpoint> [--allow-other]\n");
    return 2;
}

// The engine has gone: every call has failed with EIO by now. Give the FUSE threads a moment to answer
// theirs, take the folder off (lazily: a process may still hold a file in it) and end; ending closes
// the FUSE connection, which frees anything still waiting on it.
void leave() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard lock(exitMutex);
        if (mounted) unmountOnce();
        _exit(0);
    }).detach();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return usage();
    // Chunks are 1 MiB buffers made and dropped all the time: keep them on the heap rather than paying
    // for a fresh mapping (and its page faults) each time.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    const std::string address = argv[1];
    const std::string mountpoint = argv[2];
    const bool allowOther = argc == 4 && std::string(argv[3]) == "--allow-other";
    if (argc == 4 && !allowOther) return usage();
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return usage();
    const std::string host = address.substr(0, colon);
    const int port = std::atoi(address.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return usage();

    rootLane = std::make_unique<NfsLane>();
    for (int i = 0; i < kDataLanes; ++i)
        dataLanes.push_back(std::make_unique<NfsLane>());
    std::vector<NfsLane*> lanes{rootLane.get()};
    for (auto& lane : dataLanes)
        lanes.push_back(lane.get());
    startup::begin();
    startup::step("connecting to the export");
    for (NfsLane* lane : lanes) {
        std::string error;
        if (!lane->connect(host, port, &error)) {
            std::fprintf(stderr, "dmnfs-mount: cannot reach the export at %s: %s\n", address.c_str(),
                         error.c_str());
            return 1;
        }
    }

    fuse_operations ops{};
    ops.getattr = opGetattr;
    ops.readdir = opReaddir;
    ops.open = opOpen;
    ops.read_buf = opRead;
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
    startup::step("mounting the folder");
    fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (!f) return 1;
    if (fuse_mount(f, mountpoint.c_str()) != 0) {
        fuse_destroy(f);
        return 1;
    }
    // The parent exits 0 once the child serves the folder, or 1 saying why it does not.
    startup::detach(f);
    fuse_session* session = fuse_get_session(f);
    mounted = f;
    NfsLane::onLost(leave);
    for (NfsLane* lane : lanes)
        lane->start();
    fuse_set_signal_handlers(session);
    // The signal an interrupted request's thread gets: it only has to wake the thread, whose wait looks
    // at fuse_interrupted() on its own.
    struct sigaction wake {};
    wake.sa_handler = [](int) {};
    wake.sa_flags = SA_RESTART;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGUSR1, &wake, nullptr);
    startup::ready();
    fuse_loop_config* loop = fuse_loop_cfg_create();
    // Every call may wait on a slow stream: enough threads that the folder's own attributes still get one.
    fuse_loop_cfg_set_max_threads(loop, 64);
    const int rc = fuse_loop_mt(f, loop);
    fuse_loop_cfg_destroy(loop);
    fuse_remove_signal_handlers(session);
    std::lock_guard lock(exitMutex);
    unmountOnce();
    fuse_destroy(f);
    mounted = nullptr;
    return rc == 0 ? 0 : 1;
}
