#include "catalog/CatalogStore.h"

#include <limits>

namespace qm {

namespace {
// Ten more than the cap, so that fetched ids the reconcile skips (pinned, cooling down) are made up; a
// cap near the 64-bit limit asks for everything rather than overflowing.
qint64 fetchLimit(qint64 maxItems) {
    constexpr qint64 extra = 10;
    return maxItems > std::numeric_limits<qint64>::max() - extra ? std::numeric_limits<qint64>::max()
                                                                 : maxItems + extra;
}
} // namespace

void CatalogStore::endFetching(QUuid collectionId) {
    if (fetchingIds_.remove(collectionId)) Q_EMIT fetchingIdsChanged();
}

QCoro::Task<bool> CatalogStore::syncCatalog(QUuid collectionId, bool reconcile) {
    const CatalogCollection* found = collection(collectionId);
    if (!found || !found->source.isStremioCatalog()) co_return false;
    const auto base = found->source.addonURL();
    if (!base || !catalogClientFactory_ || fetchingIds_.contains(collectionId)) co_return false;
    fetchingIds_.insert(collectionId);
    Q_EMIT fetchingIdsChanged();

    const CollectionSource source = found->source;
    const QString name = found->name;
    QPointer<CatalogStore> self(this);
    const auto fetched =
        co_await fetchDistinctMetas(catalogClientFactory_(*base), source.type, source.catalogId, source.genre,
                                    fetchLimit(found->maxItems));
    if (!self) co_return false;
    if (!fetched || fetched->isEmpty()) {
        qCWarning(lcCatalog).noquote()
            << QStringLiteral(
                   "[CatalogStore] syncCatalog: empty or failed fetch for %1 \u2014 skipping reconcile to "
                   "avoid data loss")
                   .arg(name);
        endFetching(collectionId);
        co_return false;
    }
    const CatalogCollection* current = collection(collectionId);
    if (!current) {
        endFetching(collectionId);
        co_return false;
    }
    CatalogCollection next = *current;
    const QSet<QString> oldMembers(next.itemImdbIds.begin(), next.itemImdbIds.end());
    if (reconcile) {
        reconcileMembership(*fetched, next);
    } else {
        QStringList ids;
        for (const CatalogMeta& meta : *fetched)
            ids.append(meta.id);
        next.itemImdbIds = uniqued(ids).mid(0, std::max<qint64>(next.maxItems, 0));
    }
    const QSet<QString> newMembers(next.itemImdbIds.begin(), next.itemImdbIds.end());
    const bool added = !(newMembers - oldMembers).isEmpty();
    const bool removed = !(oldMembers - newMembers).isEmpty();
    const QDateTime now = clock_.now();
    next.lastSyncedAt = now;
    if (added || removed) next.lastChangedAt = now;
    upsertCollection(next);
    mergeFetchedMetas(*fetched);
    if (materialisedIds_.contains(collectionId) && added && onPublishedCatalogSynced)
        onPublishedCatalogSynced(collectionId);
    if (removed) notifyMembershipShrunk(collectionId);
    endFetching(collectionId);
    co_return true;
}

QCoro::Task<bool> CatalogStore::refreshWatchlist(QUuid collectionId) {
    // The Plex watchlist client installs the refresher; until then there is nothing to fetch from.
    const CatalogCollection* found = collection(collectionId);
    if (!watchlistRefresher_ || !found || found->source.kind != CollectionSource::Kind::watchlist ||
        fetchingIds_.contains(collectionId))
        co_return false;
    fetchingIds_.insert(collectionId);
    Q_EMIT fetchingIdsChanged();
    QPointer<CatalogStore> self(this);
    bool applied = false;
    try {
        applied = co_await watchlistRefresher_(collectionId);
    } catch (...) {
        if (self) endFetching(collectionId);
        throw;
    }
    if (self) endFetching(collectionId);
    co_return applied;
}

} // namespace qm
