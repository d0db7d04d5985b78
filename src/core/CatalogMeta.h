#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace qm {

// The cached description of one title.
struct CatalogMeta {
    QString id; // IMDb id
    QString name;
    QString year; // as the catalog gives it
    std::optional<QString> posterURL;
    std::optional<QString> released;  // ISO-8601 date text
    std::optional<QString> mediaType; // "movie" or "series"
    // When the resolver last found only cinema recordings; the title counts as unreleased for 12 h after.
    std::optional<QDateTime> onlyInCinemasAt;

    QJsonObject toJson() const;
    // Throws CatalogRecordError.
    static CatalogMeta fromJson(const QJsonValue& value);
    // catalog-meta.json, read on demand: IMDb id to meta. Throws json::JsonError (a CatalogRecordError
    // naming the id and key for a bad record).
    static QHash<QString, CatalogMeta> decodeMap(const QByteArray& bytes);

    friend bool operator==(const CatalogMeta&, const CatalogMeta&) = default;
};

} // namespace qm
