/*
 * Forwards the watcher's episode calls unchanged to a resolver it shares ownership of, with no
 * state or null check of its own, so the resolver passed in must exist.
 */
#include "playback/OnDemandEpisodes.h"

#include "engine/EngineSupervisor.h"
#include "resolvepasses/EpisodeOnDemandResolver.h"

namespace qm {

OnDemandEpisodes::OnDemandEpisodes(std::shared_ptr<EpisodeOnDemandResolver> resolver)
    : resolver_(std::move(resolver)) {}

std::shared_ptr<EpisodeOnDemand> OnDemandEpisodes::forSupervisor(EngineSupervisor& supervisor) {
    return std::make_shared<OnDemandEpisodes>(supervisor.episodeResolver());
}

bool OnDemandEpisodes::resolveIfNeeded(const QString& episodeKey, bool nextEpisode) {
    return resolver_->resolveIfNeeded(episodeKey, nextEpisode);
}

std::optional<LibraryTitle> OnDemandEpisodes::nextEpisode(const QString& afterKey) const {
    return resolver_->nextEpisode(afterKey);
}

QCoro::Task<std::optional<LibraryTitle>> OnDemandEpisodes::resolve(QString playingKey) {
    // Not a coroutine itself: it returns the resolver's own task, whose result is the episode
    // after `playingKey`, not that episode.
    return resolver_->resolveNextEpisode(std::move(playingKey));
}

CatalogStore* OnDemandEpisodes::catalogStore() const {
    return resolver_->catalogStore();
}

} // namespace qm
