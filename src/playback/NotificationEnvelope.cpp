#include "playback/NotificationEnvelope.h"

#include <QStringView>

#include "platform/Json.h"

namespace qm {

namespace {

// An optional array under `key`, each element decoded by `decode`; a wrong-typed member fails the frame.
template <typename Decode>
void forEachEntry(const QJsonObject& container, const QString& key, Decode decode) {
    const auto entries = json::optionalArray(container, key);
    if (!entries) return;
    try {
        for (qsizetype i = 0; i < entries->size(); ++i) {
            try {
                decode(entries->at(i));
            } catch (const json::JsonError& error) {
                throw error.within(QStringLiteral("[%1]").arg(i));
            }
        }
    } catch (const json::JsonError& error) {
        throw error.within(key);
    }
}

std::optional<QString> activityKey(const QJsonObject& entry) {
    const auto activity = json::optionalObject(entry, QStringLiteral("Activity"));
    if (!activity) return std::nullopt;
    try {
        const auto context = json::optionalObject(*activity, QStringLiteral("Context"));
        if (!context) return std::nullopt;
        try {
            return json::optionalString(*context, QStringLiteral("key"));
        } catch (const json::JsonError& error) {
            throw error.within(QStringLiteral("Context"));
        }
    } catch (const json::JsonError& error) {
        throw error.within(QStringLiteral("Activity"));
    }
}

} // namespace

NotificationEnvelope NotificationEnvelope::decode(const QByteArray& bytes) {
    const QJsonObject root = json::parseObject(bytes);
    const QJsonObject container = json::requireObject(root, QStringLiteral("NotificationContainer"));
    NotificationEnvelope out;
    try {
        forEachEntry(container, QStringLiteral("PlaySessionStateNotification"), [&](const QJsonValue& value) {
            const QJsonObject entry = json::toObject(value);
            out.playing.append({json::optionalString(entry, QStringLiteral("key")),
                                json::optionalString(entry, QStringLiteral("state"))});
        });
        forEachEntry(container, QStringLiteral("ActivityNotification"), [&](const QJsonValue& value) {
            if (auto key = activityKey(json::toObject(value))) out.activityKeys.append(*key);
        });
        for (const QString& timeline :
             {QStringLiteral("TimelineEntryNotification"), QStringLiteral("TimelineEntry")})
            if (const auto entries = json::optionalArray(container, timeline))
                out.timelineEntries += entries->size();
    } catch (const json::JsonError& error) {
        throw error.within(QStringLiteral("NotificationContainer"));
    }
    return out;
}

std::optional<QString> ratingKey(const QString& key) {
    const QStringList pieces = key.split(u'/', Qt::SkipEmptyParts);
    if (pieces.isEmpty()) return std::nullopt;
    const QString& last = pieces.last();
    for (const char32_t c : QStringView(last).toUcs4())
        if (!QChar::isNumber(c)) return std::nullopt;
    return last;
}

} // namespace qm
