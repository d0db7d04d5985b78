#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <optional>

#include <sys/types.h>

namespace qm {

// Which process listens on a TCP port, read from /proc without running a tool (lsof stalls for as long as
// any mount it looks at hangs): the system's tables of TCP sockets name each listening socket's inode and
// the user who made it, and a process's descriptors (/proc/<pid>/fd, readable for the user's own
// processes) name the sockets it holds. Nothing here follows a path into a mounted folder.

// The inodes of the sockets listening on `port` that `owner` made (any user's when none is named), bound
// to one of the addresses `at` (exactly that address: the wildcard or an IPv4-mapped form is another
// one), at any local address when `at` is empty; from the text of one of the system's tables of TCP
// sockets (/proc/net/tcp or tcp6).
QList<quint64> listeningSocketInodes(const QByteArray& table, quint16 port, std::optional<uid_t> owner,
                                     const QList<QHostAddress>& at = {});
// The same from both of the system's tables, for the sockets made by this process's user (by anyone with
// `anyOwner`).
QList<quint64> listeningSocketInodes(quint16 port, bool anyOwner = false, const QList<QHostAddress>& at = {});

// Whether the process holds one of these sockets (a descriptor naming "socket:[<inode>]"); false when its
// descriptors cannot be read (it has ended, or it is another user's).
bool holdsSocket(pid_t pid, const QList<quint64>& inodes);

// The ids of the processes running now, as /proc lists them.
QList<pid_t> runningProcessIds();

} // namespace qm
