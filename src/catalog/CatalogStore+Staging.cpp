/*
 * Changes which collections are materialised, which are still staging, and what is recorded about
 * single collections and titles. The setters alter a member, emit its signal and then save or
 * schedule a save; many return early when the value is already there, which spares listeners and
 * disk. materialise lists an id and stages it, and dematerialise undoes both. plexDelivery_ isn't
 * saved here: restorePlexDelivery rebuilds it from the materialised and staging ids.
 */
#include "catalog/CatalogStore.h"

namespace qm {

// Does nothing for an id already in the list, so it can't be used to move one. A new entry starts
// unpaused, staged and without a leftover delivery state.
void CatalogStore::materialise(QUuid collectionId, qsizetype position, bool append) {
    if (materialisedIds_.contains(collectionId)) return;
    // An insert needs an index from 0 to the size, hence the clamp: with three entries, 9 becomes
    // 3 and -1 becomes 0.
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

// Pause, delivery state and staging marks are cleared even if the id wasn't in the materialised
// list.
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

// Revealed keys go together with the staging mark, since markRevealed takes keys only while that
// mark is there. Each half signals and saves only if it removed something.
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
    // Keys add up over calls, so a caller may pass just the new ones. The signal goes out even
    // when all of them were known.
    stagedRevealedIds_[collectionId].unite(keys);
    Q_EMIT stagedRevealedIdsChanged();
    saveStagingRevealed();
}

void CatalogStore::materialiseAtLaunch() {
    // The test for members has to be made here, because materialiseLibraryIfNeeded accepts an
    // empty library too.
    if (auto library = libraryCollection();
        library && !library->itemImdbIds.isEmpty() && !materialisedIds_.contains(library->id))
        materialiseLibraryIfNeeded();
    materialiseWatchlistIfNeeded();
    // Iterates over a copy, as materialise can write to collections_ through setResolvePaused.
    const auto snapshot = collections_;
    for (const auto& c : snapshot) {
        if (c.source.kind == CollectionSource::Kind::library ||
            c.source.kind == CollectionSource::Kind::watchlist)
            continue;
        if (!c.itemImdbIds.isEmpty() && !materialisedIds_.contains(c.id)) materialise(c.id, 0, true);
    }
}

// Replaces the stored entry as a whole, so a caller that updates one starts from a copy of the
// current entry, as syncCatalog does; fields left unset would be lost. An unknown id is appended.
void CatalogStore::upsertCollection(const CatalogCollection& collection) {
    const qsizetype i = indexOf(collection.id);
    if (i < 0)
        collections_.append(collection);
    else
        collections_[i] = collection;
    Q_EMIT collectionsChanged();
    saveCollections();
}

// Without reconcile, the fetched list, cut to maxItems, becomes the membership.
QCoro::Task<bool> CatalogStore::syncCatalog(QUuid collectionId) {
    return syncCatalog(collectionId, false);
}

void CatalogStore::setPlexDelivery(CollectionPlexDelivery delivery, QUuid collectionId) {
    auto it = plexDelivery_.find(collectionId);
    if (it != plexDelivery_.end() && *it == delivery) return;
    plexDelivery_.insert(collectionId, delivery);
    Q_EMIT plexDeliveryChanged();
}

// A collection that is still staging gets no state here; the other materialised ones are taken as
// metadataReady.
void CatalogStore::restorePlexDelivery() {
    bool changed = false;
    for (const QUuid& id : std::as_const(materialisedIds_)) {
        if (stagingIds_.contains(id)) continue;
        plexDelivery_.insert(id, CollectionPlexDelivery::metadataReady);
        changed = true;
    }
    if (changed) Q_EMIT plexDeliveryChanged();
}

void CatalogStore::setResolvePaused(bool paused, QUuid collectionId) {
    const qsizetype i = indexOf(collectionId);
    if (i < 0 || collections_[i].resolvePaused == paused) return;
    collections_[i].resolvePaused = paused;
    Q_EMIT collectionsChanged();
    saveCollections();
}

// Ids without a collection are ignored, and if none matches, nothing is signalled or saved.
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

// Works on a copy and stores it once. A null argument leaves its field alone, and so does an empty
// year: a cached 2023 survives an empty string but gives way to 2024. An uncached id gets a
// placeholder even if both arguments are null.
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

// Each call stamps the current time over an earlier stamp; an uncached title gets a placeholder to
// carry it.
void CatalogStore::markOnlyInCinemas(const QString& imdbId) {
    CatalogMeta meta = metaCache_.value(imdbId, placeholderMeta(imdbId));
    meta.onlyInCinemasAt = clock_.now();
    metaCache_.insert(imdbId, meta);
    Q_EMIT metaCacheChanged();
    scheduleMetaSave();
}

} // namespace qm
