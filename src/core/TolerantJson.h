#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <exception>
#include <optional>
#include <type_traits>

#include "platform/Json.h"

namespace qm {

// Tolerant decoding of outside replies whose shape varies from one entry to the next (subtitle providers,
// speech-to-text and language-model endpoints): one odd value must not fail the whole reply.
//
//   auto results = lenientArray(reply, QStringLiteral("data"), decodeSubtitle); // QList<Lenient<Subtitle>>
//   for (const auto& r : results) if (r.value) use(*r.value);                   // skip the malformed ones
//   auto year = optionalLooseText(meta, QStringLiteral("year"));               // 2021 or "2021" → "2021"
//
// Both wrappers only decode; they are never written back.

// A value that decodes as T, or an empty slot when it does not (wrong kind, missing field, T's own failure).
template <typename T> struct Lenient {
    std::optional<T> value;

    // `decode(const QJsonValue&) -> T` may throw anything derived from std::exception; it is discarded.
    template <typename Decode> static Lenient decode(const QJsonValue& json, Decode decodeValue) {
        try {
            return Lenient{decodeValue(json)};
        } catch (const std::exception&) {
            return Lenient{};
        }
    }
};

// Text read from a JSON string as is, or from a number: an integer in decimal ("2021", "-3"), any other
// number in its shortest form ("7.5"). True, false, null, objects and arrays give none.
struct LooseText {
    std::optional<QString> text;

    // Throws json::JsonError only when there is no value at all (an undefined QJsonValue).
    static LooseText decode(const QJsonValue& json);
};

// Decoders of the plain kinds, for Lenient<QString>, Lenient<qint64>, …
inline QString decodeString(const QJsonValue& v) {
    return json::toString(v);
}
inline qint64 decodeInteger(const QJsonValue& v) {
    return json::toInteger(v);
}
inline double decodeDouble(const QJsonValue& v) {
    return json::toDouble(v);
}
inline bool decodeBool(const QJsonValue& v) {
    return json::toBool(v);
}

// Every element of an array as a Lenient; never fails because of an element.
template <typename Decode> auto lenientElements(const QJsonArray& array, Decode decodeValue) {
    using T = std::decay_t<std::invoke_result_t<Decode, const QJsonValue&>>;
    QList<Lenient<T>> out;
    out.reserve(array.size());
    for (const QJsonValue& element : array)
        out.append(Lenient<T>::decode(element, decodeValue));
    return out;
}

// Optional fields of a reply record: a missing key or null gives none (no wrapper at all); a present value
// of the wrong kind gives a wrapper holding none.
template <typename Decode>
auto optionalLenient(const QJsonObject& object, const QString& key, Decode decodeValue)
    -> std::optional<Lenient<std::decay_t<std::invoke_result_t<Decode, const QJsonValue&>>>> {
    using T = std::decay_t<std::invoke_result_t<Decode, const QJsonValue&>>;
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    return Lenient<T>::decode(v, decodeValue);
}

std::optional<LooseText> optionalLooseText(const QJsonObject& object, const QString& key);

// An optional list of Lenient elements: none for a missing key or null. The list itself must be an array:
// anything else fails the reply (json::JsonError naming the key).
template <typename Decode>
auto lenientArray(const QJsonObject& object, const QString& key, Decode decodeValue)
    -> std::optional<QList<Lenient<std::decay_t<std::invoke_result_t<Decode, const QJsonValue&>>>>> {
    const auto array = json::optionalArray(object, key);
    if (!array) return std::nullopt;
    return lenientElements(*array, decodeValue);
}

} // namespace qm
