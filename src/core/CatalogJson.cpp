#include "core/CatalogJson.h"

#include "platform/StoreDate.h"

namespace qm::catalogjson {

namespace {
[[noreturn]] void typeMismatch(const QString& key, const char* expected) {
    throw CatalogRecordError(key, QStringLiteral("expected %1").arg(QLatin1String(expected)));
}
} // namespace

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

QUuid readUuid(const QJsonValue& value, const QString& key) {
    if (!value.isString()) typeMismatch(key, "a UUID string");
    const QString text = value.toString();
    const QUuid id = QUuid::fromString(text);
    const bool zero = text == QLatin1String("00000000-0000-0000-0000-000000000000");
    if (text.size() != 36 || (id.isNull() && !zero))
        throw CatalogRecordError(key, QStringLiteral("invalid UUID string: %1").arg(text));
    return id;
}

QString readString(const QJsonValue& value, const QString& key) {
    if (!value.isString()) typeMismatch(key, "a string");
    return value.toString();
}

qint64 readInteger(const QJsonValue& value, const QString& key) {
    if (!value.isDouble()) typeMismatch(key, "an integer");
    // QJsonValue::toInteger gives the default for a fraction or a value outside the 64-bit range; two
    // defaults tell such a value apart from a real 0 or 1. Integers keep all 64 bits this way.
    const qint64 a = value.toInteger(0);
    if (a != value.toInteger(1)) typeMismatch(key, "an integer");
    return a;
}

QDateTime readDate(const QJsonValue& value, const QString& key) {
    if (!value.isDouble()) typeMismatch(key, "a date number");
    const auto date = fromStoreDate(value.toDouble());
    if (!date) typeMismatch(key, "a date number");
    return *date;
}

bool readBool(const QJsonValue& value, const QString& key) {
    if (!value.isBool()) typeMismatch(key, "a boolean");
    return value.toBool();
}

QJsonObject readObject(const QJsonValue& value, const QString& key) {
    if (!value.isObject()) typeMismatch(key, "an object");
    return value.toObject();
}

QJsonArray readArray(const QJsonValue& value, const QString& key) {
    if (!value.isArray()) typeMismatch(key, "an array");
    return value.toArray();
}

QStringList readStringList(const QJsonValue& value, const QString& key) {
    const QJsonArray array = readArray(value, key);
    QStringList list;
    list.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue element = array.at(i);
        if (!element.isString())
            readString(element, key + QStringLiteral("[%1]").arg(i)); // throws, naming it
        list.append(element.toString());
    }
    return list;
}

QSet<QString> readStringSet(const QJsonValue& value, const QString& key) {
    const QStringList list = readStringList(value, key);
    return QSet<QString>(list.begin(), list.end());
}

} // namespace qm::catalogjson
