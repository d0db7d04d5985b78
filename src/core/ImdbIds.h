#pragma once

#include <QRegularExpression>
#include <QString>

#include <optional>

namespace qm {

// Every published file name carries its title's IMDb id in a "{imdb-tt…}" tag (in a folder or the file
// name), and every episode file ends in a season-and-episode tag such as S01E02 right before its
// extension. The episode key "tt0903747:1:2" (series id, season, episode, no leading zeros) indexes
// episodes across the library store and the catalog store.

// "tt" and digits directly inside "{imdb-" … "}"; letter case matters. Compiled once, shared.
const QRegularExpression& imdbTagRegex();

// S/s, 2 to 4 digits (group 1, season), E/e, 2 to 4 digits (group 2, episode), then only the file's
// extension. Episode file names are written with at least two digits, so episode 100 is "E100": a
// two-digit-only pattern would give such episodes no key and fold them into one library title.
const QRegularExpression& seasonEpisodeRegex();

// The id in the first "{imdb-…}" tag anywhere in the name (folders included), or none.
std::optional<QString> imdbId(const QString& name);

struct EpisodeKeyParts {
    QString seriesId;
    qint64 season = 0;
    qint64 episode = 0;
    friend bool operator==(const EpisodeKeyParts&, const EpisodeKeyParts&) = default;
};

// The episode key of a library name: the id from the first tag anywhere in the name, season and episode
// from the tag in the last path component only. None for films and for names without a tag.
std::optional<QString> episodeKey(const QString& name);
// The same for a name whose IMDb id (imdbId(name)) is already known.
std::optional<QString> episodeKeyWithId(const QString& name, const QString& id);

// "id:season:episode" in decimal; the parts are not checked.
QString episodeKey(const QString& seriesId, qint64 season, qint64 episode);

// "tt" followed by ASCII digits only: the one form of a title id that may go into a request path or a
// library file name.
bool isImdbTitleId(const QString& id);

// Takes an episode key apart: exactly three colon-separated pieces, the first starting with "tt", the
// others signed 64-bit decimal integers ("+1", "-1", "01" read; spaces and empty pieces do not).
std::optional<EpisodeKeyParts> parseEpisodeKey(const QString& key);

} // namespace qm
