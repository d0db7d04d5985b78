#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

#include "platform/Json.h"

// Shared pieces of the strict Plex reply decoders (server, account service and Discover alike).
namespace qm::plexDecoding {

inline QString key(const char* name) {
    return QString::fromLatin1(name);
}

// The object under the required "MediaContainer" of a reply document.
QJsonObject mediaContainer(const QByteArray& body);

// An optional list of objects: missing or null gives none; any bad element fails the whole document.
template <typename Decode>
auto optionalList(const QJsonObject& object, const QString& name, Decode decode)
    -> std::optional<QList<std::decay_t<std::invoke_result_t<Decode, const QJsonObject&>>>> {
    const auto array = json::optionalArray(object, name);
    if (!array) return std::nullopt;
    try {
        return json::decodeObjects(*array, decode);
    } catch (const json::JsonError& error) {
        throw error.within(name);
    }
}

// Text equality of paths and titles as the server's names are compared: canonically equivalent Unicode
// counts as equal (a precomposed letter equals its base letter with a combining mark); no trimming, no
// case folding, no path normalisation.
bool sameText(const QString& a, const QString& b);

// The decoded value, or the empty value when the reply does not decode.
template <typename Decode> auto orEmpty(Decode decode) -> decltype(decode()) {
    try {
        return decode();
    } catch (const json::JsonError&) {
        return {};
    }
}

} // namespace qm::plexDecoding
