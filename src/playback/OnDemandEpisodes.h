#pragma once

#include <memory>

#include "playback/EpisodeOnDemand.h"

namespace qm {

class EngineSupervisor;
class EpisodeOnDemandResolver;

// The watcher's seam over the on-demand episode resolver of the resolve passes.
class OnDemandEpisodes final : public EpisodeOnDemand {
  public:
    explicit OnDemandEpisodes(std::shared_ptr<EpisodeOnDemandResolver> resolver);

    // The seam over the supervisor's one resolver (made on first use); hand it to
    // PlayIntentWatcher::factory.
    static std::shared_ptr<EpisodeOnDemand> forSupervisor(EngineSupervisor& supervisor);

    bool resolveIfNeeded(const QString& episodeKey, bool nextEpisode) override;
    std::optional<LibraryTitle> nextEpisode(const QString& afterKey) const override;
    QCoro::Task<std::optional<LibraryTitle>> resolve(QString playingKey) override;
    CatalogStore* catalogStore() const override;

  private:
    std::shared_ptr<EpisodeOnDemandResolver> resolver_;
};

} // namespace qm
