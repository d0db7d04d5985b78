/*
 * Reads JSON text into typed values and reports faults as JsonError. Text goes through parse to
 * parseObject or parseArray; the require and optional readers then fetch a key and hand its value
 * to the matching conversion, which throws through wrongType when the kind differs. Errors start
 * with the innermost key as their path, and callers put outer locations in front with within.
 * Separately, the surrogate functions scan JSON text, not parsed values, and documentText uses
 * them on what Qt writes.
 */
#include "platform/Json.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cstring>

namespace qm::json {

namespace {
QString joinMessage(const QString& path, const QString& reason) {
    return path.isEmpty() ? reason : path + QStringLiteral(": ") + reason;
}
} // namespace

// The base class is built first, so the message is composed from both strings before they are
// moved into the members.
JsonError::JsonError(QString reason, QString path)
    : std::runtime_error(joinMessage(path, reason).toStdString()), reason_(std::move(reason)),
      path_(std::move(path)) {}

// The flag is set only here and copied by within, so an error made any other way reports
// isMalformed() as false.
JsonError JsonError::malformed(QString reason) {
    JsonError error(std::move(reason));
    error.malformed_ = true;
    return error;
}

QString JsonError::message() const {
    return joinMessage(path_, reason_);
}

JsonError JsonError::within(const QString& location) const {
    QString joined = location;
    // An index joins directly and a name takes a dot: "[3].title" within "items" gives
    // "items[3].title", and "title" within "[3]" gives "[3].title". With no inner path the
    // location stands alone.
    if (!path_.isEmpty()) joined += path_.startsWith(QLatin1Char('[')) ? path_ : QLatin1Char('.') + path_;
    // A new error is built because the text behind what() is fixed at construction; the malformed
    // flag therefore has to be carried over by hand.
    JsonError error(reason_, joined);
    error.malformed_ = malformed_;
    return error;
}

namespace {

QJsonDocument parse(const QByteArray& bytes) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw JsonError::malformed(
            QStringLiteral("not valid JSON at offset %1: %2").arg(error.offset).arg(error.errorString()));
    return doc;
}

QString typeName(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("nothing");
}

// Never returns, so the conversions can read the value right after their check. `what` becomes the
// error's path.
[[noreturn]] void wrongType(const QJsonValue& value, const QString& what, const char* expected) {
    throw JsonError(QStringLiteral("expected %1, found %2").arg(QLatin1String(expected), typeName(value)),
                    what);
}

// Missing and null are told apart before any conversion, so a null is reported as "is null" and
// not as a wrong type.
QJsonValue required(const QJsonObject& object, const QString& key) {
    QJsonValue value = object.value(key);
    if (value.isUndefined()) throw JsonError(QStringLiteral("missing"), key);
    if (value.isNull()) throw JsonError(QStringLiteral("is null"), key);
    return value;
}

template <typename Convert>
auto optional(const QJsonObject& object, const QString& key, Convert convert)
    -> std::optional<decltype(convert(QJsonValue(), key))> {
    const QJsonValue value = object.value(key);
    // Only these two cases count as absent. A value of the wrong type still reaches `convert` and
    // throws.
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    return convert(value, key);
}

} // namespace

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The UTF-16 unit of the escape "\uXXXX" at `at`, or -1.
int escapedUnit(const char* text, qsizetype size, qsizetype at) {
    // The length is checked first, so an escape cut off by the end of the text is never read past
    // it.
    if (at + 6 > size || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (qsizetype i = at + 2; i < at + 6; ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0) return -1;
        // Each digit shifts the earlier ones up four bits: "d83c" grows through 0xd, 0xd8 and
        // 0xd83 to 0xd83c. Four digits stay within 0xFFFF, so no unit can be mistaken for -1.
        unit = unit << 4 | digit;
    }
    return unit;
}

// Calls `lone(at)` for each escape of half a surrogate pair, left to right, while it returns true. Escapes
// are taken one after the other from each backslash on, so an escaped backslash is never mistaken for the
// start of one. Backslashes outside strings make no valid JSON anyway.
template <typename Lone> void forEachLoneSurrogate(const char* text, qsizetype size, Lone lone) {
    for (qsizetype i = 0; i < size;) {
        const void* found = std::memchr(text + i, '\\', size_t(size - i));
        if (!found) return;
        const qsizetype at = static_cast<const char*>(found) - text;
        const int unit = escapedUnit(text, size, at);
        if (unit < 0xD800 || unit > 0xDFFF) {
            i = at + 2; // any other escape (one of "\uXXXX" needs no more: its digits hold no backslash)
            continue;
        }
        // Only a high half (0xD800 to 0xDBFF) can open a pair; a low half met first is lone
        // whatever follows it.
        const int next = unit <= 0xDBFF ? escapedUnit(text, size, at + 6) : -1;
        if (next >= 0xDC00 && next <= 0xDFFF) {
            i = at + 12; // a whole pair
            continue;
        }
        if (!lone(at)) return;
        i = at + 6;
    }
}

} // namespace

bool holdsLoneSurrogate(QByteArrayView text) {
    bool found = false;
    // The callback sets the flag and returns false, which ends the scan at the first hit.
    forEachLoneSurrogate(text.data(), text.size(), [&found](qsizetype) { return !(found = true); });
    return found;
}

bool mendLoneSurrogates(char* text, qsizetype size) {
    bool mended = false;
    forEachLoneSurrogate(text, size, [&](qsizetype at) {
        // Exactly the six characters of the escape are overwritten, without the literal's
        // terminating null, so the text after it is untouched.
        std::memcpy(text + at, "\\ufffd", 6);
        return mended = true;
    });
    return mended;
}

QByteArray documentText(const QJsonDocument& document, QJsonDocument::JsonFormat format) {
    QByteArray text = document.toJson(format);
    // The text is writable and keeps its size; the second pass runs only when the first found
    // something.
    if (holdsLoneSurrogate(text)) mendLoneSurrogates(text.data(), text.size());
    return text;
}

// Unlike the optional readers, this hands back a null that is present; only a missing key gives
// nullopt.
std::optional<QJsonValue> find(const QJsonObject& object, QLatin1StringView key) {
    const auto it = object.constFind(key);
    if (it == object.constEnd()) return std::nullopt;
    return it.value();
}

QJsonObject parseObject(const QByteArray& bytes) {
    const QJsonDocument doc = parse(bytes);
    // The text was valid JSON, so this error is not marked malformed, unlike one thrown by parse.
    if (!doc.isObject()) throw JsonError(QStringLiteral("expected an object at the top"));
    return doc.object();
}

QJsonArray parseArray(const QByteArray& bytes) {
    const QJsonDocument doc = parse(bytes);
    if (!doc.isArray()) throw JsonError(QStringLiteral("expected an array at the top"));
    return doc.array();
}

QString toString(const QJsonValue& value, const QString& what) {
    if (!value.isString()) wrongType(value, what, "a string");
    return value.toString();
}

qint64 toInteger(const QJsonValue& value, const QString& what) {
    if (!value.isDouble()) wrongType(value, what, "an integer");
    // QJsonValue::toInteger gives the default for a fraction or a value out of range; two defaults
    // tell such a value apart from a real 0 or 1.
    const qint64 a = value.toInteger(0);
    // For 12.5 the two calls give 0 and 1, which differ and so throw; for 12.0 both give 12.
    const qint64 b = value.toInteger(1);
    if (a != b) throw JsonError(QStringLiteral("expected an integer, found %1").arg(value.toDouble()), what);
    return a;
}

// Any JSON number will do, whole ones included, but a number written as a string is refused.
double toDouble(const QJsonValue& value, const QString& what) {
    if (!value.isDouble()) wrongType(value, what, "a number");
    return value.toDouble();
}

bool toBool(const QJsonValue& value, const QString& what) {
    if (!value.isBool()) wrongType(value, what, "a boolean");
    return value.toBool();
}

QJsonObject toObject(const QJsonValue& value, const QString& what) {
    if (!value.isObject()) wrongType(value, what, "an object");
    return value.toObject();
}

QJsonArray toArray(const QJsonValue& value, const QString& what) {
    if (!value.isArray()) wrongType(value, what, "an array");
    return value.toArray();
}

// The key serves twice, to find the value and as the path of any error. The other require readers
// work the same way.
QString requireString(const QJsonObject& o, const QString& key) {
    return toString(required(o, key), key);
}
qint64 requireInteger(const QJsonObject& o, const QString& key) {
    return toInteger(required(o, key), key);
}
double requireDouble(const QJsonObject& o, const QString& key) {
    return toDouble(required(o, key), key);
}
bool requireBool(const QJsonObject& o, const QString& key) {
    return toBool(required(o, key), key);
}
// Errors met later inside the returned object name only its own keys; the caller adds this key
// with within.
QJsonObject requireObject(const QJsonObject& o, const QString& key) {
    return toObject(required(o, key), key);
}
QJsonArray requireArray(const QJsonObject& o, const QString& key) {
    return toArray(required(o, key), key);
}

std::optional<QString> optionalString(const QJsonObject& o, const QString& key) {
    return optional(o, key, [](const QJsonValue& v, const QString& k) { return toString(v, k); });
}
// A fraction such as 12.5 throws here too; it is not treated as absent.
std::optional<qint64> optionalInteger(const QJsonObject& o, const QString& key) {
    return optional(o, key, [](const QJsonValue& v, const QString& k) { return toInteger(v, k); });
}
std::optional<double> optionalDouble(const QJsonObject& o, const QString& key) {
    return optional(o, key, [](const QJsonValue& v, const QString& k) { return toDouble(v, k); });
}
std::optional<bool> optionalBool(const QJsonObject& o, const QString& key) {
    return optional(o, key, [](const QJsonValue& v, const QString& k) { return toBool(v, k); });
}
std::optional<QJsonObject> optionalObject(const QJsonObject& o, const QString& key) {
    return optional(o, key, [](const QJsonValue& v, const QString& k) { return toObject(v, k); });
}
// A missing array gives nullopt and an empty one gives an empty array, so callers can tell them
// apart.
std::optional<QJsonArray> optionalArray(const QJsonObject& o, const QString& key) {
    return optional(o, key, [](const QJsonValue& v, const QString& k) { return toArray(v, k); });
}

// The conversion to QString selects the overload above. Passing `key` on unchanged would call this
// same function without end, and that holds for each Latin-1 overload below.
QString requireString(const QJsonObject& o, QLatin1StringView key) {
    return requireString(o, QString(key));
}
qint64 requireInteger(const QJsonObject& o, QLatin1StringView key) {
    return requireInteger(o, QString(key));
}
double requireDouble(const QJsonObject& o, QLatin1StringView key) {
    return requireDouble(o, QString(key));
}
bool requireBool(const QJsonObject& o, QLatin1StringView key) {
    return requireBool(o, QString(key));
}
QJsonObject requireObject(const QJsonObject& o, QLatin1StringView key) {
    return requireObject(o, QString(key));
}
QJsonArray requireArray(const QJsonObject& o, QLatin1StringView key) {
    return requireArray(o, QString(key));
}
// Missing, null and wrong-typed values are treated just as in the QString form, and errors carry
// the same path.
std::optional<QString> optionalString(const QJsonObject& o, QLatin1StringView key) {
    return optionalString(o, QString(key));
}
std::optional<qint64> optionalInteger(const QJsonObject& o, QLatin1StringView key) {
    return optionalInteger(o, QString(key));
}
std::optional<double> optionalDouble(const QJsonObject& o, QLatin1StringView key) {
    return optionalDouble(o, QString(key));
}
std::optional<bool> optionalBool(const QJsonObject& o, QLatin1StringView key) {
    return optionalBool(o, QString(key));
}
std::optional<QJsonObject> optionalObject(const QJsonObject& o, QLatin1StringView key) {
    return optionalObject(o, QString(key));
}
std::optional<QJsonArray> optionalArray(const QJsonObject& o, QLatin1StringView key) {
    return optionalArray(o, QString(key));
}

} // namespace qm::json
