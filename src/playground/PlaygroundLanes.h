#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

#include "playground/PlaygroundCatalog.h"
#include "playground/PlaygroundFilm.h"

namespace qm {

class Clock;

// The catalog lanes both the sweep and the fill read, and the calendar they are chosen by.
namespace playground {

// Where catalog pages come from and the clock their waits and time-outs run on.
struct CatalogSource {
    QUrl base;              // the Cinemeta catalog addon
    Clock* clock = nullptr; // null: Clock::shared()
    // Told of every page of a sweep that could not be read (the first sweep says what is happening).
    std::function<void(const CatalogTrouble&)> troubled;
    // Told of every page of a sweep that was read.
    std::function<void()> answered;
};

// The 19 genres whose popularity lists are read, in this order.
const QStringList& genreTable();
// Cinemeta genre name → the label the wall tags its titles with: "Sci-Fi" → "Science Fiction".
const QHash<QString, QString>& genreAliases();
// The alias of a genre, else the genre itself.
QString genreLabel(const QString& genre);
// "top:" and the genre: the key of a genre lane in the store's offsets, the snapshot and the fill.
QString laneKey(const QString& genre);

// The genres of a catalog item with the lane's label, and "Science Fiction" beside "Sci-Fi".
GenreSet itemGenres(const PlaygroundCatalogItem& item, const std::optional<QString>& label);
// The release stamp a new wall title takes from an item: its date, else its year × 10000 (0 when even that
// does not fit).
qint64 itemStamp(const PlaygroundCatalogItem& item);
// A new wall title from a catalog item that has a year: its name (else its id), poster, rating, runtime
// and stamp, with these genres, rank and type.
PlaygroundFilm filmFromItem(const PlaygroundCatalogItem& item, GenreSet genres, qint64 rank,
                            const QString& catalogType);
// A title met again keeps its id, name, year and poster, takes a rating or runtime it lacked, gains the
// genres and keeps the later stamp; rank and type are the caller's.
PlaygroundFilm::Fields metAgain(const PlaygroundFilm& film, const PlaygroundCatalogItem& item,
                                const GenreSet& genres);
// Whether a catalog item can be a wall title: it needs a year and a poster text.
bool isWallWorthy(const PlaygroundCatalogItem& item);

// Today in the user's calendar and time zone as year × 10000 + month × 100 + day.
qint64 todayStamp(const QDateTime& now);
// Whole days since 1 January 1970, UTC.
qint64 dayNumber(const QDateTime& now);

// The earliest year of the past-year rotation: 1920 for films, 1960 for series.
qint64 yearFloor(const QString& catalogType);
// `count` consecutive years from the floor to this year, moving on by `count` each day and wrapping.
QStringList rotatingYears(const QString& catalogType, int count, const QDateTime& now);

} // namespace playground

} // namespace qm
