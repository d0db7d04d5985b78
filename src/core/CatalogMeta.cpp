/*
 * Turns title records into JSON objects and reads them back, singly or as a whole file keyed by
 * id. Both ways of reading share decodeMeta, which passes the poster through storedPoster, so a
 * poster written by toJson may be absent after reading.
 */
#include "core/CatalogMeta.h"

#include "core/CatalogDecoders.h"
#include "platform/JsonReader.h"

namespace qm {

using namespace catalogjson;

QJsonObject CatalogMeta::toJson() const {
    QJsonObject object{
        {QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("year"), year}};
    if (posterURL) object.insert(QStringLiteral("posterURL"), *posterURL);
    if (released) object.insert(QStringLiteral("released"), *released);
    if (mediaType) object.insert(QStringLiteral("mediaType"), *mediaType);
    if (onlyInCinemasAt) object.insert(QStringLiteral("onlyInCinemasAt"), dateValue(*onlyInCinemasAt));
    return object;
}

CatalogMeta CatalogMeta::fromJson(const QJsonValue& value) {
    return decodeMeta(value);
}

QHash<QString, CatalogMeta> CatalogMeta::decodeMap(const QByteArray& bytes) {
    json::Reader reader(bytes);
    json::Object top = topObject(reader);
    QHash<QString, CatalogMeta> map;
    json::forEachMember(top, [&map](const QString& id, json::Value& value) {
        try {
            // The map is keyed by the member's name in the file, which is not compared with the
            // record's own id.
            map.insert(id, decodeMeta(value));
        } catch (const CatalogRecordError& e) {
            // The prefix names the record: a missing name under "tt1" is reported as "tt1.name".
            throw CatalogRecordError(id + QLatin1Char('.') + e.key(), e.reason());
        }
    });
    reader.finish();
    return map;
}

} // namespace qm
