#pragma once

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>
#include <QTimeZone>

#include "core/ActivityLog.h"
#include "ui/Icons.h"

namespace qm::shell {

// The rules of the Activity tab, apart from its widgets.
namespace ActivityPage {

// The address the problem banner asks the user to send diagnostics to.
inline const QString kSupportAddress = QStringLiteral("support@quillmoor.app");

// "Nothing can play from it right now. … send them to <address>."
QString bannerDetail();

struct Group {
    QString name; // "Today", "Yesterday"
    QList<ActivityLog::Event> events;
};
// The events newest first (equal times keep the log's order), split by the local calendar into those of
// today and all the others ("Yesterday", however old); a group only when it has events. `zone` is the
// user's time zone (tests pass another).
QList<Group> groups(const QList<ActivityLog::Event>& events, const QDateTime& now,
                    const QTimeZone& zone = QTimeZone::systemTimeZone());

// The time of day as the locale writes a short time, without seconds (some locales' short form has
// them): 21:04, 9:04 PM.
QString shortTime(const QTime& time, const QLocale& locale);

// A play session's line under its title.
struct Playback {
    QString mode;        // "Direct play" or "Converted by Plex"
    bool hasBar = false; // position and length known, length at least 1 ms
    double fraction = 0; // of the bar filled, 0..1
    QString position;    // "12:05 of 1:48:30"
};
Playback playback(const ActivityLog::Playing& session);

struct KindLook {
    ui::Symbol symbol;
    QColor colour;
};
KindLook look(ActivityLog::Event::Kind kind);

} // namespace ActivityPage

} // namespace qm::shell
