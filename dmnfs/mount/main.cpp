// dmnfs-mount <host>:<port> <mountpoint> [--allow-other]
//
// Mounts the library engine's read-only NFSv3 export (NFS and MOUNT on one port) on a folder through
// FUSE. Exits 0 once the folder is mounted and served, or 1 saying why not, within a bound (Startup.h),
// and keeps serving in the background until the folder is unmounted (fusermount3 -u), or until the
// engine has gone: then every call fails with EIO, the mounter unmounts the folder and ends, so no
// process is left waiting on a folder nobody serves.
//
// One thread serves everything (Folder): FUSE's low-level requests, each one NFS call by file handle on
// connections that carry many calls at once. The folder's own attributes have a connection of their
// own, so a liveness probe never waits behind a stalled read. A reader that is interrupted (killed, or
// signalled) is answered at once. Beside it, a process of its own has the kernel drop the pages of a
// file whose held bytes the engine dropped (PageDropper), so the mounter, however it ends, never waits
// on such a drop.
#define FUSE_USE_VERSION 312

#include <fuse_lowlevel.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <malloc.h>
#include <memory>
#include <set>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "Folder.h"
#include "NfsConnection.h"
#include "PageDropper.h"
#include "Startup.h"

using namespace dmnfs_mount;

namespace {

constexpr int kDataConnections = 4;

// A session on the folder's operations, with the mount's options.
fuse_session* newSession(Folder& folder, bool allowOther, bool autoUnmount) {
    std::string mountOptions = "ro,fsname=dmnfs,subtype=dmnfs";
    if (allowOther) mountOptions += ",allow_other";
    if (autoUnmount) mountOptions += ",auto_unmount";
    std::string program = "dmnfs-mount";
    std::string dashO = "-o";
    char* argv[] = {program.data(), dashO.data(), mountOptions.data()};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse_session* session =
        fuse_session_new(&args, &Folder::operations(), sizeof(fuse_lowlevel_ops), &folder);
    fuse_opt_free_args(&args);
    return session;
}

// The Unix sockets this process has open.
std::set<int> unixSockets() {
    std::set<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end || fd == ::dirfd(dir)) continue;
        int domain = 0;
        socklen_t size = sizeof domain;
        if (::getsockopt(int(fd), SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX)
            out.insert(int(fd));
    }
    ::closedir(dir);
    return out;
}

int usage() {
    std::fprintf(stderr, "usage: dmnfs-mount <host>:<port> <mountpoint> [--allow-other]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // The process that has the kernel drop pages, which the serving process starts (PageDropper): not a
    // mounter, so it has fewer words than one.
    if (argc == 2 && std::string(argv[1]) == PageDropper::kArgument) return PageDropper::run();
    if (argc < 3 || argc > 4) return usage();
    // libnfs reads each reply into a buffer of its own, up to 1 MiB: keep those on the heap rather than
    // paying for a fresh mapping (and its page faults) for every read.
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

    startup::begin();
    startup::step("connecting to the export");
    std::string error;
    const auto connect = [&] {
        auto c = std::make_unique<NfsConnection>();
        if (!c->connect(host, port, &error)) c.reset();
        return c;
    };
    const auto unreachable = [&] {
        std::fprintf(stderr, "dmnfs-mount: cannot reach the export at %s: %s\n", address.c_str(),
                     error.c_str());
        return 1;
    };
    std::unique_ptr<NfsConnection> root = connect();
    std::string rootHandle;
    uint64_t rootFileid = 0;
    if (!root || !root->findRoot(&rootHandle, &rootFileid, &error)) return unreachable();
    std::vector<std::unique_ptr<NfsConnection>> data;
    for (int i = 0; i < kDataConnections; ++i) {
        data.push_back(connect());
        if (!data.back()) return unreachable();
    }
    Folder folder(std::move(root), std::move(data), std::move(rootHandle), rootFileid);

    startup::step("mounting the folder");
    // With auto_unmount the FUSE library leaves a helper (fusermount3) that takes the folder off once the
    // socket it left this process is closed, however the process ends, so a killed mounter leaves no dead
    // folder ("Transport endpoint is not connected") that a new mount would have to clear first. Where the
    // helper cannot be had, the folder is mounted without it.
    const std::set<int> socketsBefore = unixSockets();
    fuse_session* session = nullptr;
    for (const bool autoUnmount : {true, false}) {
        session = newSession(folder, allowOther, autoUnmount);
        if (!session) return 1;
        if (fuse_session_mount(session, mountpoint.c_str()) == 0) break;
        fuse_session_destroy(session);
        session = nullptr;
    }
    if (!session) return 1;
    // The helper's socket: the one Unix socket the mount left open. The process that drops pages holds it
    // too, so that the helper looks only once the connection that process shares has ended as well. Where
    // the mount left more than one, which is the helper's is not known, and none is held.
    std::vector<int> left;
    for (const int fd : unixSockets())
        if (!socketsBefore.count(fd)) left.push_back(fd);
    const int unmounter = left.size() == 1 ? left.front() : -1;
    // The parent exits 0 once the child serves the folder, or 1 saying why it does not.
    startup::detach(session);
    fuse_set_signal_handlers(session);
    folder.startDropper(session, unmounter);
    startup::ready();
    const int rc = folder.serve(session);
    fuse_remove_signal_handlers(session);
    fuse_session_unmount(session);
    folder.finish();
    fuse_session_destroy(session);
    return rc;
}
