#include "core/CatalogMeta.h"

#include "core/CatalogJson.h"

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
    const QJsonObject o = readObject(value, QStringLiteral("meta"));
    CatalogMeta m;
    m.id = requireKey(o, QStringLiteral("id"), readString);
    m.name = requireKey(o, QStringLiteral("name"), readString);
    m.year = requireKey(o, QStringLiteral("year"), readString);
    m.posterURL = optionalKey(o, QStringLiteral("posterURL"), readString);
    m.released = optionalKey(o, QStringLiteral("released"), readString);
    m.mediaType = optionalKey(o, QStringLiteral("mediaType"), readString);
    m.onlyInCinemasAt = optionalKey(o, QStringLiteral("onlyInCinemasAt"), readDate);
    return m;
}

} // namespace qm
