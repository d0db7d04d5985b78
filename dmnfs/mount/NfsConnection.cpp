/*
 * Opens an NFS context, mounts the export on it and asks for the root's handle and file id,
 * blocking the caller until each answer is in. connect comes first, since the raw context that the
 * other methods use is set only once the mount has succeeded. findRoot then sends two calls in
 * turn, each with a callback that fills a result on its stack while pumpUntil services the
 * connection.
 */
#include "NfsConnection.h"

#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>

#include <cerrno>
#include <poll.h>

namespace dmnfs_mount {

NfsConnection::~NfsConnection() {
    if (nfs_) nfs_destroy_context(nfs_);
}

bool NfsConnection::connect(const std::string& host, int port, std::string* error) {
    nfs_ = nfs_init_context();
    if (!nfs_) {
        *error = "out of resources";
        return false;
    }
    // A dropped connection is an engine that has gone: fail, never reconnect behind the caller's back.
    nfs_set_autoreconnect(nfs_, 0);
    const std::string url =
        "nfs://" + host + "/?nfsport=" + std::to_string(port) + "&mountport=" + std::to_string(port);
    nfs_url* u = nfs_parse_url_dir(nfs_, url.c_str());
    const bool mounted = u && nfs_mount(nfs_, u->server, u->path) == 0;
    if (u) nfs_destroy_url(u);
    if (!mounted) {
        *error = nfs_get_error(nfs_);
        return false;
    }
    rpc_ = nfs_get_rpc_context(nfs_);
    return true;
}

// `done` is a reference because a callback run inside service() sets it; a copy would never change
// and the loop would not end. A signal merely restarts the poll, while any other poll error or a
// failed service gives false.
bool NfsConnection::pumpUntil(const bool& done) {
    while (!done) {
        pollfd p{fd(), events(), 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!service(p.revents)) return false;
    }
    return true;
}

bool NfsConnection::findRoot(std::string* handle, uint64_t* fileid, std::string* error) {
    // The engine serves MOUNT on the NFS port, so the root's handle is asked on this very connection.
    struct Result {
        bool done = false;
        bool ok = false;
        std::string handle;
        uint64_t fileid = 0;
    } result;
    char exportPath[] = "/";
    const auto mounted = [](rpc_context*, int status, void* data, void* self) {
        auto* r = static_cast<Result*>(self);
        r->done = true;
        const auto* res = static_cast<mountres3*>(data);
        // The status is tested first: `data` holds a MOUNT result only when the RPC itself
        // succeeded.
        if (status != RPC_STATUS_SUCCESS || res->fhs_status != MNT3_OK) return;
        const fhandle3& fh = res->mountres3_u.mountinfo.fhandle;
        // Copied by length, as a handle is opaque bytes that may contain zeros, and libnfs frees
        // the reply after the callback.
        r->handle.assign(fh.fhandle3_val, fh.fhandle3_len);
        r->ok = true;
    };
    if (rpc_mount3_mnt_async(rpc_, mounted, exportPath, &result) != 0 || !pumpUntil(result.done) ||
        !result.ok) {
        *error = "the export's root has no handle";
        return false;
    }
    // Both flags are cleared for the second call; with `done` still true, pumpUntil would return
    // before the attributes came.
    result.done = result.ok = false;
    GETATTR3args args{};
    args.object.data.data_len = u_int(result.handle.size());
    args.object.data.data_val = result.handle.data();
    const auto attributes = [](rpc_context*, int status, void* data, void* self) {
        auto* r = static_cast<Result*>(self);
        r->done = true;
        const auto* res = static_cast<GETATTR3res*>(data);
        if (status != RPC_STATUS_SUCCESS || res->status != NFS3_OK) return;
        r->fileid = res->GETATTR3res_u.resok.obj_attributes.fileid;
        r->ok = true;
    };
    if (rpc_nfs3_getattr_async(rpc_, attributes, &args, &result) != 0 || !pumpUntil(result.done) ||
        !result.ok) {
        *error = "the export's root has no attributes";
        return false;
    }
    *handle = std::move(result.handle);
    *fileid = result.fileid;
    return true;
}

} // namespace dmnfs_mount
