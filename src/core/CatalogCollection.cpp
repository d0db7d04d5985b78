/*
 * Tells when a list's members are due to be fetched again, and carries the list to and from its
 * stored JSON. The record is laid out in write alone: toJson parses that output back, so both
 * forms keep the same keys. Reading goes through decodeCollection, for a single value and a store
 * file alike. A new field therefore belongs in write, the decoder and qHash.
 */
#include "core/CatalogCollection.h"

#include "core/CatalogDecoders.h"
#include "core/JsonWriter.h"
#include "platform/JsonReader.h"
#include "platform/StoreDate.h"

#include <QJsonDocument>
#include "platform/Clock.h"

namespace qm {

using namespace catalogjson;

bool CatalogCollection::isDueForSync(const QDateTime& now) const {
    qint64 period = 0;
    switch (source.kind) {
    case CollectionSource::Kind::library:
    case CollectionSource::Kind::manual:
        return false;
    case CollectionSource::Kind::watchlist:
        period = 15;
        break;
    case CollectionSource::Kind::stremioCatalog:
        // Without a usable addon address there is nothing to fetch from, so the list is not due
        // even if it was never synced.
        if (!source.addonURL()) return false;
        period = refreshPeriodSeconds(refreshInterval);
        break;
    }
    if (!lastSyncedAt) return true;
    const qint64 elapsedMs = lastSyncedAt->msecsTo(now);
    // The boundary counts as due: with the watchlist's 15 seconds, 14999 ms is too early and 15000
    // ms is enough.
    return elapsedMs >= period * 1000;
}

bool CatalogCollection::isDueForSync() const {
    return isDueForSync(Clock::shared().now());
}

void CatalogCollection::write(json::Writer& w) const {
    using namespace Qt::Literals::StringLiterals;
    w.beginObject();
    w.field("id"_L1, uuidText(id));
    w.field("name"_L1, name);
    w.key("source"_L1);
    source.write(w);
    w.key("itemImdbIds"_L1);
    w.beginArray();
    for (const QString& member : itemImdbIds)
        w.string(member);
    w.endArray();
    QStringList pinned(pinnedImdbIds.begin(), pinnedImdbIds.end());
    pinned.sort(); // a set is written the same way every time
    w.key("pinnedImdbIds"_L1);
    w.beginArray();
    for (const QString& member : pinned)
        w.string(member);
    w.endArray();
    w.field("resolvePaused"_L1, resolvePaused);
    w.field("maxItems"_L1, maxItems);
    w.field("refreshInterval"_L1, rawValue(refreshInterval));
    // An absent date leaves its key out; the decoder reads a missing key as no date.
    for (const auto& [key, date] :
         {std::pair{"lastSyncedAt"_L1, &lastSyncedAt}, std::pair{"lastChangedAt"_L1, &lastChangedAt},
          std::pair{"lastPublishedAt"_L1, &lastPublishedAt}})
        if (*date) w.field(key, toStoreDate(**date));
    w.field("plexRatingKey"_L1, plexRatingKey);
    w.endObject();
}

QJsonObject CatalogCollection::toJson() const {
    json::Writer w;
    write(w);
    return QJsonDocument::fromJson(w.take()).object();
}

CatalogCollection CatalogCollection::fromJson(const QJsonValue& value) {
    return decodeCollection(value);
}

QList<CatalogCollection> CatalogCollection::decodeList(const QByteArray& bytes) {
    json::Reader reader(bytes);
    json::Array top = topArray(reader);
    QList<CatalogCollection> collections;
    collections.reserve(top.count());
    top.forEach([&collections](json::Value& value) {
        try {
            collections.append(decodeCollection(value));
        } catch (const CatalogRecordError& e) {
            // The failing record was not appended, so the size is its index: after three good
            // records the fourth is reported under "[3].". One bad record fails the whole list.
            throw CatalogRecordError(QStringLiteral("[%1].").arg(collections.size()) + e.key(), e.reason());
        }
    });
    reader.finish();
    return collections;
}

size_t qHash(const CatalogCollection& c, size_t seed) {
    QtPrivate::QHashCombine combine;
    seed = combine(seed, c.id);
    seed = combine(seed, c.name);
    seed = combine(seed, qHash(c.source));
    seed = combine(seed, c.itemImdbIds);
    seed = combine(seed, qHash(c.pinnedImdbIds));
    // Dates are hashed as instants, as equality compares them; an absent one counts as -2^62 ms,
    // which keeps it apart from the epoch's 0.
    for (const auto* date : {&c.lastSyncedAt, &c.lastChangedAt, &c.lastPublishedAt})
        seed = combine(seed, *date ? (*date)->toMSecsSinceEpoch() : Q_INT64_C(-1) << 62);
    seed = combine(seed, c.resolvePaused);
    seed = combine(seed, c.maxItems);
    seed = combine(seed, rawValue(c.refreshInterval));
    // The marker keeps an absent key from hashing like an empty one.
    seed = combine(seed, c.plexRatingKey.value_or(QStringLiteral("\x01absent")));
    return seed;
}

} // namespace qm
