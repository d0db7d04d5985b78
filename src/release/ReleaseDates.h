#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace qm {

// Reads an ISO 8601 date and time such as "2010-07-16T00:00:00.000Z" or "2010-07-16T00:00:00Z" (an
// offset "+0100" or "+01:00" in place of Z, and a bare date taken as midnight UTC, are accepted too).
// Surrounding white space is ignored; anything else gives nothing.
std::optional<QDateTime> parseISODate(const QString& text);

// Whether a title is not out yet: true or false from its release date when that reads (released at
// 00:00 UTC today counts as out); else from its year against the current year (nothing when they are
// the same, or when the year does not read or is 1900 or earlier).
std::optional<bool> isUnreleased(const std::optional<QString>& released, const QString& year,
                                 const QDateTime& now);

} // namespace qm
