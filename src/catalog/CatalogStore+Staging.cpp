#include "catalog/CatalogStore.h"

#include "core/ImdbIds.h"
#include "core/LibraryStore.h"
#include "core/LibraryTitle.h"
#include "release/ReleaseDates.h"

namespace qm {

namespace {
// A title that resolving found only as cinema recordings is left alone this long.
constexpr qint64 kOnlyInCinemasSeconds = 43200;
} // namespace

void CatalogStore::materialise(QUuid collectionId, qsizetype position, bool append) {
    if (materialisedIds_.contains(collectionId)) return;
    if (append)
        materialisedIds_.append(collectionId);
    else
        materialisedIds_.insert(std::clamp<qsizetype>(position, 0, materialisedIds_.size()), collectionId);
    Q_EMIT materialisedIdsChanged();
    setResolvePaused(false, collectionId);
    saveMaterialised();
    if (plexDelivery_.remove(collectionId)) Q_EMIT plexDeliveryChanged();
    stage(collectionId);
}

void CatalogStore::dematerialise(QUuid collectionId) {
    if (materialisedIds_.removeAll(collectionId) > 0) Q_EMIT materialisedIdsChanged();
    setResolvePaused(false, collectionId);
    if (plexDelivery_.remove(collectionId)) Q_EMIT plexDeliveryChanged();
    saveMaterialised();
    unstage(collectionId);
}

void CatalogStore::stage(QUuid collectionId) {
    if (stagingIds_.contains(collectionId)) return;
    stagingIds_.insert(collectionId);
    Q_EMIT stagingIdsChanged();
    saveStaging();
}

void CatalogStore::unstage(QUuid collectionId) {
    if (stagedRevealedIds_.remove(collectionId)) {
        Q_EMIT stagedRevealedIdsChanged();
        saveStagingRevealed();
    }
    if (stagingIds_.remove(collectionId)) {
        Q_EMIT stagingIdsChanged();
        saveStaging();
    }
}

void CatalogStore::markRevealed(const QSet<QString>& keys, QUuid collectionId) {
    if (!stagingIds_.contains(collectionId) || keys.isEmpty()) return;
    stagedRevealedIds_[collectionId].unite(keys);
    Q_EMIT stagedRevealedIdsChanged();
    saveStagingRevealed();
}

CatalogStore::RevealKeys CatalogStore::revealKeys(const LibraryTitle& title) {
    if (!title.seriesImdbId) {
        auto id = imdbId(title.name);
        if (!id) return {};
        return {id, {*id}};
    }
    RevealKeys result{title.seriesImdbId, {*title.seriesImdbId}};
    std::optional<QString> episode;
    if (title.season && title.episode)
        episode = episodeKey(*title.seriesImdbId, int(*title.season), int(*title.episode));
    else
        episode = episodeKey(title.name);
    if (episode) result.keys.append(*episode);
    return result;
}

bool CatalogStore::isHeldBackByStaging(const LibraryTitle& title) const {
    if (stagingIds_.isEmpty()) return false;
    const RevealKeys reveal = revealKeys(title);
    if (!reveal.imdbId) return false;
    bool anyHolder = false;
    bool anyUnrevealed = false;
    for (const auto& c : collections_) {
        if (!materialisedIds_.contains(c.id) || !c.itemImdbIds.contains(*reveal.imdbId)) continue;
        anyHolder = true;
        if (!stagingIds_.contains(c.id)) return false; // a non-staging subscription shows it
        const auto revealed = stagedRevealedIds_.constFind(c.id);
        const bool shown = revealed != stagedRevealedIds_.constEnd() &&
                           std::any_of(reveal.keys.begin(), reveal.keys.end(),
                                       [&](const QString& key) { return revealed->contains(key); });
        if (!shown) anyUnrevealed = true;
    }
    return anyHolder && anyUnrevealed;
}

void CatalogStore::materialiseAtLaunch() {
    if (auto library = libraryCollection();
        library && !library->itemImdbIds.isEmpty() && !materialisedIds_.contains(library->id))
        materialiseLibraryIfNeeded();
    materialiseWatchlistIfNeeded();
    const auto snapshot = collections_;
    for (const auto& c : snapshot) {
        if (c.source.kind == CollectionSource::Kind::library || c.source.kind == CollectionSource::Kind::watchlist)
            continue;
        if (!c.itemImdbIds.isEmpty() && !materialisedIds_.contains(c.id)) materialise(c.id, 0, true);
    }
}

void CatalogStore::upsertCollection(const CatalogCollection& collection) {
    const qsizetype i = indexOf(collection.id);
    if (i < 0)
        collections_.append(collection);
    else
        collections_[i] = collection;
    Q_EMIT collectionsChanged();
    saveCollections();
}

QCoro::Task<bool> CatalogStore::syncCatalog(QUuid collectionId) { return syncCatalog(collectionId, false); }

void CatalogStore::setPlexDelivery(CollectionPlexDelivery delivery, QUuid collectionId) {
    auto it = plexDelivery_.find(collectionId);
    if (it != plexDelivery_.end() && *it == delivery) return;
    plexDelivery_.insert(collectionId, delivery);
    Q_EMIT plexDeliveryChanged();
}

void CatalogStore::restorePlexDelivery() {
    bool changed = false;
    for (const QUuid& id : std::as_const(materialisedIds_)) {
        if (stagingIds_.contains(id)) continue;
        plexDelivery_.insert(id, CollectionPlexDelivery::metadataReady);
        changed = true;
    }
    if (changed) Q_EMIT plexDeliveryChanged();
}

QStringList CatalogStore::pendingItems(const CatalogCollection& collection, const LibraryStore& library) const {
    if (!materialisedIds_.contains(collection.id)) return {};
    const QDateTime now = clock_.now();
    QStringList pending;
    for (const QString& id : collection.itemImdbIds) {
        const auto meta = metaCache_.constFind(id);
        if (meta != metaCache_.constEnd()) {
            if (qm::isUnreleased(meta->released, meta->year, now) == std::optional<bool>(true)) continue;
            if (meta->onlyInCinemasAt && meta->onlyInCinemasAt->msecsTo(now) < kOnlyInCinemasSeconds * 1000) continue;
            if (meta->mediaType == QStringLiteral("series")) {
                if (!isOnDemandSeries(id) && !isSeriesCompleteRecently(id)) pending.append(id);
                continue;
            }
        }
        if (!isInLibrary(id, library)) pending.append(id);
    }
    return pending;
}

void CatalogStore::setResolvePaused(bool paused, QUuid collectionId) {
    const qsizetype i = indexOf(collectionId);
    if (i < 0 || collections_[i].resolvePaused == paused) return;
    collections_[i].resolvePaused = paused;
    Q_EMIT collectionsChanged();
    saveCollections();
}

void CatalogStore::resumeIfNothingPending(QUuid collectionId, const LibraryStore& library) {
    const CatalogCollection* c = collection(collectionId);
    if (!c || !c->resolvePaused) return;
    if (pendingItems(*c, library).isEmpty()) setResolvePaused(false, collectionId);
}

bool CatalogStore::isInLibrary(const QString& imdbId, const LibraryStore& library) {
    if (library.titlesByImdb().contains(imdbId)) return true;
    const auto episodes = library.titlesBySeries().constFind(imdbId);
    return episodes != library.titlesBySeries().constEnd() && !episodes->isEmpty();
}

qint64 CatalogStore::libraryCount(const CatalogCollection& collection, const LibraryStore& library) const {
    if (!materialisedIds_.contains(collection.id)) return 0;
    const QSet<QString> ids(collection.itemImdbIds.begin(), collection.itemImdbIds.end());
    return std::count_if(ids.begin(), ids.end(), [&](const QString& id) { return isInLibrary(id, library); });
}

void CatalogStore::markPublished(const QList<QUuid>& collectionIds, const QDateTime& at) {
    if (collectionIds.isEmpty()) return;
    bool stamped = false;
    for (auto& c : collections_) {
        if (!collectionIds.contains(c.id)) continue;
        c.lastPublishedAt = at;
        stamped = true;
    }
    if (!stamped) return;
    Q_EMIT collectionsChanged();
    saveCollections();
}

void CatalogStore::setPlexRatingKey(const QString& ratingKey, QUuid collectionId) {
    const qsizetype i = indexOf(collectionId);
    if (i < 0 || collections_[i].plexRatingKey == ratingKey) return;
    collections_[i].plexRatingKey = ratingKey;
    Q_EMIT collectionsChanged();
    saveCollections();
}

void CatalogStore::recordRelease(const QString& imdbId, const std::optional<QString>& released,
                                 const std::optional<QString>& year) {
    bool changed = false;
    CatalogMeta meta;
    if (auto it = metaCache_.constFind(imdbId); it != metaCache_.constEnd()) {
        meta = *it;
    } else {
        meta = placeholderMeta(imdbId, year.value_or(QString()));
        changed = true;
    }
    if (released && meta.released != released) {
        meta.released = released;
        changed = true;
    }
    if (year && !year->isEmpty() && meta.year != *year) {
        meta.year = *year;
        changed = true;
    }
    if (!changed) return;
    metaCache_.insert(imdbId, meta);
    Q_EMIT metaCacheChanged();
    scheduleMetaSave();
}

void CatalogStore::markOnlyInCinemas(const QString& imdbId) {
    CatalogMeta meta = metaCache_.value(imdbId, placeholderMeta(imdbId));
    meta.onlyInCinemasAt = clock_.now();
    metaCache_.insert(imdbId, meta);
    Q_EMIT metaCacheChanged();
    scheduleMetaSave();
}

bool CatalogStore::isUnreleased(const QString& imdbId) const {
    const auto meta = metaCache_.constFind(imdbId);
    if (meta == metaCache_.constEnd()) return false;
    const QDateTime now = clock_.now();
    if (qm::isUnreleased(meta->released, meta->year, now) == std::optional<bool>(true)) return true;
    return meta->onlyInCinemasAt && meta->onlyInCinemasAt->msecsTo(now) < kOnlyInCinemasSeconds * 1000;
}

} // namespace qm
