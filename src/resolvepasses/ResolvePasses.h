#pragma once

namespace qm {

class EngineSupervisor;

// Wires the resolve passes into the engine supervisor, which cannot link them (they link it): its
// pending-ids question becomes StreamResolver::pendingIds. Called where the application makes the
// supervisor. The supervisor's episodeResolver() is defined beside it.
void installResolvePasses(EngineSupervisor& supervisor);

} // namespace qm
