#pragma once

#include <QList>
#include <QString>

#include "catalog/CatalogStore.h"
#include "walls/CollectionsWallEntry.h"

namespace qm {

// What the collections wall deals: one entry per row of the directory, in order. A row the catalog
// store has a collection for is subscribed, with its size and the covers of its own members (from the
// metadata cache, starting at the row's place); any other row has the default size and no covers.
QList<CollectionsWallEntry> collectionsWallEntries(const QList<CatalogListRow>& rows,
                                                   const CatalogStore& store, qint64 defaultSize);

// Everything that decides the deal, as one text: the media type, its number of rows, each catalog
// collection's id, size, member count and pause flag, and the default size. The wall is dealt again
// when it changes.
QString collectionsWallDealSignature(const QString& mediaType, qsizetype rowCount,
                                     const QList<CatalogCollection>& collections, qint64 defaultSize);

} // namespace qm
