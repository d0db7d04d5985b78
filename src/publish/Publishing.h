#pragma once

namespace qm {

class EngineSupervisor;

// Makes the supervisor's resolve batches run publish passes (EngineSupervisor::runPublishPass), which
// live here because they use the resolve passes, which the supervisor cannot link. Called where the
// application makes the supervisor.
void installPublishing(EngineSupervisor& supervisor);

// Gives the supervisor's launch reclaim the library folder migration (legacy mount points and the
// one-time removal of their Plex sections), and starts or ends the companion backfill whenever the
// settings' companion versions change. Called where the application makes the supervisor.
void installUpkeep(EngineSupervisor& supervisor);

} // namespace qm
