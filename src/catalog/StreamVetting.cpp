/*
 * Converts the vetting record to and from JSON. Each map becomes an object with the same keys, and
 * the helpers convert its values one by one. toJson() and fromJson() must agree on the four key
 * names, and on which of them may be missing, for a record to survive the round trip.
 */
#include "catalog/StreamVetting.h"

#include "core/CatalogJson.h"

namespace qm {

using namespace catalogjson;

namespace {

QJsonObject dateMap(const QHash<QString, QDateTime>& map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), dateValue(it.value()));
    return object;
}

// The path handed to the value reader names the exact entry: key "failed" with an entry "tt1"
// gives "failed.tt1".
QHash<QString, QDateTime> readDateMap(const QJsonValue& value, const QString& key) {
    const QJsonObject object = readObject(value, key);
    QHash<QString, QDateTime> map;
    for (auto it = object.begin(); it != object.end(); ++it)
        map.insert(it.key(), readDate(it.value(), key + QLatin1Char('.') + it.key()));
    return map;
}

QHash<QString, qint64> readCountMap(const QJsonValue& value, const QString& key) {
    const QJsonObject object = readObject(value, key);
    QHash<QString, qint64> map;
    for (auto it = object.begin(); it != object.end(); ++it)
        map.insert(it.key(), readInteger(it.value(), key + QLatin1Char('.') + it.key()));
    return map;
}

} // namespace

QJsonObject StreamVetting::toJson() const {
    QJsonObject object{{QLatin1StringView("vetted"), dateMap(vetted)},
                       {QLatin1StringView("failed"), dateMap(failed)}};
    // An unset map writes no key at all, while a set but empty one writes an empty object, so the
    // two stay distinct in the JSON.
    if (failCounts) {
        QJsonObject counts;
        for (auto it = failCounts->begin(); it != failCounts->end(); ++it)
            counts.insert(it.key(), integerValue(it.value()));
        object.insert(QLatin1StringView("failCounts"), counts);
    }
    if (seriesComplete) object.insert(QLatin1StringView("seriesComplete"), dateMap(*seriesComplete));
    return object;
}

StreamVetting StreamVetting::fromJson(const QJsonValue& value) {
    const QJsonObject o = readObject(value, QStringLiteral("stream vetting"));
    StreamVetting v;
    v.vetted = requireKey(o, QLatin1StringView("vetted"), readDateMap);
    v.failed = requireKey(o, QLatin1StringView("failed"), readDateMap);
    // The two optional maps are read with optionalKey(), so records written without them can still
    // be loaded.
    v.failCounts = optionalKey(o, QLatin1StringView("failCounts"), readCountMap);
    v.seriesComplete = optionalKey(o, QLatin1StringView("seriesComplete"), readDateMap);
    return v;
}

} // namespace qm
