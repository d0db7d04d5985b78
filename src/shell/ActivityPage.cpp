/*
 * Turns activity log data into what the Activity tab shows: grouped events, short times, a play
 * session's line, and a symbol and colour per event kind. The functions keep no state between
 * calls. The tab passes the clock's time to the grouping, then builds its rows from the groups;
 * each row asks for its own look and time text.
 */
#include "shell/ActivityPage.h"

#include <QRegularExpression>

#include <algorithm>
#include <utility>
#include <vector>

namespace qm::shell::ActivityPage {

QString bannerDetail() {
    return QStringLiteral("Nothing can play from it right now. Quitting and reopening Quillmoor usually "
                          "clears it. If it "
                          "comes back, export diagnostics and send them to ") +
           kSupportAddress + u'.';
}

QList<Group> groups(const QList<ActivityLog::Event>& events, const QDateTime& now, const QTimeZone& zone) {
    // Today is the span between two local midnights; the events are ordered by their instants (a day
    // of a thousand events is grouped again at every new one).
    const QDate today = now.toTimeZone(zone).date();
    const qint64 from = today.startOfDay(zone).toMSecsSinceEpoch();
    // Taken from the calendar, not as from plus 24 hours: a day on which the clocks change lasts
    // 23 or 25 hours. The end is exclusive, so an event at exactly the next midnight is not
    // today's.
    const qint64 to = today.addDays(1).startOfDay(zone).toMSecsSinceEpoch();
    // Pairs of instant and index: each time is converted once, not at every comparison, and the
    // sort moves no events. Both groups are filled from this order, so each comes out newest
    // first.
    std::vector<std::pair<qint64, qsizetype>> order;
    order.reserve(size_t(events.size()));
    for (qsizetype i = 0; i < events.size(); ++i)
        order.emplace_back(events[i].at.toMSecsSinceEpoch(), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Group todays{QStringLiteral("Today"), {}};
    Group earlier{QStringLiteral("Yesterday"), {}};
    for (const auto& [at, i] : order)
        (at >= from && at < to ? todays : earlier).events.append(events[i]);
    QList<Group> result;
    if (!todays.events.isEmpty()) result.append(todays);
    if (!earlier.events.isEmpty()) result.append(earlier);
    return result;
}

QString shortTime(const QTime& time, const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // Seconds go with the separator before them ("HH:mm:ss" → "HH:mm").
    static const QRegularExpression seconds(QStringLiteral("[^Hhmapt]?s+"));
    // "h:mm:ss AP" becomes "h:mm AP". The separator is optional and never a field letter such as
    // m, so "mmss" would keep its minutes.
    format.remove(seconds);
    return locale.toString(time, format.trimmed());
}

Playback playback(const ActivityLog::Playing& session) {
    Playback line;
    line.mode = session.direct ? QStringLiteral("Direct play") : QStringLiteral("Converted by Plex");
    // Without a usable length there is only the mode; this also keeps the division below from a
    // zero divisor.
    if (!session.offsetMs || !session.durationMs || *session.durationMs < 1) return line;
    line.hasBar = true;
    // An offset past the end fills the bar and no more. 725000 of 6510000 ms gives about 0.11.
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
    // Reached only by a value outside the cases above, which gets the look of Added.
    return {ui::Symbol::plus, QColor(64, 200, 224)};
}

} // namespace qm::shell::ActivityPage
