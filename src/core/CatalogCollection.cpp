#include "core/CatalogCollection.h"

#include "core/CatalogJson.h"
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
        if (!source.addonURL()) return false;
        period = refreshPeriodSeconds(refreshInterval);
        break;
    }
    if (!lastSyncedAt) return true;
    const qint64 elapsedMs = lastSyncedAt->msecsTo(now);
    return elapsedMs >= period * 1000;
}

bool CatalogCollection::isDueForSync() const {
    return isDueForSync(Clock::shared().now());
}

QJsonObject CatalogCollection::toJson() const {
    QJsonObject object{
        {QStringLiteral("id"), uuidText(id)},
        {QStringLiteral("name"), name},
        {QStringLiteral("source"), source.toJson()},
        {QStringLiteral("itemImdbIds"), stringArray(itemImdbIds)},
        {QStringLiteral("pinnedImdbIds"), stringSetArray(pinnedImdbIds)},
        {QStringLiteral("resolvePaused"), resolvePaused},
        {QStringLiteral("maxItems"), integerValue(maxItems)},
        {QStringLiteral("refreshInterval"), rawValue(refreshInterval)},
    };
    if (lastSyncedAt) object.insert(QStringLiteral("lastSyncedAt"), dateValue(*lastSyncedAt));
    if (lastChangedAt) object.insert(QStringLiteral("lastChangedAt"), dateValue(*lastChangedAt));
    if (lastPublishedAt) object.insert(QStringLiteral("lastPublishedAt"), dateValue(*lastPublishedAt));
    if (plexRatingKey) object.insert(QStringLiteral("plexRatingKey"), *plexRatingKey);
    return object;
}

CatalogCollection CatalogCollection::fromJson(const QJsonValue& value) {
    const QJsonObject o = readObject(value, QStringLiteral("collection"));
    CatalogCollection c;
    c.id = requireKey(o, QStringLiteral("id"), readUuid);
    c.name = requireKey(o, QStringLiteral("name"), readString);
    c.source = requireKey(o, QStringLiteral("source"), [](const QJsonValue& v, const QString& k) {
        return CollectionSource::fromJson(v, k);
    });
    c.itemImdbIds = requireKey(o, QStringLiteral("itemImdbIds"), readStringList);
    c.pinnedImdbIds = requireKey(o, QStringLiteral("pinnedImdbIds"), readStringSet);
    c.lastSyncedAt = optionalKey(o, QStringLiteral("lastSyncedAt"), readDate);
    c.lastChangedAt = optionalKey(o, QStringLiteral("lastChangedAt"), readDate);
    c.lastPublishedAt = optionalKey(o, QStringLiteral("lastPublishedAt"), readDate);
    c.resolvePaused = optionalKey(o, QStringLiteral("resolvePaused"), readBool).value_or(false);
    c.maxItems = optionalKey(o, QStringLiteral("maxItems"), readInteger).value_or(kDefaultMaxItems);
    if (auto raw = optionalKey(o, QStringLiteral("refreshInterval"), readInteger)) {
        auto interval = catalogRefreshInterval(*raw);
        if (!interval)
            throw CatalogRecordError(QStringLiteral("refreshInterval"),
                                     QStringLiteral("invalid refresh interval %1").arg(*raw));
        c.refreshInterval = *interval;
    }
    c.plexRatingKey = optionalKey(o, QStringLiteral("plexRatingKey"), readString);
    return c;
}

size_t qHash(const CatalogCollection& c, size_t seed) {
    QtPrivate::QHashCombine combine;
    seed = combine(seed, c.id);
    seed = combine(seed, c.name);
    seed = combine(seed, qHash(c.source));
    seed = combine(seed, c.itemImdbIds);
    seed = combine(seed, qHash(c.pinnedImdbIds));
    for (const auto* date : {&c.lastSyncedAt, &c.lastChangedAt, &c.lastPublishedAt})
        seed = combine(seed, *date ? (*date)->toMSecsSinceEpoch() : Q_INT64_C(-1) << 62);
    seed = combine(seed, c.resolvePaused);
    seed = combine(seed, c.maxItems);
    seed = combine(seed, rawValue(c.refreshInterval));
    seed = combine(seed, c.plexRatingKey.value_or(QStringLiteral("\x01absent")));
    return seed;
}

} // namespace qm
