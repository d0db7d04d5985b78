/*
 * Fetches the members of catalog and watchlist collections from the network and writes them to the
 * store, and answers genre and preview queries. syncCatalog and refreshWatchlist take the same
 * course: check the preconditions, put the id in fetchingIds_, await the network, look the
 * collection up again, store the result, tell the listeners and take the id out. While the id is
 * in fetchingIds_, a second fetch of that collection is turned down. A failed fetch leaves the
 * existing members untouched.
 */
#include "catalog/CatalogStore.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <limits>

#include "core/AppConfig.h"

namespace qm {

namespace {

constexpr qsizetype kCollectionNameLength = 25;
constexpr qsizetype kPreviewLength = 8;

// Ten more than the cap, so that fetched ids the reconcile skips (pinned, cooling down) are made up. A cap
// below 0 counts as 0 (else the bound would be 10 or less, or nothing at all, and the sync would fail at
// every pass); one near the 64-bit limit asks for everything rather than overflowing.
qint64 fetchLimit(qint64 maxItems) {
    // A cap of 50 asks for 60; a cap of -3 is taken as 0 and asks for 10.
    constexpr qint64 extra = 10;
    const qint64 cap = std::max<qint64>(maxItems, 0);
    return cap > std::numeric_limits<qint64>::max() - extra ? std::numeric_limits<qint64>::max()
                                                            : cap + extra;
}

// The first `count` user-perceived characters of `text`.
QString leadingCharacters(const QString& text, qsizetype count) {
    if (count <= 0) return QString();
    // Grapheme boundaries keep a letter and its combining accent together, where a plain cut by
    // QChar could split them.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype taken = 0;
    // toNextBoundary gives -1 at the end of the text. For two characters and a count of 5 the loop
    // stops with taken at 2, and the text comes back whole.
    while (taken < count && finder.toNextBoundary() >= 0)
        ++taken;
    return taken < count ? text : text.left(finder.position());
}

} // namespace

// The comparison ignores case and uses the shortened name, so two long proposals that agree in
// their first 25 characters clash.
QString CatalogStore::uniqueCollectionName(const QString& proposed) const {
    const QString base = leadingCharacters(proposed.trimmed(), kCollectionNameLength);
    QSet<QString> taken;
    for (const auto& c : collections_)
        taken.insert(c.name.toLower());
    if (!taken.contains(base.toLower())) return base;
    for (qint64 n = 2;; ++n) {
        const QString suffix = QLatin1Char(' ') + QString::number(n);
        // The suffix takes its room from the base, which keeps the result within 25 characters: a
        // full-length base keeps 23 before " 2" and 22 before " 10".
        const QString candidate = leadingCharacters(base, kCollectionNameLength - suffix.size()) + suffix;
        if (!taken.contains(candidate.toLower())) return candidate;
    }
}

// While the store lives, each exit after the id was inserted has to come through here. An id left
// behind would make later fetches of that collection return false.
void CatalogStore::endFetching(QUuid collectionId) {
    if (fetchingIds_.remove(collectionId)) Q_EMIT fetchingIdsChanged();
}

// Returns true only after a non-empty list was fetched and stored. On false the members and
// lastSyncedAt stay as they were, and refreshDueCollections lengthens the wait before its next
// try.
QCoro::Task<bool> CatalogStore::syncCatalog(QUuid collectionId, bool reconcile) {
    const CatalogCollection* found = collection(collectionId);
    if (!found || !found->source.isStremioCatalog()) co_return false;
    const auto base = found->source.addonURL();
    if (!base || !network_ || fetchingIds_.contains(collectionId)) co_return false;
    fetchingIds_.insert(collectionId);
    Q_EMIT fetchingIdsChanged();

    // Copied before the await, since found may no longer be valid once collections_ has changed.
    const CollectionSource source = found->source;
    const QString name = found->name;
    QPointer<CatalogStore> self(this);
    // The fetcher holds the network by shared pointer and the rest by value, so it never reaches
    // into a store that may be gone.
    CatalogPageFetcher fetchPage = [network = network_, base = *base,
                                    life = lifetime_](QString type, QString catalogId,
                                                      std::optional<QString> genre, qint64 skip) {
        return network->catalogPage(base, std::move(type), std::move(catalogId), std::move(genre), skip,
                                    life);
    };
    const auto fetched = co_await fetchDistinctMetas(std::move(fetchPage), source.type, source.catalogId,
                                                     source.genre, fetchLimit(found->maxItems));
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
    // The collection may have been removed or edited during the fetch. Starting from the current
    // entry keeps such edits.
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
        // uniqued runs before the cut, so the cap applies to its result. The max matters because
        // mid takes a negative length as everything that is left.
        next.itemImdbIds = uniqued(ids).mid(0, std::max<qint64>(next.maxItems, 0));
    }
    // Sets are compared, so a new order alone is no change: going from a, b to b, a updates
    // lastSyncedAt but not lastChangedAt.
    const QSet<QString> newMembers(next.itemImdbIds.begin(), next.itemImdbIds.end());
    const bool added = !(newMembers - oldMembers).isEmpty();
    const bool removed = !(oldMembers - newMembers).isEmpty();
    const QDateTime now = clock_.now();
    next.lastSyncedAt = now;
    if (added || removed) next.lastChangedAt = now;
    // The collection and its metas are handed over before the callback and notifyMembershipShrunk
    // run, so that those meet the new membership. The fetching mark goes last; until then a nested
    // sync of this collection returns false.
    upsertCollection(next);
    mergeFetchedMetas(*fetched);
    if (materialisedIds_.contains(collectionId) && added && onPublishedCatalogSynced)
        onPublishedCatalogSynced(collectionId);
    if (removed) notifyMembershipShrunk(collectionId);
    endFetching(collectionId);
    co_return true;
}

// True also covers an empty answer that applyWatchlist set aside. False means that the fetch
// didn't start, that it failed, or that the store or collection went meanwhile.
QCoro::Task<bool> CatalogStore::refreshWatchlist(QUuid collectionId) {
    const AppConfig* settings = config();
    const CatalogCollection* found = collection(collectionId);
    if (!settings || settings->token().isEmpty() || !found ||
        found->source.kind != CollectionSource::Kind::watchlist || !network_ ||
        fetchingIds_.contains(collectionId))
        co_return false;
    fetchingIds_.insert(collectionId);
    Q_EMIT fetchingIdsChanged();

    // The client extends a copy; the store keeps it only when the fetch succeeds.
    auto guidCache = std::make_shared<CatalogNetwork::GuidCache>(watchlistGuidCache_);
    QPointer<CatalogStore> self(this);
    QList<CatalogNetwork::WatchlistItem> items;
    try {
        items = co_await network_->watchlist(settings->token(), settings->clientIdentifier(),
                                             std::max<qint64>(found->maxItems, 0), guidCache, lifetime_);
    } catch (const CatalogFetchError& e) {
        if (!self) co_return false;
        qCWarning(lcCatalog).noquote()
            << QStringLiteral("[CatalogStore] watchlist fetch failed \u2014 keeping existing membership: ") +
                   e.description();
        endFetching(collectionId);
        co_return false;
    } catch (...) {
        // Other exceptions go on to the caller, but the fetching mark has to be cleared first or
        // the watchlist could not be fetched again.
        if (self) endFetching(collectionId);
        throw;
    }
    if (!self) co_return false;
    // Stored ahead of the collection check, so what the client added is kept even if the
    // collection was removed meanwhile.
    setWatchlistGuidCache(*guidCache);
    if (!collection(collectionId)) {
        endFetching(collectionId);
        co_return false;
    }
    applyWatchlist(collectionId, items);
    endFetching(collectionId);
    co_return true;
}

// The collection must exist, as the pointer is dereferenced untested; refreshWatchlist checks it
// just before the call. The ids aren't cut to maxItems here, because the cap went out with the
// request.
void CatalogStore::applyWatchlist(QUuid collectionId, const QList<CatalogNetwork::WatchlistItem>& items) {
    CatalogCollection next = *collection(collectionId);
    QStringList ids;
    for (const auto& item : items)
        ids.append(item.imdbId);
    ids = uniqued(ids);

    // One empty answer for a list that has members is set aside: Discover now and then answers an empty
    // page for a moment. The next empty answer in a row is believed.
    if (ids.isEmpty() && !next.itemImdbIds.isEmpty() && !watchlistEmptyOnce_) {
        // With members a and b, a first empty answer sets the flag and changes nothing else,
        // lastSyncedAt included. A second in a row gets past the test and empties the list, while
        // a filled answer in between clears the flag.
        watchlistEmptyOnce_ = true;
        return;
    }
    watchlistEmptyOnce_ = false;

    const QSet<QString> oldMembers(next.itemImdbIds.begin(), next.itemImdbIds.end());
    const QSet<QString> newMembers(ids.begin(), ids.end());
    const bool removed = !(oldMembers - newMembers).isEmpty();
    const bool added = !(newMembers - oldMembers).isEmpty();
    const QDateTime now = clock_.now();
    next.itemImdbIds = ids;
    next.lastSyncedAt = now;
    if (oldMembers != newMembers) next.lastChangedAt = now;
    upsertCollection(next);

    QList<CatalogMeta> metas;
    for (const auto& item : items) {
        CatalogMeta meta;
        meta.id = item.imdbId;
        meta.name = item.title;
        meta.year = item.year;
        meta.posterURL = item.posterURL;
        meta.mediaType = item.mediaType;
        metas.append(meta);
    }
    cacheMeta(metas);
    // A poster the watchlist now shows replaces an older cached one.
    bool postersChanged = false;
    for (const auto& item : items) {
        auto cached = metaCache_.find(item.imdbId);
        // An item that comes without a poster leaves the cached one alone.
        if (item.posterURL && cached != metaCache_.end() && cached->posterURL != item.posterURL) {
            cached->posterURL = item.posterURL;
            postersChanged = true;
        }
    }
    if (postersChanged) {
        Q_EMIT metaCacheChanged();
        scheduleMetaSave();
    }

    // Has to follow the poster loop, because prefetchPosters reads metaCache_ to find the ids that
    // still lack one.
    startPosterPrefetch(collectionId, config());
    // Done before the next test, so a watchlist that has just got its first members is already
    // materialised when onPublishedCatalogSynced is considered.
    if (!ids.isEmpty()) materialiseWatchlistIfNeeded();
    if (materialisedIds_.contains(collectionId) && added && onPublishedCatalogSynced)
        onPublishedCatalogSynced(collectionId);
    if (removed) notifyMembershipShrunk(collectionId);
}

// The third field is set to true once the manifest was read. An empty genre list is then a real
// answer, also when no catalog matches the type and id; a fetch error carries its trouble instead.
QCoro::Task<CatalogStore::GenreOptions> CatalogStore::genreOptions(QString catalogId, QString type) {
    if (!network_) co_return GenreOptions{};
    const std::shared_ptr<CatalogNetwork> network = network_;
    try {
        const auto catalogs = co_await network->manifestCatalogs(network->cinemetaBase(), lifetime_);
        for (const auto& catalog : catalogs)
            if (catalog.type == type && catalog.id == catalogId)
                co_return GenreOptions{catalog.genres, {}, true};
        co_return GenreOptions{{}, {}, true};
    } catch (const CatalogFetchError& e) {
        co_return GenreOptions{{}, e.trouble()};
    } catch (const Cancelled&) {
        // the store went while the manifest was read
    }
    co_return GenreOptions{};
}

// Reads the first page, from skip 0, and gives back at most eight metas without storing them. No
// value means there was no network or no page, while an empty list is a page without titles.
QCoro::Task<std::optional<QList<CatalogMeta>>> CatalogStore::previewMetas(QString catalogId,
                                                                          std::optional<QString> genre,
                                                                          QString type) {
    if (!network_) co_return std::nullopt;
    const std::shared_ptr<CatalogNetwork> network = network_;
    const auto page = co_await network->catalogPage(network->cinemetaBase(), std::move(type),
                                                    std::move(catalogId), std::move(genre), 0, lifetime_);
    if (!page) co_return std::nullopt;
    co_return page->mid(0, kPreviewLength);
}

} // namespace qm
