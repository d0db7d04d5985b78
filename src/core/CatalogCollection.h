#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

#include "core/CatalogRefreshInterval.h"
#include "core/CollectionSource.h"

namespace qm {

// One list the user follows: its ordered member IMDb ids and its bookkeeping.
struct CatalogCollection {
    static constexpr qint64 kDefaultMaxItems = 40;

    QUuid id;
    QString name;
    CollectionSource source;
    QStringList itemImdbIds;
    QSet<QString> pinnedImdbIds;
    std::optional<QDateTime> lastSyncedAt;
    std::optional<QDateTime> lastChangedAt;
    std::optional<QDateTime> lastPublishedAt;
    bool resolvePaused = false;
    qint64 maxItems = kDefaultMaxItems;
    CatalogRefreshInterval refreshInterval = CatalogRefreshInterval::sixHours;
    std::optional<QString> plexRatingKey;

    // Whether the members should be fetched again at `now` (the refresh scheduler adds its back-off on top).
    bool isDueForSync(const QDateTime& now) const;
    // Against the shared clock.
    bool isDueForSync() const;

    QJsonObject toJson() const;
    // The same object straight into a store file's text.
    void write(json::Writer& writer) const;
    // Throws CatalogRecordError.
    static CatalogCollection fromJson(const QJsonValue& value);
    // collections.json, read on demand. Throws json::JsonError (a CatalogRecordError naming the index and
    // key for a bad record: "[3].id: required key is missing").
    static QList<CatalogCollection> decodeList(const QByteArray& bytes);

    friend bool operator==(const CatalogCollection&, const CatalogCollection&) = default;
};

size_t qHash(const CatalogCollection& collection, size_t seed = 0);

} // namespace qm
