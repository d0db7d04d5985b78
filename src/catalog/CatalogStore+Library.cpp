/*
 * Answers which library titles a staged list still hides, which list members remain to be
 * resolved, and how many are already in the library. The answers come from collections_, the
 * materialised and staging id sets and metaCache_, matched with LibraryStore by IMDb id.
 * Collections that are not materialised hold nothing back, have nothing pending and count as zero.
 * Only resumeIfNothingPending() changes state, lifting a pause once pendingItems() comes back
 * empty.
 */
#include "catalog/CatalogStore.h"

#include "core/ImdbIds.h"
#include "core/LibraryStore.h"
#include "core/LibraryTitle.h"
#include "release/ReleaseDates.h"

// The staging and resolving questions that look at library titles and release dates.
namespace qm {

namespace {
// A title that resolving found only as cinema recordings is left alone this long.
constexpr qint64 kOnlyInCinemasSeconds = 43200;
} // namespace

// A film's only key is its own id. An episode gets the series id and an episode key, so revealing
// either one shows it; the key comes from the name when season or episode is missing.
CatalogStore::RevealKeys CatalogStore::revealKeys(const LibraryTitle& title) {
    if (!title.seriesImdbId) {
        auto id = imdbId(title.name);
        if (!id) return {};
        return {id, {*id}};
    }
    RevealKeys result{title.seriesImdbId, {*title.seriesImdbId}};
    std::optional<QString> episode;
    if (title.season && title.episode)
        episode = episodeKey(*title.seriesImdbId, *title.season, *title.episode);
    else
        episode = episodeKey(title.name);
    if (episode) result.keys.append(*episode);
    return result;
}

// True only if a materialised staging list holds the title and has revealed none of its keys. One
// materialised list outside staging shows it at once; with two staging lists, both must have
// revealed it.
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

QStringList CatalogStore::pendingItems(const CatalogCollection& collection,
                                       const LibraryStore& library) const {
    if (!materialisedIds_.contains(collection.id)) return {};
    const QDateTime now = clock_.now();
    QStringList pending;
    for (const QString& id : collection.itemImdbIds) {
        const auto meta = metaCache_.constFind(id);
        if (meta != metaCache_.constEnd()) {
            // Only a definite yes skips the title; an unknown answer leaves it to the checks
            // below.
            if (qm::isUnreleased(meta->released, meta->year, now) == std::optional<bool>(true)) continue;
            // 43200 seconds are 12 hours: a title marked 11 hours ago is skipped, one marked 13
            // hours ago goes on.
            if (meta->onlyInCinemasAt && meta->onlyInCinemasAt->msecsTo(now) < kOnlyInCinemasSeconds * 1000)
                continue;
            if (meta->mediaType == QStringLiteral("series")) {
                // A series is not judged by isInLibrary(), which a single episode would satisfy.
                if (!isOnDemandSeries(id) && !isSeriesCompleteRecently(id)) pending.append(id);
                continue;
            }
        }
        if (!isInLibrary(id, library)) pending.append(id);
    }
    return pending;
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
    // A set, so an id listed twice counts once.
    const QSet<QString> ids(collection.itemImdbIds.begin(), collection.itemImdbIds.end());
    return std::count_if(ids.begin(), ids.end(), [&](const QString& id) { return isInLibrary(id, library); });
}

// Applies the same two tests as pendingItems(); a title with no cached record does not count as
// unreleased.
bool CatalogStore::isUnreleased(const QString& imdbId) const {
    const auto meta = metaCache_.constFind(imdbId);
    if (meta == metaCache_.constEnd()) return false;
    const QDateTime now = clock_.now();
    if (qm::isUnreleased(meta->released, meta->year, now) == std::optional<bool>(true)) return true;
    return meta->onlyInCinemasAt && meta->onlyInCinemasAt->msecsTo(now) < kOnlyInCinemasSeconds * 1000;
}

} // namespace qm
