#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

#include "platform/Clock.h"

namespace qm {

// What the liveness probe of a library folder found.
enum class FolderProbeResult {
    Mounted,    // a mount point (its device differs from its parent's) that answered
    NotMounted, // an ordinary folder, no folder at all, or a mount nothing serves: the mount is gone
    Failed,     // the query failed, or did not come back in time
};

// Blocking: the file-status query of the folder (without following a final link) and of its parent. On
// a hung mount this can block for good, so it runs only through race() below.
FolderProbeResult probeLibraryFolder(const QString& path);

using FolderProbe = std::function<FolderProbeResult(const QString& path)>;

// Runs the blocking probe on a thread of its own and waits at most `limit` (on `clock`) for it: Failed
// when the limit passes first. A probe that never returns is abandoned with its thread, never waited for.
// Throws Cancelled when the token is cancelled first.
QCoro::Task<FolderProbeResult> race(Millis limit, std::function<FolderProbeResult()> probe,
                                    Clock* clock = nullptr, CancelToken token = CancelToken());

} // namespace qm
