#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "resolve/SeriesSkeleton.h"
#include "core/ImdbIds.h"
#include "release/StreamCandidate.h"

namespace qm {

// Library file names are paths in the folder the engine serves: outside text (titles, years, ids)
// goes into them only in a form that cannot add a folder or climb out of one, and each file or folder
// name is one the file system can hold: no control characters, at most 255 bytes. A name that would be
// longer keeps its year, id tag and extension and loses the end of its title (on a character boundary).

inline constexpr qsizetype kMaxLibraryNameBytes = 255;

// A title as used in file and folder names: control characters (a NUL, a line break) go, "/" becomes
// "-", ":" becomes " -", leading dots and blanks go, white space is trimmed at both ends.
QString safeFileTitle(const QString& title);

// "<title> (<year>) {imdb-<id>}" followed by `tail` (".mkv", " - 1080p.mp4"), within 255 bytes. Nothing
// when the id is not an IMDb title id, or is too long for any name to hold it.
std::optional<QString> filmName(const QString& title, const QString& year, const QString& id,
                                const QString& tail);

// "<title> (<year>) {imdb-<id>}.<ext>", ext the candidate file's video container, else "mkv". Nothing
// when the id is not an IMDb title id.
std::optional<QString> filmLibraryName(const QString& title, const QString& year, const QString& id,
                                       const QString& candidateFilename);

// "<show> (<year>) {imdb-<id>}/Season SS/<show> (<year>) - sSSeEE.mkv". Nothing when the show id is not
// an IMDb title id.
std::optional<QString> episodeLibraryName(const SeriesSkeleton& series, const EpisodeMeta& episode);

// Up to two other links to the chosen file: cached, non-Comet candidates with exactly its file name,
// each link once and never the chosen one. Nothing when there are none.
std::optional<QStringList> mirrorURLs(const StreamCandidate& chosen, const std::vector<StreamCandidate>& all);

} // namespace qm
