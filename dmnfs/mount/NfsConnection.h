#pragma once

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>

#include <cstdint>
#include <poll.h>
#include <string>

namespace dmnfs_mount {

// One NFS connection to the engine, for raw NFSv3 calls by file handle (libnfs's rpc_nfs3_*_async on
// rpc()). It has no thread: whoever polls fd() for events() hands what comes to service(), and the
// calls' callbacks run inside it. Many calls are in flight on one connection at once. A dropped
// connection is never made again behind the caller's back: the engine never drops one it serves, so it
// has gone, and a restarted engine is mounted afresh by the application. No call has a time limit while
// the connection stands (a read of a slow stream, or a lookup the engine holds for an announced name,
// may take minutes).
class NfsConnection {
  public:
    NfsConnection() = default;
    ~NfsConnection();
    NfsConnection(const NfsConnection&) = delete;
    NfsConnection& operator=(const NfsConnection&) = delete;

    // Mounts the export (NFS and MOUNT on `port`); false with `error` set. Blocks: for the start only.
    bool connect(const std::string& host, int port, std::string* error);
    // The export's root: its handle (from a MOUNT call) and its file id; false with `error` set. Blocks.
    bool findRoot(std::string* handle, uint64_t* fileid, std::string* error);

    rpc_context* rpc() const { return rpc_; }
    int fd() const { return rpc_get_fd(rpc_); }
    short events() const { return short(rpc_which_events(rpc_)); }
    // Reads and writes what `revents` allows, calling back the calls that ended; false once the
    // connection is lost.
    bool service(short revents) { return rpc_service(rpc_, revents) >= 0; }
    // Sends what was queued since, without waiting for the next poll.
    bool flush() { return !(events() & POLLOUT) || service(POLLOUT); }

    // Calls sent on this connection and not called back yet, for picking the least busy connection.
    int inFlight = 0;

  private:
    // Services the connection until `done`; false when it is lost.
    bool pumpUntil(const bool& done);

    nfs_context* nfs_ = nullptr;
    rpc_context* rpc_ = nullptr;
};

} // namespace dmnfs_mount
