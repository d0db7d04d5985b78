#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

#include "core/CatalogRecordError.h"
#include "platform/Json.h"
#include "platform/JsonReader.h"

// JSON value forms shared by the catalog records and the catalog store's files: UUIDs as upper-case
// 36-character text, dates as seconds since 2001-01-01 UTC, sets as arrays. The readers are the shared
// typed readers of platform/Json (and platform/JsonReader: each reads a QJsonValue and a store file's
// json::Value alike, so a record decoder is written once as a template) in the catalog's words: they
// throw CatalogRecordError naming the key ("expected a string"); "missing or null" counts as absent
// for the optional readers.
namespace qm::catalogjson {

QString uuidText(const QUuid& id);
// Counts as JSON integers, so every 64-bit value reads back exactly.
QJsonValue integerValue(qint64 value);
QJsonValue dateValue(const QDateTime& date);
QJsonArray stringArray(const QStringList& list);
// Sorted, so that a set is written the same way every time.
QJsonArray stringSetArray(const QSet<QString>& set);

[[noreturn]] void typeMismatch(const QString& key, const char* expected);
// The UUID of a text read under `key`: 36 characters of a UUID in either case.
QUuid uuidFromText(const QString& text, const QString& key);
QDateTime dateFromNumber(double seconds, const QString& key);

// A shared reader's fault in the catalog's words: a value of the wrong kind is "expected <what>" under the
// key (or path); text that is no JSON at all keeps the reader's reason.
template <typename Read> auto worded(const QString& key, const char* expected, Read read) {
    try {
        return read();
    } catch (const CatalogRecordError&) {
        throw;
    } catch (const json::JsonError& error) {
        if (error.isMalformed()) throw CatalogRecordError(key, error.reason());
        typeMismatch(key + error.path(), expected);
    }
}

// Each reader is called as read(value, key), with a QJsonValue or a json::Value.
struct ReadString {
    template <typename V> QString operator()(V&& value, const QString& key) const {
        return worded(key, "a string", [&] { return json::toString(value); });
    }
};
struct ReadUuid {
    template <typename V> QUuid operator()(V&& value, const QString& key) const {
        return uuidFromText(worded(key, "a UUID string", [&] { return json::toString(value); }), key);
    }
};
struct ReadInteger { // 12 and 12.0, not 12.5
    template <typename V> qint64 operator()(V&& value, const QString& key) const {
        return worded(key, "an integer", [&] { return json::toInteger(value); });
    }
};
struct ReadDate { // a date that fits the 64-bit range
    template <typename V> QDateTime operator()(V&& value, const QString& key) const {
        return dateFromNumber(worded(key, "a date number", [&] { return json::toDouble(value); }), key);
    }
};
struct ReadBool {
    template <typename V> bool operator()(V&& value, const QString& key) const {
        return worded(key, "a boolean", [&] { return json::toBool(value); });
    }
};
struct ReadObject { // a QJsonObject or a json::Object
    template <typename V> auto operator()(V&& value, const QString& key) const {
        return worded(key, "an object", [&] { return json::toObject(value); });
    }
};
struct ReadArray { // a QJsonArray or a json::Array
    template <typename V> auto operator()(V&& value, const QString& key) const {
        return worded(key, "an array", [&] { return json::toArray(value); });
    }
};
struct ReadStringList { // a bad element is named by its index: "itemImdbIds[3]: expected a string"
    template <typename V> QStringList operator()(V&& value, const QString& key) const {
        auto array = ReadArray()(value, key);
        return worded(key, "a string", [&] {
            return json::decodeArray(array, [](auto&& element) { return json::toString(element); });
        });
    }
};
struct ReadStringSet { // duplicates collapse
    template <typename V> QSet<QString> operator()(V&& value, const QString& key) const {
        const QStringList list = ReadStringList()(value, key);
        return QSet<QString>(list.begin(), list.end());
    }
};

inline constexpr ReadString readString;
inline constexpr ReadUuid readUuid;
inline constexpr ReadInteger readInteger;
inline constexpr ReadDate readDate;
inline constexpr ReadBool readBool;
inline constexpr ReadObject readObject;
inline constexpr ReadArray readArray;
inline constexpr ReadStringList readStringList;
inline constexpr ReadStringSet readStringSet;

// The value under `key` through `read`; a missing or null one fails ("required key is missing").
template <typename O, typename Read> auto requireKey(O& object, QLatin1StringView key, Read read) {
    auto value = json::find(object, key);
    if (!value || json::isNull(*value))
        throw CatalogRecordError(QString(key), QStringLiteral("required key is missing"));
    return read(*value, QString(key));
}

// The same, nothing for a missing or null value.
template <typename O, typename Read>
auto optionalKey(O& object, QLatin1StringView key, Read read)
    -> std::optional<decltype(read(*json::find(object, key), QString()))> {
    auto value = json::find(object, key);
    if (!value || json::isNull(*value)) return std::nullopt;
    return read(*value, QString(key));
}

} // namespace qm::catalogjson
