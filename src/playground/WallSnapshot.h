#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>
#include <vector>

#include "playground/PlaygroundFilm.h"

namespace qm {

class Clock;

// What a wall snapshot file ("wall-<type>.json") holds: the wall's titles in the store's order, the offset
// at which each catalog lane continues, and when the catalog heads were last swept (seconds since 1970).
//   {"rows":[{"i":id,"n":name,"y":year,"g":[genres],"k":rank,"s":stamp,"t":type,
//             "p":poster,"r":rating,"m":runtime}, …],   ("p", "r", "m" only when known)
//    "skip":{"top:Action":150, …}, "swept":1767268800}
struct WallSnapshot {
    std::vector<PlaygroundFilm> films;
    QHash<QString, qint64> nextSkip;
    double sweptAt = 0;
};

namespace wallSnapshot {

QString fileName(const QString& catalogType);

// The file whole, or nothing: a missing key or a wrongly typed value anywhere rejects it. A missing or null
// "swept" reads as 0.
std::optional<WallSnapshot> decode(const QByteArray& bytes);

// Whether a decoded snapshot holds only what a store could have written: every release stamp a date (year,
// month 1 to 12 and a day of that month) or a year alone (month and day 0), every rating and the sweep time
// finite numbers. Checked on the record, whatever the file's form.
bool isSound(const WallSnapshot& snapshot);

// Compact JSON. Throws JsonEncodeError for a rating that is not finite (the decoders never let one in).
QByteArray encode(const WallSnapshot& snapshot);

// Reads the file at `path`: nothing when there is none. A file that cannot be read or decoded, or whose
// snapshot is not sound, is set aside (as "<name>.unreadable-<time>", beside it) and gives nothing, so the next save starts afresh
// without losing it. From any thread.
std::optional<WallSnapshot> load(const QString& path, Clock& clock);

} // namespace wallSnapshot

} // namespace qm
