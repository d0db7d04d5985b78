/*
 * Reads ISO dates into UTC and judges from them whether a title is still to come. A regular
 * expression checks the shape, then QDate and QTime reject impossible values such as month 13.
 * isUnreleased falls back to the year when the release date is absent or does not parse.
 */
#include "release/ReleaseDates.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace qm {

namespace {

// Both accepted forms (with and without fractional seconds) in one pattern, built once.
const QRegularExpression& isoDateFormats() {
    static const QRegularExpression re = [] {
        QRegularExpression r(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})"
                                            "(?:T(\\d{2}):(\\d{2}):(\\d{2})(?:\\.(\\d{1,9}))?"
                                            "(Z|[+-]\\d{2}:?\\d{2}))?$"));
        r.optimize();
        return r;
    }();
    return re;
}

} // namespace

std::optional<QDateTime> parseISODate(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    const QRegularExpressionMatch m = isoDateFormats().match(trimmed);
    if (!m.hasMatch()) return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid()) return std::nullopt;
    QTime time(0, 0);
    int offsetSeconds = 0;
    // Time and zone share one optional group, so a missing hour means a bare date, and midnight
    // with no offset stands.
    if (m.hasCaptured(4)) {
        const QString fraction = m.captured(7);
        // Padding before the cut scales the fraction to milliseconds: "5" becomes "500", and
        // "1234567" becomes "123".
        const int ms = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("00")).left(3).toInt();
        time = QTime(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
        if (!time.isValid()) return std::nullopt;
        const QString zone = m.captured(8);
        if (zone != QLatin1String("Z")) {
            const QString digits = zone.mid(1).remove(QLatin1Char(':'));
            const int hours = digits.left(2).toInt(), minutes = digits.mid(2).toInt();
            if (hours > 23 || minutes > 59) return std::nullopt;
            offsetSeconds = (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
        }
    }
    // The offset is subtracted to reach UTC: 12:00+01:00 becomes 11:00.
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

std::optional<bool> isUnreleased(const std::optional<QString>& released, const QString& year,
                                 const QDateTime& now) {
    if (released) {
        if (const std::optional<QDateTime> date = parseISODate(*released)) {
            const QDateTime startOfToday(now.toUTC().date(), QTime(0, 0), Qt::UTC);
            // Strictly later than midnight, so a release at 15:00 UTC today still counts as
            // unreleased.
            return *date > startOfToday;
        }
    }
    // Only the first four characters count, so a range such as "2010-2012" is judged by 2010.
    const QString digits = year.left(4);
    if (digits.isEmpty()) return std::nullopt;
    for (QChar c : digits)
        if (c < u'0' || c > u'9') return std::nullopt;
    const int y = digits.toInt();
    if (y <= 1900) return std::nullopt;
    const int current = now.toLocalTime().date().year();
    if (y > current) return true;
    if (y < current) return false;
    return std::nullopt;
}

} // namespace qm
