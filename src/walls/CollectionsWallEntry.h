#pragma once

#include <QString>
#include <QStringList>

#include "catalog/CinemetaLists.h"
#include "walls/MosaicWall.h"

namespace qm {

// One catalog list as the collections wall deals it.
struct CollectionsWallEntry {
    CatalogListRow row;
    bool subscribed = false; // the catalog store has a collection for it (drawn as in Plex)
    QStringList posterURLs;  // its own covers, at most three, cards 0, 1, 2; empty: the catalog's previews
    qint64 size = 50;        // the collection's maximum, or the wall's default size
    qint64 offset = 0;       // the row's place among its media type's rows

    // "movie|top|Action": the list's identity in the wall, the previews and the confirmation.
    QString listKey() const { return row.key(); }
    quint64 wallKey() const { return mosaicKey(listKey()); }
    friend bool operator==(const CollectionsWallEntry&, const CollectionsWallEntry&) = default;
};

// The covers of a fan from a list of poster URLs: from `offset` mod n on, at most three and never the
// same place twice.
QStringList fanFaces(const QStringList& urls, qint64 offset);

} // namespace qm
