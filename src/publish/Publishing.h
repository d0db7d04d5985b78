#pragma once

namespace qm {

class EngineSupervisor;

// Makes the supervisor's resolve batches run publish passes (EngineSupervisor::runPublishPass), which
// live here because they use the resolve passes, which the supervisor cannot link. Called where the
// application makes the supervisor.
void installPublishing(EngineSupervisor& supervisor);

} // namespace qm
