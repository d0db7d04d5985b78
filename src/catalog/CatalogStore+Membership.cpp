/*
 * Keeps the lists' membership and the metadata cached for their titles. An edit changes
 * collections_ in place, then emits collectionsChanged() and saves; setting the items or the cap
 * also calls the shrink handler when a materialised list lost titles. fetchDistinctMetas() gathers
 * catalog pages, and reconcileMembership() fits fetched titles into a list the caller passes in.
 * Of the two ways into the cache, cacheMeta() only fills gaps, while mergeFetchedMetas() lets the
 * fetched record win.
 */
#include "catalog/CatalogStore.h"

#include <algorithm>
#include <vector>

namespace qm {

// Keeps the first occurrence of each id, in the given order.
QStringList CatalogStore::uniqued(const QStringList& ids) {
    // Lists almost never repeat an id; sorted views find that out cheaper than a set of the texts.
    std::vector<QStringView> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return ids;
    QStringList out;
    QSet<QString> seen;
    out.reserve(ids.size());
    seen.reserve(ids.size());
    for (const QString& id : ids) {
        const qsizetype before = seen.size();
        seen.insert(id); // one lookup: the set grows only for a first occurrence
        if (seen.size() != before) out.append(id);
    }
    return out;
}

qint64 CatalogStore::addTitles(const QList<CatalogMeta>& metas, QUuid collectionId) {
    const qsizetype i = indexOf(collectionId);
    if (i < 0) return 0;
    const QSet<QString> members(collections_[i].itemImdbIds.begin(), collections_[i].itemImdbIds.end());
    QList<CatalogMeta> fresh;
    for (const CatalogMeta& meta : metas)
        if (!members.contains(meta.id)) fresh.append(meta);
    if (fresh.isEmpty()) return 0;

    QStringList items = collections_[i].itemImdbIds;
    for (const CatalogMeta& meta : fresh)
        items.append(meta.id);
    collections_[i].itemImdbIds = uniqued(items);
    // Listeners hear of the new ids before their metadata is cached; cacheMeta() sends its own
    // signal for that.
    Q_EMIT collectionsChanged();
    cacheMeta(fresh);
    saveCollections();
    return fresh.size();
}

void CatalogStore::removeTitle(const QString& imdbId, QUuid collectionId) {
    const qsizetype i = indexOf(collectionId);
    if (i < 0) return;
    collections_[i].itemImdbIds.removeAll(imdbId);
    // A pin left behind would stop a later fetch from bringing the title back:
    // reconcileMembership() passes over pinned ids when it picks newcomers and keeps pins only for
    // members.
    collections_[i].pinnedImdbIds.remove(imdbId);
    Q_EMIT collectionsChanged();
    saveCollections();
}

void CatalogStore::markChanged(QUuid collectionId) {
    const qsizetype i = indexOf(collectionId);
    if (i < 0) return;
    collections_[i].lastChangedAt = clock_.now();
    Q_EMIT collectionsChanged();
    saveCollections();
}

QList<CatalogCollection> CatalogStore::removeFromAllLists(const QString& imdbId) {
    // These copies are taken before the removal, so the caller gets each list as it was, with the
    // title's place and pin. Watchlists are not touched.
    QList<CatalogCollection> holders;
    for (const auto& c : std::as_const(collections_))
        if (c.source.kind != CollectionSource::Kind::watchlist && c.itemImdbIds.contains(imdbId))
            holders.append(c);
    for (const auto& c : std::as_const(holders))
        removeTitle(imdbId, c.id);
    return holders;
}

void CatalogStore::setMaxItems(qint64 maxItems, QUuid collectionId) {
    maxItems = std::max<qint64>(maxItems, 0); // a cap is a count; below 0 it would mean the same as 0
    const qsizetype i = indexOf(collectionId);
    if (i < 0 || collections_[i].maxItems == maxItems) return;
    auto& c = collections_[i];
    c.maxItems = maxItems;
    // Kept to tell whether the trim lost an id; only then do the change time and the shrink notice
    // follow.
    const QStringList old = c.itemImdbIds;
    c.itemImdbIds = trimmedToCap(old, c.pinnedImdbIds, maxItems);
    const QSet<QString> kept(c.itemImdbIds.begin(), c.itemImdbIds.end());
    const bool dropped =
        std::any_of(old.begin(), old.end(), [&](const QString& id) { return !kept.contains(id); });
    Q_EMIT collectionsChanged();
    saveCollections();
    if (dropped) {
        markChanged(collectionId);
        notifyMembershipShrunk(collectionId);
    }
}

void CatalogStore::setItems(const QStringList& imdbIds, QUuid collectionId) {
    const qsizetype i = indexOf(collectionId);
    if (i < 0) return;
    auto& c = collections_[i];
    const QSet<QString> old(c.itemImdbIds.begin(), c.itemImdbIds.end());
    // Repeats go before the cut, so they use up no places: a, a, b with a cap of 2 gives a, b. The
    // lower bound matters because mid() takes a length of -1 as the whole rest.
    c.itemImdbIds = uniqued(imdbIds).mid(0, std::max<qint64>(c.maxItems, 0));
    const QSet<QString> now(c.itemImdbIds.begin(), c.itemImdbIds.end());
    Q_EMIT collectionsChanged();
    saveCollections();
    if (!(old - now).isEmpty()) notifyMembershipShrunk(collectionId);
}

void CatalogStore::deleteCollection(QUuid collectionId) {
    const qsizetype i = indexOf(collectionId);
    // The library and watchlist collections cannot be deleted. An unknown id passes this test and
    // still runs the clean-up below.
    if (i >= 0 && (collections_[i].source.kind == CollectionSource::Kind::library ||
                   collections_[i].source.kind == CollectionSource::Kind::watchlist))
        return;
    const auto removed =
        collections_.removeIf([&](const CatalogCollection& c) { return c.id == collectionId; });
    if (removed > 0) Q_EMIT collectionsChanged();
    dematerialise(collectionId);
    saveCollections();
    pruneMetaCache();
    pruneStreamVetting();
}

void CatalogStore::cacheMeta(const QList<CatalogMeta>& metas) {
    bool changed = false;
    for (const CatalogMeta& meta : metas) {
        auto it = metaCache_.find(meta.id);
        if (it == metaCache_.end()) {
            metaCache_.insert(meta.id, meta);
            changed = true;
            continue;
        }
        bool filled = false;
        // A value already cached is not overwritten, and nothing is emitted or saved when no
        // record was added or filled.
        for (auto field : {&CatalogMeta::released, &CatalogMeta::posterURL, &CatalogMeta::mediaType}) {
            if (!((*it).*field) && meta.*field) {
                (*it).*field = meta.*field;
                filled = true;
            }
        }
        changed = changed || filled;
    }
    if (!changed) return;
    Q_EMIT metaCacheChanged();
    scheduleMetaSave();
}

// The fetched record replaces the cached one, but a poster, release date or media type it lacks is
// carried over, so a sparse answer does not erase them.
void CatalogStore::mergeFetchedMetas(const QList<CatalogMeta>& metas) {
    for (const CatalogMeta& fetched : metas) {
        CatalogMeta merged = fetched;
        if (auto it = metaCache_.constFind(fetched.id); it != metaCache_.constEnd()) {
            for (auto field : {&CatalogMeta::posterURL, &CatalogMeta::released, &CatalogMeta::mediaType})
                if (!(merged.*field)) merged.*field = (*it).*field;
        }
        metaCache_.insert(fetched.id, merged);
    }
    if (!metas.isEmpty()) Q_EMIT metaCacheChanged();
    scheduleMetaSave();
}

// Example: cap 5, members p, a, b with p pinned, fetched b, c, d, e, f and none cooling down. Room
// is 4, so b, c, d, e are taken and the list becomes p, b, c, d, e; a drops out. Only c is
// changed, so emitting and saving are left to the caller.
void CatalogStore::reconcileMembership(const QList<CatalogMeta>& fetched, CatalogCollection& c) const {
    QStringList fetchedIds;
    for (const CatalogMeta& meta : fetched)
        fetchedIds.append(meta.id);
    fetchedIds = uniqued(fetchedIds);

    qint64 pinnedMembers = 0;
    for (const QString& id : std::as_const(c.itemImdbIds))
        if (c.pinnedImdbIds.contains(id)) ++pinnedMembers;
    // When the pins reach or exceed the cap there is no room for others, but the pins still stay.
    const qint64 room = std::max<qint64>(c.maxItems - pinnedMembers, 0);

    QStringList fresh;
    for (const QString& id : std::as_const(fetchedIds)) {
        if (qint64(fresh.size()) >= room) break;
        // Pinned and cooling ids use up no room, so later ones move up. An unpinned member that is
        // cooling down leaves the list.
        if (!c.pinnedImdbIds.contains(id) && !isCoolingDown(id)) fresh.append(id);
    }
    const QSet<QString> freshSet(fresh.begin(), fresh.end());
    const QSet<QString> members(c.itemImdbIds.begin(), c.itemImdbIds.end());

    // Members that stay keep their order; newcomers follow in fetched order, so a refresh does not
    // shuffle the list.
    QStringList next;
    for (const QString& id : std::as_const(c.itemImdbIds))
        if (c.pinnedImdbIds.contains(id) || freshSet.contains(id)) next.append(id);
    for (const QString& id : std::as_const(fresh))
        if (!members.contains(id)) next.append(id);
    c.itemImdbIds = uniqued(next);
}

QCoro::Task<std::optional<QList<CatalogMeta>>>
CatalogStore::fetchDistinctMetas(CatalogPageFetcher fetchPage, QString type, QString catalogId,
                                 std::optional<QString> genre, qint64 limit) {
    QList<CatalogMeta> result;
    if (limit <= 0) co_return result;
    QSet<QString> seen;
    qint64 skip = 0;
    while (qint64(result.size()) < limit) {
        const std::optional<QList<CatalogMeta>> page = co_await fetchPage(type, catalogId, genre, skip);
        // One failed page discards what earlier pages gave, so the caller can tell a failure from
        // a short catalog.
        if (!page) co_return std::nullopt;
        if (page->isEmpty()) co_return result;
        // Without this, a source that ignores skip and repeats its page would loop forever.
        if (std::all_of(page->begin(), page->end(),
                        [&](const CatalogMeta& m) { return seen.contains(m.id); }))
            co_return result;
        for (const CatalogMeta& meta : *page) {
            if (qint64(result.size()) >= limit) break;
            if (seen.contains(meta.id)) continue;
            seen.insert(meta.id);
            result.append(meta);
        }
        // Counts repeats too, since skip is a position in the source: 100 entries with 10 known
        // ones add 90 results but move on by 100.
        skip += page->size();
    }
    co_return result;
}

void CatalogStore::notifyMembershipShrunk(QUuid collectionId) {
    // A list that is not materialised shrinks without a notice, and the handler may be unset.
    if (materialisedIds_.contains(collectionId) && onPublishedMembershipShrunk) onPublishedMembershipShrunk();
}

bool CatalogStore::isOnWatchlist(const QString& imdbId) const {
    return std::any_of(collections_.begin(), collections_.end(), [&](const CatalogCollection& c) {
        return c.source.kind == CollectionSource::Kind::watchlist && c.itemImdbIds.contains(imdbId);
    });
}

bool CatalogStore::isInCatalogOrWatchlist(const QString& imdbId) const {
    return std::any_of(collections_.begin(), collections_.end(), [&](const CatalogCollection& c) {
        return (c.source.kind == CollectionSource::Kind::watchlist || c.source.isStremioCatalog()) &&
               c.itemImdbIds.contains(imdbId);
    });
}

QList<CatalogCollection> CatalogStore::materialisedCollections() const {
    QList<CatalogCollection> out;
    for (const auto& c : collections_)
        if (materialisedIds_.contains(c.id)) out.append(c);
    return out;
}

// Leaves out library collections, which materialisedCollections() includes.
QList<CatalogCollection> CatalogStore::materialisedListCollections() const {
    QList<CatalogCollection> out;
    for (const auto& c : collections_)
        if (c.source.kind != CollectionSource::Kind::library && materialisedIds_.contains(c.id))
            out.append(c);
    return out;
}

QSet<QString> CatalogStore::materialisedImdbIds() const {
    QSet<QString> ids;
    for (const auto& c : collections_)
        if (materialisedIds_.contains(c.id))
            for (const QString& id : c.itemImdbIds)
                ids.insert(id);
    return ids;
}

} // namespace qm
