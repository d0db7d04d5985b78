#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

#include "core/CatalogRecordError.h"

// JSON value forms shared by the catalog records and the catalog store's files: UUIDs as upper-case
// 36-character text, dates as seconds since 2001-01-01 UTC, sets as arrays. Readers throw
// CatalogRecordError naming the key; "missing or null" counts as absent for the optional readers.
namespace qm::catalogjson {

QString uuidText(const QUuid& id);
// Counts as JSON integers, so every 64-bit value reads back exactly.
QJsonValue integerValue(qint64 value);
QJsonValue dateValue(const QDateTime& date);
QJsonArray stringArray(const QStringList& list);
// Sorted, so that a set is written the same way every time.
QJsonArray stringSetArray(const QSet<QString>& set);

QUuid readUuid(const QJsonValue& value, const QString& key);
QString readString(const QJsonValue& value, const QString& key);
qint64 readInteger(const QJsonValue& value, const QString& key); // 12 and 12.0, not 12.5
QDateTime readDate(const QJsonValue& value, const QString& key); // a date that fits the 64-bit range
bool readBool(const QJsonValue& value, const QString& key);
QJsonObject readObject(const QJsonValue& value, const QString& key);
QJsonArray readArray(const QJsonValue& value, const QString& key);
QStringList readStringList(const QJsonValue& value, const QString& key);
QSet<QString> readStringSet(const QJsonValue& value, const QString& key);

inline bool isAbsent(const QJsonObject& object, const QString& key) {
    auto it = object.constFind(key);
    return it == object.constEnd() || it->isNull();
}

template <typename Read> auto requireKey(const QJsonObject& object, const QString& key, Read read) {
    if (isAbsent(object, key)) throw CatalogRecordError(key, QStringLiteral("required key is missing"));
    return read(object.value(key), key);
}

template <typename Read>
auto optionalKey(const QJsonObject& object, const QString& key, Read read)
    -> std::optional<decltype(read(QJsonValue(), key))> {
    if (isAbsent(object, key)) return std::nullopt;
    return read(object.value(key), key);
}

} // namespace qm::catalogjson
