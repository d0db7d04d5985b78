/*
 * Converts a translation to and from its JSON object, with fromJson() checking each field as it
 * reads and toJson() writing the same five keys back.
 */
#include "subtitles/sources/TranslationEntry.h"

#include "platform/Json.h"

namespace qm {

TranslationEntry TranslationEntry::fromJson(const QJsonObject& o) {
    using namespace json;
    TranslationEntry e;
    const QJsonObject map = requireObject(o, QStringLiteral("map"));
    // An empty map is accepted. The keys stay text and are not checked to be numbers, so QMap
    // orders them as strings: "10" comes before "2".
    for (auto it = map.begin(); it != map.end(); ++it) {
        try {
            e.map.insert(it.key(), toString(it.value(), it.key()));
        } catch (const JsonError& error) {
            throw error.within(QStringLiteral("map"));
        }
    }
    // A failure in any of these throws before e is returned, so a caller never sees a half-filled
    // entry.
    e.src = requireString(o, QStringLiteral("src"));
    e.tgt = requireString(o, QStringLiteral("tgt"));
    e.fileId = requireString(o, QStringLiteral("fileId"));
    e.createdAt = requireDouble(o, QStringLiteral("createdAt"));
    return e;
}

QJsonObject toJson(const TranslationEntry& e) {
    QJsonObject map;
    for (auto it = e.map.cbegin(); it != e.map.cend(); ++it)
        map.insert(it.key(), it.value());
    return QJsonObject{{QStringLiteral("map"), map},
                       {QStringLiteral("src"), e.src},
                       {QStringLiteral("tgt"), e.tgt},
                       {QStringLiteral("fileId"), e.fileId},
                       {QStringLiteral("createdAt"), e.createdAt}};
}

} // namespace qm
