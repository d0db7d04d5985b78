#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

// Strict typed readers over QJsonDocument: a value of the wrong type, or one bad element of an array,
// fails the whole reply or file with a JsonError that names where it went wrong. An optional field
// that is missing or null is absent. Integers accept 12 and 12.0, never 12.5.
namespace qm::json {

class JsonError : public std::runtime_error {
  public:
    // `path` names where the fault is ("items[3].title"), empty for the whole document.
    explicit JsonError(QString reason, QString path = {});
    // Text that is no JSON at all (rather than a value of the wrong kind, or one missing).
    static JsonError malformed(QString reason);
    bool isMalformed() const { return malformed_; }
    QString path() const { return path_; }
    QString reason() const { return reason_; }
    // "items[3].title: expected a string, found a number"
    QString message() const;

    // The same error one level further out: within("items") turns "[3].title" into "items[3].title".
    JsonError within(const QString& location) const;

  private:
    QString reason_;
    QString path_;
    bool malformed_ = false;
};

// Half of a UTF-16 surrogate pair written as an escape ("\ud83c", which QJsonDocument writes for a text cut
// inside an emoji) is refused by strict readers, the on-demand reader of the store files among them, and
// with it the whole file. mendLoneSurrogates replaces each such escape in place by the escape of U+FFFD,
// "\ufffd", which has the same length, so offsets into the text stay valid; whole pairs, and a backslash
// written as such before "ud83c", stay. True when it replaced any.
bool holdsLoneSurrogate(QByteArrayView text);
bool mendLoneSurrogates(char* text, qsizetype size);

// QJsonDocument's text with lone surrogates mended: every file written through Qt's JSON classes takes
// this form (core/JsonWriter writes the same for the stores it encodes), so any reader takes it back.
QByteArray documentText(const QJsonDocument& document,
                        QJsonDocument::JsonFormat format = QJsonDocument::Compact);

// Parses a whole document; anything but an object (or an array) at the top fails.
QJsonObject parseObject(const QByteArray& bytes);
QJsonArray parseArray(const QByteArray& bytes);

// Conversions of one value; `path` names it in the error (empty for an array element).
QString toString(const QJsonValue& value, const QString& path = {});
qint64 toInteger(const QJsonValue& value, const QString& path = {});
double toDouble(const QJsonValue& value, const QString& path = {});
bool toBool(const QJsonValue& value, const QString& path = {});
QJsonObject toObject(const QJsonValue& value, const QString& path = {});
QJsonArray toArray(const QJsonValue& value, const QString& path = {});

// A required key must be present and not null; an optional key that is missing or null gives nullopt.
QString requireString(const QJsonObject& object, const QString& key);
qint64 requireInteger(const QJsonObject& object, const QString& key);
double requireDouble(const QJsonObject& object, const QString& key);
bool requireBool(const QJsonObject& object, const QString& key);
QJsonObject requireObject(const QJsonObject& object, const QString& key);
QJsonArray requireArray(const QJsonObject& object, const QString& key);

// The same with a Latin-1 key, for the record decoders written once for both readers (a template over
// the object type reads a QJsonObject here and a store file's Object of platform/JsonReader.h).
QString requireString(const QJsonObject& object, QLatin1StringView key);
qint64 requireInteger(const QJsonObject& object, QLatin1StringView key);
double requireDouble(const QJsonObject& object, QLatin1StringView key);
bool requireBool(const QJsonObject& object, QLatin1StringView key);
QJsonObject requireObject(const QJsonObject& object, QLatin1StringView key);
QJsonArray requireArray(const QJsonObject& object, QLatin1StringView key);
std::optional<QString> optionalString(const QJsonObject& object, QLatin1StringView key);
std::optional<qint64> optionalInteger(const QJsonObject& object, QLatin1StringView key);
std::optional<double> optionalDouble(const QJsonObject& object, QLatin1StringView key);
std::optional<bool> optionalBool(const QJsonObject& object, QLatin1StringView key);
std::optional<QJsonObject> optionalObject(const QJsonObject& object, QLatin1StringView key);
std::optional<QJsonArray> optionalArray(const QJsonObject& object, QLatin1StringView key);

std::optional<QString> optionalString(const QJsonObject& object, const QString& key);
std::optional<qint64> optionalInteger(const QJsonObject& object, const QString& key);
std::optional<double> optionalDouble(const QJsonObject& object, const QString& key);
std::optional<bool> optionalBool(const QJsonObject& object, const QString& key);
std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key);
std::optional<QJsonArray> optionalArray(const QJsonObject& object, const QString& key);

// The value under a key; nothing when the key is not there (null is a value). With isNull, forEachMember
// and the conversions above, a decoder written as a template reads a QJsonObject and a store file's
// json::Object (platform/JsonReader.h) alike.
std::optional<QJsonValue> find(const QJsonObject& object, QLatin1StringView key);
inline bool isNull(const QJsonValue& value) {
    return value.isNull();
}
// Every member in order: `visit(const QString& key, const QJsonValue& value)`.
template <typename Visit> void forEachMember(const QJsonObject& object, Visit visit) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QJsonValue value = it.value();
        visit(it.key(), value);
    }
}

// Decodes every element with `decode(const QJsonValue&)`; the first bad element fails the whole array,
// and the error names its index.
template <typename Decode> auto decodeArray(const QJsonArray& array, Decode decode) {
    using T = std::decay_t<std::invoke_result_t<Decode, const QJsonValue&>>;
    QList<T> out;
    out.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        try {
            out.append(decode(array.at(i)));
        } catch (const JsonError& error) {
            throw error.within(QStringLiteral("[%1]").arg(i));
        }
    }
    return out;
}

// The same for an array of objects: `decode(const QJsonObject&)`.
template <typename Decode> auto decodeObjects(const QJsonArray& array, Decode decode) {
    return decodeArray(array, [&](const QJsonValue& value) { return decode(toObject(value)); });
}

// Required array under a key, decoded element by element (errors read "key[2].field: ...").
template <typename Decode> auto requireArrayOf(const QJsonObject& object, const QString& key, Decode decode) {
    const QJsonArray array = requireArray(object, key);
    try {
        return decodeArray(array, decode);
    } catch (const JsonError& error) {
        throw error.within(key);
    }
}

} // namespace qm::json
