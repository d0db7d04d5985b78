#pragma once

#include <QList>
#include <QString>

#include <sys/types.h>

class QTcpServer;

namespace qm::test {

// What tests that run the library engine ask of this machine.

// A port that was free a moment ago (bound, then let go), chosen below the system's range for
// outgoing connections.
quint16 freePort();
// Makes `server` listen on 127.0.0.1 at a free port below that range, with `span` ports above it left
// below the range too (for a port picked beside it); port 0 when none is found. A port the program is
// to listen on later must come from here: one from the outgoing range may meanwhile become the local
// end of another process's connection, which holds it for as long as the connection lasts.
bool listenBelowOutgoingRange(QTcpServer& server, int span = 0);
// Whether something accepts a TCP connection on 127.0.0.1:port right now.
bool portAccepts(quint16 port);
bool processAlive(pid_t pid);
// /dev/fuse and fusermount3 are there.
bool fuseAvailable();
// Processes whose executable lies in `folder` (an installed engine and mounter, replaced copies too).
QList<pid_t> processesRunningFrom(const QString& folder);

} // namespace qm::test
