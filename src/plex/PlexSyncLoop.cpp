#include "plex/PlexSyncLoop.h"

#include "platform/Tasks.h"

namespace qm {

void PlexSyncLoop::requestPass() {
    dirty = true;
    if (working) return;
    working = true;
    // The loop outlives no owner of it: run() itself ends quietly when the loop goes mid-pass.
    TaskHandle::start([this](CancelToken) { return run(); });
}

} // namespace qm
