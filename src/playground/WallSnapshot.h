#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>
#include <vector>

#include "playground/MappedFile.h"
#include "playground/PlaygroundFilm.h"

namespace qm {

class Clock;

// What a wall snapshot holds: the wall's titles in the store's order, the offset at which each catalog
// lane continues, and when the catalog heads were last swept (seconds since 1970).
struct WallSnapshot {
    std::vector<PlaygroundFilm> films;
    QHash<QString, qint64> nextSkip;
    double sweptAt = 0;
};

// The snapshot file, "wall-<type>.qmw": a column-wise binary table that is mapped into memory and read in
// place, as the title corpus is, so a wall of tens of thousands of titles opens in the time it takes to
// check the columns' lengths. All integers little-endian; every column starts on a multiple of 8:
//   header (40 bytes): "QMW1", the count of titles n, of genre names g, of media types t and of lane
//   offsets s (u32 each), a word nobody reads, the sweep time (f64), 8 bytes nobody reads;
//   then columns, each a u32 byte length, a u32 nobody reads, the data and 0 to 7 bytes of padding:
//   genre names, media types, lane keys (three string tables), lane offsets (i64 × s),
//   ids (UTF-16 string table), folded names (UTF-16, each followed by U+FFFF: the search's text as it
//   stands), names and posters (UTF-8 string tables), flags (u8 × n: 1 poster, 2 rating, 4 runtime),
//   years, ranks, stamps, runtimes (i64 × n each), ratings (f64 × n), genre offsets (u32 × n + 1) and
//   genre numbers (u16 each), media type numbers (u16 × n).
// A string table is its offsets (u32 × count + 1, from 0, never decreasing) as one column and its text
// as the next; UTF-16 offsets count code units. The file is taken whole or not at all: every length,
// offset and number is checked against the file before a row is read.
//
// Older builds wrote the snapshot as JSON ("wall-<type>.json"):
//   {"rows":[{"i":id,"n":name,"y":year,"g":[genres],"k":rank,"s":stamp,"t":type,
//             "p":poster,"r":rating,"m":runtime}, …],   ("p", "r", "m" only when known)
//    "skip":{"top:Action":150, …}, "swept":1767268800}
// It is read when there is no binary file, once: the next save writes the binary file, and the JSON goes
// when a later start reads the binary file.
namespace wallSnapshot {

QString fileName(const QString& catalogType);       // "wall-<type>.qmw"
QString legacyFileName(const QString& catalogType); // "wall-<type>.json"

// The binary file's bytes. A rating that is not a finite number is written as none.
QByteArray encode(const WallSnapshot& snapshot);

// The binary file mapped and checked; its titles are rows read from the mapping when asked, and keep it
// mapped while any of them is alive. Nothing when there is no such file, it cannot be mapped or it does
// not hold together; `failure` then says which (`tooShort` for every fault of its bytes). From any thread.
std::optional<WallSnapshot> open(const QString& path, MappedFile::Failure* failure = nullptr);

// The JSON of older builds, whole or nothing: a missing key or a wrongly typed value anywhere rejects it.
// A missing or null "swept" reads as 0.
std::optional<WallSnapshot> decodeJson(const QByteArray& bytes);

// A decoded snapshot made to hold only what the catalog reader gives, row by row, whatever the file's form:
// a release stamp that is no date (30 February, a year of 0 or 12019) keeps its year alone when that is a
// year a title may have, else takes the title's year alone; a row with neither is dropped. A rating or a
// sweep time that is no finite number is dropped. The other rows stay as they were read.
struct Mended {
    qsizetype mended = 0;
    qsizetype dropped = 0;
};
Mended mend(WallSnapshot& snapshot);
// That JSON, as older builds wrote it (tests and benchmarks make such files with it). Throws
// JsonEncodeError for a rating that is not finite.
QByteArray encodeJson(const WallSnapshot& snapshot);

struct Loaded {
    std::optional<WallSnapshot> snapshot; // mended as above
    bool fromJson = false;                // read from the JSON of an older build: the next save moves it over
    Mended mended;
    // Why a file that is there could not be mapped now (no descriptor or memory left, no access): it stays
    // in place for the next start, and nothing is to be saved over it.
    std::optional<QString> held;
};
// The snapshot at `path`, else the JSON of an older build at `jsonPath`: no snapshot when there is neither.
// A file whose bytes do not hold together (or that is no plain file) is set aside (as
// "<name>.unreadable-<time>", beside it) and gives none, so the next save starts afresh without losing it;
// one that cannot be mapped now is held. A JSON left beside a binary file that reads is removed. From any
// thread.
Loaded load(const QString& path, const QString& jsonPath, Clock& clock);

} // namespace wallSnapshot

} // namespace qm
