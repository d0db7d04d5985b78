/*
 * Turns directory rows and stored collections into the entries the wall shows, and condenses the
 * same inputs into a text that tells whether a new deal is needed. Both are plain functions that
 * keep no state, so the caller has to remember the last text.
 */
#include "walls/CollectionsWallDeal.h"

#include "walls/CollectionsWallChromeModel.h"

namespace qm {

QList<CollectionsWallEntry> collectionsWallEntries(const QList<CatalogListRow>& rows,
                                                   const CatalogStore& store, qint64 defaultSize) {
    QList<CollectionsWallEntry> entries;
    entries.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        CollectionsWallEntry entry;
        entry.row = rows[i];
        entry.offset = i;
        entry.size = defaultSize;
        if (const CatalogCollection* c = subscribedCollection(store, rows[i])) {
            entry.subscribed = true;
            entry.size = c->maxItems;
            // Members without cached metadata or a poster are skipped, so the row's place counts
            // over the covers found: row 4 with three covers starts at 4 mod 3 = 1.
            QStringList posters;
            for (const QString& id : c->itemImdbIds) {
                const auto meta = store.metaCache().constFind(id);
                if (meta != store.metaCache().constEnd() && meta->posterURL) posters.append(*meta->posterURL);
            }
            entry.posterURLs = fanFaces(posters, i);
        }
        entries.append(std::move(entry));
    }
    return entries;
}

QString collectionsWallDealSignature(const QString& mediaType, qsizetype rowCount,
                                     const QList<CatalogCollection>& collections, qint64 defaultSize) {
    QStringList lists;
    for (const CatalogCollection& c : collections) {
        // Collections from other sources cannot match a row, so changes to them do not cause a
        // deal.
        if (!c.source.isStremioCatalog()) continue;
        lists.append(c.id.toString(QUuid::WithoutBraces).toUpper() + u'|' + QString::number(c.maxItems) +
                     u'|' + QString::number(c.itemImdbIds.size()) + u'|' +
                     (c.resolvePaused ? QStringLiteral("true") : QStringLiteral("false")));
    }
    // Two movie rows with no catalog collections and a default of 50 give "movie|2||50".
    return mediaType + u'|' + QString::number(rowCount) + u'|' + lists.join(u',') + u'|' +
           QString::number(defaultSize);
}

} // namespace qm
