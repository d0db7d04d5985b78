/*
 * Fills in missing posters for the members of a collection, in a background task per collection
 * id. A run asks the Plex server first and writes the artwork paths it gets into metaCache_, then
 * asks the Cinemeta catalog for the ids still without a poster and stores those answers in
 * batches. posterPrefetchTasks_ holds the running tasks and keeps a second run for the same
 * collection from starting. The store can be destroyed while a coroutine is suspended, so the
 * coroutines hold it through a QPointer and test that before they touch members again.
 */
#include "catalog/CatalogStore.h"

#include <QCoro/QCoroTimer>

#include "core/AppConfig.h"
#include "core/PlexArtworkPath.h"

namespace qm {

void CatalogStore::startPosterPrefetch(QUuid collectionId, AppConfig* config) {
    if (posterPrefetchTasks_.contains(collectionId)) return;
    QPointer<CatalogStore> self(this);
    QPointer<AppConfig> settings(config);
    // The coroutine can reach its end before start returns, and endPosterPrefetch then finds no
    // entry to remove. Inserting such a task afterwards would leave an entry behind, and the
    // contains test above would turn down later runs.
    const TaskHandle task = TaskHandle::start([self, collectionId, settings](CancelToken token) {
        return runPosterPrefetch(self, collectionId, settings, std::move(token));
    });
    // A run with nothing to do has already ended and has nothing to record.
    if (task.isFinished()) return;
    posterPrefetchTasks_.insert(collectionId, task);
    Q_EMIT posterPrefetchTasksChanged();
}

QCoro::Task<void> CatalogStore::runPosterPrefetch(QPointer<CatalogStore> self, QUuid collectionId,
                                                  QPointer<AppConfig> config, CancelToken token) {
    try {
        if (self) co_await self->prefetchPosters(collectionId, config, token);
    } catch (const Cancelled&) {
        // the store is going away
    }
    // Reached after a cancel as well as after a normal end, so the entry goes and the collection
    // can be prefetched again.
    if (self) self->endPosterPrefetch(collectionId);
}

void CatalogStore::endPosterPrefetch(QUuid collectionId) {
    if (posterPrefetchTasks_.remove(collectionId)) Q_EMIT posterPrefetchTasksChanged();
}

QCoro::Task<void> CatalogStore::prefetchPosters(QUuid collectionId, QPointer<AppConfig> config,
                                                CancelToken token) {
    // The pointer is used only before the first co_await, since collections_ may change while the
    // coroutine is suspended.
    const CatalogCollection* found = collection(collectionId);
    if (!found || !network_) co_return;
    // The members as they are now; later changes to the collection are the next run's.
    const QStringList members = found->itemImdbIds;
    if (idsLackingPosters(members).isEmpty()) co_return;
    QPointer<CatalogStore> self(this);
    const PlexKnownTitles plexKnown = co_await fetchPlexPosters(idsLackingPosters(members), config, token);
    if (!self) co_return;
    // Worked out afresh, because the Plex step and other work during the wait may have filled the
    // cache: with five ids lacking and three given Plex artwork, two go on to the catalog.
    const QStringList lacking = idsLackingPosters(members);
    if (lacking.isEmpty()) co_return;
    co_await fetchCatalogPosters(lacking, plexKnown, token);
}

QStringList CatalogStore::idsLackingPosters(const QStringList& members) const {
    QStringList lacking;
    for (const QString& id : members) {
        // An entry without a poster counts the same as no entry, so placeholders remain candidates
        // for later runs.
        const auto cached = metaCache_.constFind(id);
        if (cached == metaCache_.constEnd() || !cached->posterURL) lacking.append(id);
    }
    return lacking;
}

QCoro::Task<CatalogStore::PlexKnownTitles>
CatalogStore::fetchPlexPosters(QStringList ids, QPointer<AppConfig> config, CancelToken token) {
    const auto server = config ? config->pmsClient() : std::nullopt;
    if (!server) co_return PlexKnownTitles();
    QPointer<CatalogStore> self(this);
    // The shared pointer keeps the network object alive through the await even if the store goes.
    const std::shared_ptr<CatalogNetwork> network = network_;
    QHash<QString, CatalogNetwork::PlexTitle> titles;
    try {
        titles = co_await network->filmLibraryTitles(*server, token);
    } catch (const CatalogFetchError&) {
        co_return PlexKnownTitles(); // as an answer without items
    }
    if (!self) co_return PlexKnownTitles();

    QList<PlexPoster> found;
    PlexKnownTitles known;
    for (const QString& id : std::as_const(ids)) {
        const auto title = titles.constFind(id);
        if (title == titles.constEnd()) continue;
        // The artwork's path is kept, marked, not an address: the token is added only to the request
        // that loads it (PMSClient::artworkAddress, artworkRequest).
        const auto artwork = title->thumb ? PlexArtworkPath::fromServerPath(*title->thumb) : std::nullopt;
        // A title with usable artwork goes to the cache now. One without is remembered by title
        // and year, so that fetchCatalogPosters can keep the library's wording when it takes the
        // rest from the catalog.
        if (artwork)
            found.append(PlexPoster{id, artwork->stored(), title->title, title->year});
        else
            known.insert(id, {title->title, title->year});
    }
    applyPlexPosters(found);
    co_return known;
}

// Fills gaps only, so a poster that is already cached stays. An id without an entry gets a
// placeholder with the Plex title and year, while an existing entry changes in posterURL alone.
// One signal and one scheduled save cover the whole list.
void CatalogStore::applyPlexPosters(const QList<PlexPoster>& posters) {
    bool changed = false;
    for (const PlexPoster& poster : posters) {
        auto cached = metaCache_.find(poster.imdbId);
        if (cached == metaCache_.end()) {
            CatalogMeta meta = placeholderMeta(poster.imdbId, poster.year);
            meta.name = poster.title;
            meta.posterURL = poster.path;
            metaCache_.insert(poster.imdbId, meta);
            changed = true;
        } else if (!cached->posterURL) {
            cached->posterURL = poster.path;
            changed = true;
        }
    }
    if (!changed) return;
    Q_EMIT metaCacheChanged();
    scheduleMetaSave();
}

QCoro::Task<void> CatalogStore::fetchCatalogPosters(QStringList ids, PlexKnownTitles plexKnown,
                                                    CancelToken token) {
    QPointer<CatalogStore> self(this);
    const std::shared_ptr<CatalogNetwork> network = network_;
    const QUrl base = network->cinemetaBase();
    TaskGroup<std::optional<CatalogMeta>> group(kPosterRequestsInFlight, token);
    for (const QString& id : std::as_const(ids)) {
        // The media type is part of the request; an id whose type isn't known is asked for as a
        // movie.
        const auto cached = metaCache_.constFind(id);
        const QString type = cached != metaCache_.constEnd() && cached->mediaType ? *cached->mediaType
                                                                                  : QStringLiteral("movie");
        group.add([network, base, type, id](CancelToken jobToken) {
            return network->meta(base, type, id, jobToken);
        });
    }

    QList<CatalogMeta> batch;
    // There are two layers of optional here: an empty outer one ends the loop, an empty inner one
    // is a title without an answer and is skipped.
    while (auto result = co_await group.next(token)) {
        if (token.isCancelled() || !self) co_return;
        if (!*result) continue;
        CatalogMeta meta = std::move(**result);
        // Title and year from the Plex library win over the catalog's, and the cinema-only mark is
        // cleared for a title the library already holds.
        if (const auto known = plexKnown.constFind(meta.id); known != plexKnown.constEnd()) {
            meta.name = known->first;
            meta.year = known->second;
            meta.onlyInCinemasAt.reset();
        }
        batch.append(std::move(meta));
        if (batch.size() < kPosterBatch) continue;
        applyFetchedMetas(batch);
        batch.clear();
        // The views redraw between batches; the next one waits its turn on the event loop.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (!self) co_return;
    }
    // Stores the remainder that didn't fill a batch. If the last batch came out full, the list is
    // empty and applyFetchedMetas does nothing.
    if (self) applyFetchedMetas(batch);
}

// Replaces whole cache entries, unlike applyPlexPosters, so each meta passed in has to be
// complete.
void CatalogStore::applyFetchedMetas(const QList<CatalogMeta>& metas) {
    if (metas.isEmpty()) return;
    for (const CatalogMeta& meta : metas)
        metaCache_.insert(meta.id, meta);
    Q_EMIT metaCacheChanged();
    scheduleMetaSave();
}

} // namespace qm
