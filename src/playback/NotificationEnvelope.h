#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace qm {

// One frame of the Plex notification websocket: a JSON object whose "NotificationContainer" object may
// hold play-session changes, server activities and timeline entries. Only these members are read; any
// other member at any level is ignored. Keys match exactly. Each member is read leniently: a key given as
// a number is read as its text, and a member of another type is absent (an entry that is no object is
// skipped), so one odd field never drops the frame.
struct NotificationEnvelope {
    // "PlaySessionStateNotification" entries.
    struct Playing {
        std::optional<QString> key;   // "/library/metadata/<rating key>"
        std::optional<QString> state; // "playing", "buffering", "paused", "stopped", …
    };

    QList<Playing> playing;
    // "Activity" → "Context" → "key" of each "ActivityNotification" entry that has all three.
    QList<QString> activityKeys;
    // Entries of the timeline array: "TimelineEntryNotification", or "TimelineEntry" as servers name it.
    qsizetype timelineEntries = 0;

    // Throws json::JsonError when the bytes are not a JSON object or "NotificationContainer" is no object.
    static NotificationEnvelope decode(const QByteArray& bytes);
};

// The rating key at the end of an item key: its last non-empty "/"-separated piece when that is all
// numeric characters ("/library/metadata/77" → "77", "77" → "77"); none otherwise.
std::optional<QString> ratingKey(const QString& key);

} // namespace qm
