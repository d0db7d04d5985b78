#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace qm {

// Per title (IMDb id or episode key): when a playable stream was last found, when resolving last failed
// and how often in a row, and when all released episodes of a show were last found handled.
struct StreamVetting {
    QHash<QString, QDateTime> vetted;
    QHash<QString, QDateTime> failed;
    std::optional<QHash<QString, qint64>> failCounts;
    std::optional<QHash<QString, QDateTime>> seriesComplete;

    QJsonObject toJson() const;
    // "vetted" and "failed" are required; throws CatalogRecordError.
    static StreamVetting fromJson(const QJsonValue& value);

    friend bool operator==(const StreamVetting&, const StreamVetting&) = default;
};

} // namespace qm
