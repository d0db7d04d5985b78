/*
 * Turns one notification frame into play states, activity keys and a timeline count. decode() is
 * strict about the two outer objects and throws there; below them the helpers turn a missing or
 * mistyped member into an empty array, an empty object or no text, so its loops need no error
 * handling. ratingKey() works apart from it, on a key already read.
 */
#include "playback/NotificationEnvelope.h"

#include <QStringView>

#include "core/TolerantJson.h"
#include "platform/Json.h"

namespace qm {

namespace {

// Every member is read leniently: the server's fields change type from one build to the next (a number
// where text was), and one odd field must never drop the frame, the play signals in it with it.
QJsonArray entries(const QJsonObject& container, const QString& key) {
    const QJsonValue value = container.value(key);
    return value.isArray() ? value.toArray() : QJsonArray();
}

std::optional<QString> text(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined()) return std::nullopt;
    return LooseText::decode(value).text;
}

QJsonObject member(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    return value.isObject() ? value.toObject() : QJsonObject();
}

} // namespace

NotificationEnvelope NotificationEnvelope::decode(const QByteArray& bytes) {
    const QJsonObject root = json::parseObject(bytes);
    const QJsonObject container = json::requireObject(root, QStringLiteral("NotificationContainer"));
    NotificationEnvelope out;
    for (const QJsonValue& value : entries(container, QStringLiteral("PlaySessionStateNotification"))) {
        if (!value.isObject()) continue;
        const QJsonObject entry = value.toObject();
        const QJsonValue state = entry.value(QStringLiteral("state"));
        // An object entry is kept even with neither key nor state, so readers must check both.
        out.playing.append({text(entry, QStringLiteral("key")),
                            state.isString() ? std::optional(state.toString()) : std::nullopt});
    }
    for (const QJsonValue& value : entries(container, QStringLiteral("ActivityNotification"))) {
        const QJsonObject context =
            member(member(value.toObject(), QStringLiteral("Activity")), QStringLiteral("Context"));
        // A break anywhere in the chain arrives here as an empty object, hence as no key.
        if (auto key = text(context, QStringLiteral("key"))) out.activityKeys.append(*key);
    }
    // The two arrays are added up: 2 entries and 1 entry give 3.
    for (const QString& timeline :
         {QStringLiteral("TimelineEntryNotification"), QStringLiteral("TimelineEntry")})
        out.timelineEntries += entries(container, timeline).size();
    return out;
}

std::optional<QString> ratingKey(const QString& key) {
    // Empty pieces are dropped, so "/library/metadata/77/" still gives "77", while
    // "/library/metadata/77/children" gives none.
    const QStringList pieces = key.split(u'/', Qt::SkipEmptyParts);
    if (pieces.isEmpty()) return std::nullopt;
    const QString& last = pieces.last();
    for (const char32_t c : QStringView(last).toUcs4())
        if (!QChar::isNumber(c)) return std::nullopt;
    return last;
}

} // namespace qm
