#pragma once

#include <QDate>
#include <QLocale>
#include <QString>

namespace qm {

// A date in the locale's medium style (Mar 1, 2026 in US English): its long date form without the
// weekday and with the month name abbreviated.
inline QString mediumDateText(const QDate& date, const QLocale& locale = QLocale()) {
    QString format = locale.dateFormat(QLocale::LongFormat);
    format.remove(QStringLiteral("dddd, ")).remove(QStringLiteral("dddd ")).remove(QStringLiteral("dddd"));
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return locale.toString(date, format.trimmed());
}

} // namespace qm
