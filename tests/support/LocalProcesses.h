#pragma once

#include <QList>
#include <QString>

#include <sys/types.h>

namespace qm::test {

// What tests that run the library engine ask of this machine.

// A port that was free a moment ago (bound, then let go), chosen below the system's range for
// outgoing connections.
quint16 freePort();
// Whether something accepts a TCP connection on 127.0.0.1:port right now.
bool portAccepts(quint16 port);
bool processAlive(pid_t pid);
// /dev/fuse and fusermount3 are there.
bool fuseAvailable();
// Processes whose executable lies in `folder` (an installed engine and mounter, replaced copies too).
QList<pid_t> processesRunningFrom(const QString& folder);

} // namespace qm::test
