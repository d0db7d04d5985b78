// The engine supervisor's side of the resolve passes: its on-demand episode resolver and the pending ids
// of its catalog callbacks.
#include "engine/EngineSupervisor.h"

#include "catalog/CatalogStore.h"
#include "core/LibraryStore.h"
#include "resolvepasses/EpisodeOnDemandResolver.h"
#include "resolvepasses/PassSupport.h"
#include "resolvepasses/ResolvePasses.h"

namespace qm {

// Makes the resolver on first use and hands out the same one afterwards. It gets plain pointers to
// config_ and store_, so both must outlive its use of them, while the callbacks go through a
// QPointer and do nothing, or give null, once the supervisor is destroyed.
std::shared_ptr<EpisodeOnDemandResolver> EngineSupervisor::episodeResolver() {
    if (episodeResolver_) return episodeResolver_;
    QPointer<EngineSupervisor> self(this);
    EpisodeOnDemandResolver::Setup setup;
    setup.config = &config_;
    setup.store = &store_;
    setup.catalogStore = [self]() -> CatalogStore* { return self ? self->catalogStore() : nullptr; };
    setup.applyLibrary = [self] {
        if (self) self->requestPlexSync();
    };
    setup.log = logSink();
    setup.env.clock = clock_;
    // Must be owned by a shared_ptr, because the resolver takes weak references to itself with
    // weak_from_this.
    episodeResolver_ = std::make_shared<EpisodeOnDemandResolver>(std::move(setup));
    return episodeResolver_;
}

void installResolvePasses(EngineSupervisor& supervisor) {
    supervisor.pendingIds = [](const QStringList& ids, const QSet<QString>& skipping,
                               const LibraryStore& store, const CatalogStore& catalogStore) {
        return StreamResolver::pendingIds(ids, skipping, store, catalogStore);
    };
}

} // namespace qm
