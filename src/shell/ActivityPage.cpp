#include "shell/ActivityPage.h"

#include <QRegularExpression>

#include <algorithm>

namespace qm::shell::ActivityPage {

QString bannerDetail() {
    return QStringLiteral("Nothing can play from it right now. Quitting and reopening Quillmoor usually "
                          "clears it. If it "
                          "comes back, export diagnostics and send them to ") +
           kSupportAddress + u'.';
}

QList<Group> groups(const QList<ActivityLog::Event>& events, const QDateTime& now, const QTimeZone& zone) {
    QList<ActivityLog::Event> sorted = events;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ActivityLog::Event& a, const ActivityLog::Event& b) { return a.at > b.at; });
    const QDate today = now.toTimeZone(zone).date();
    Group todays{QStringLiteral("Today"), {}};
    Group earlier{QStringLiteral("Yesterday"), {}};
    for (const ActivityLog::Event& event : sorted)
        (event.at.toTimeZone(zone).date() == today ? todays : earlier).events.append(event);
    QList<Group> result;
    if (!todays.events.isEmpty()) result.append(todays);
    if (!earlier.events.isEmpty()) result.append(earlier);
    return result;
}

QString shortTime(const QTime& time, const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // Seconds go with the separator before them ("HH:mm:ss" → "HH:mm").
    static const QRegularExpression seconds(QStringLiteral("[^Hhmapt]?s+"));
    format.remove(seconds);
    return locale.toString(time, format.trimmed());
}

Playback playback(const ActivityLog::Playing& session) {
    Playback line;
    line.mode = session.direct ? QStringLiteral("Direct play") : QStringLiteral("Converted by Plex");
    if (!session.offsetMs || !session.durationMs || *session.durationMs < 1) return line;
    line.hasBar = true;
    line.fraction = double(std::min(*session.offsetMs, *session.durationMs)) / double(*session.durationMs);
    line.position =
        formatDuration(*session.offsetMs) + QStringLiteral(" of ") + formatDuration(*session.durationMs);
    return line;
}

KindLook look(ActivityLog::Event::Kind kind) {
    using Kind = ActivityLog::Event::Kind;
    switch (kind) {
    case Kind::Started:
        return {ui::Symbol::playFill, QColor(48, 209, 88)};
    case Kind::Stopped:
        return {ui::Symbol::stopFill, QColor(142, 142, 147)};
    case Kind::Finished:
        return {ui::Symbol::checkmark, QColor(48, 209, 88)};
    case Kind::Added:
        return {ui::Symbol::plus, QColor(64, 200, 224)};
    case Kind::Quality:
        return {ui::Symbol::dialMedium, QColor(191, 90, 242)};
    case Kind::Warning: // something for the user to put right: the banner's symbol and orange
        return {ui::Symbol::exclamationmarkTriangleFill, QColor(255, 159, 10)};
    }
    return {ui::Symbol::plus, QColor(64, 200, 224)};
}

} // namespace qm::shell::ActivityPage
