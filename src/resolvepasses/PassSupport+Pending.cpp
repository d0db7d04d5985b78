// Which ids of a collection still need resolving, and titles resolved with another Real-Debrid key.
#include "resolvepasses/PassSupport.h"

#include "catalog/CatalogStore.h"
#include "core/KeyedAddress.h"
#include "core/LibraryStore.h"

namespace qm {

bool resolvedWithOtherKey(const LibraryTitle& title, const StreamProviderRegistry& registry) {
    const QString key = registry.key();
    if (key.isEmpty() || !title.resolveURL) return false;
    const QUrl url(*title.resolveURL);
    if (!url.isValid()) return false;
    const QStringList components = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const qsizetype at = components.indexOf(QStringLiteral("realdebrid"));
    if (at < 0 || at + 1 >= components.size()) return false;
    const QString named = components.at(at + 1);
    // The library stores the marker where the key was: the key of the moment goes there when used.
    if (named == keyedAddress::kKeyMarker) return false;
    return named != key;
}

namespace StreamResolver {

bool seriesNeedsPass(const QString& seriesId, const LibraryStore& store, const CatalogStore& catalogStore,
                     const StreamProviderRegistry& registry) {
    const auto episodes = store.titlesBySeries().constFind(seriesId);
    if (episodes == store.titlesBySeries().cend() || episodes->isEmpty()) return true;
    for (const LibraryTitle& episode : *episodes)
        if (episode.url.isEmpty() || resolvedWithOtherKey(episode, registry)) return true;
    return !catalogStore.isSeriesCompleteRecently(seriesId);
}

QStringList pendingIds(const QStringList& ids, const QSet<QString>& skipping, const LibraryStore& store,
                       const CatalogStore& catalogStore, const StreamProviderRegistry& registry) {
    QStringList pending;
    for (const QString& id : ids) {
        if (skipping.contains(id)) continue;
        const auto meta = catalogStore.metaCache().constFind(id);
        if (meta != catalogStore.metaCache().cend()) {
            // Not out yet by its date or year, or found only in cinemas in the last 12 hours.
            if (catalogStore.isUnreleased(id)) continue;
            if (meta->mediaType == QLatin1String("series")) {
                // A show no subscribed list holds is resolved episode by episode when played.
                if (!catalogStore.isOnDemandSeries(id) && seriesNeedsPass(id, store, catalogStore, registry))
                    pending.append(id);
                continue;
            }
        }
        const auto film = store.titlesByImdb().constFind(id);
        if (film == store.titlesByImdb().cend() || resolvedWithOtherKey(*film, registry)) pending.append(id);
    }
    return pending;
}

} // namespace StreamResolver

} // namespace qm
