#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

#include "core/LibraryTitle.h"

namespace qm {

class CatalogStore;

// What the play-intent watcher needs of the on-demand episode resolver: library episodes that have no
// stream yet get one when they are about to be played, and the episode after the one being watched is
// found (and resolved when needed) before the viewer gets there. Main thread only.
class EpisodeOnDemand {
  public:
    virtual ~EpisodeOnDemand() = default;

    // False when the library has no title for the episode key, or its title has a stream. Otherwise true,
    // and resolving starts unless the key is cooling down, no stream addon is set, or it already runs.
    // `nextEpisode` is handed on to that resolution (set for a next-episode prewarm).
    virtual bool resolveIfNeeded(const QString& episodeKey, bool nextEpisode) = 0;
    // The first library episode of the same series after the key (a later season, or the same season and
    // a later episode); none when the key does not parse or there is none.
    virtual std::optional<LibraryTitle> nextEpisode(const QString& afterKey) const = 0;
    // The library title of the episode after the one being played, resolved and stored first when
    // needed; none when there is no next episode, it is cooling down, or resolution fails.
    virtual QCoro::Task<std::optional<LibraryTitle>> resolve(QString playingKey) = 0;
    // The catalog store, or null once it is gone.
    virtual CatalogStore* catalogStore() const = 0;
};

} // namespace qm
