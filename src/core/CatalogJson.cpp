/*
 * Converts UUIDs, dates and string lists between their Qt types and the catalog's JSON forms, and
 * throws CatalogRecordError under the given key when a text or number does not fit.
 */
#include "core/CatalogJson.h"

#include "platform/StoreDate.h"

namespace qm::catalogjson {

void typeMismatch(const QString& key, const char* expected) {
    throw CatalogRecordError(key, QStringLiteral("expected %1").arg(QLatin1String(expected)));
}

QString uuidText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QJsonValue integerValue(qint64 value) {
    return QJsonValue(value);
}

QJsonValue dateValue(const QDateTime& date) {
    return QJsonValue(toStoreDate(date));
}

QJsonArray stringArray(const QStringList& list) {
    return QJsonArray::fromStringList(list);
}

QJsonArray stringSetArray(const QSet<QString>& set) {
    QStringList sorted(set.begin(), set.end());
    sorted.sort();
    return QJsonArray::fromStringList(sorted);
}

QUuid uuidFromText(const QString& text, const QString& key) {
    const QUuid id = QUuid::fromString(text);
    const bool zero = text == QLatin1String("00000000-0000-0000-0000-000000000000");
    // QUuid gives its null value both for unreadable text and for the all-zero UUID, so the latter
    // is recognised by its text. The length check turns away the 38-character form in braces.
    if (text.size() != 36 || (id.isNull() && !zero))
        throw CatalogRecordError(key, QStringLiteral("invalid UUID string: %1").arg(text));
    return id;
}

QDateTime dateFromNumber(double seconds, const QString& key) {
    const auto date = fromStoreDate(seconds);
    // typeMismatch always throws, so the dereference below is reached only with a date.
    if (!date) typeMismatch(key, "a date number");
    return *date;
}

} // namespace qm::catalogjson
