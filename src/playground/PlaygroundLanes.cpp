/*
 * Turns catalog items into wall films and works out which genre and year lanes to read. A new
 * title goes through itemGenres and filmFromItem, while metAgain merges a repeated one into the
 * fields of the film already there. The calendar functions take the time as an argument, so the
 * year rotation depends only on what is passed in.
 */
#include "playground/PlaygroundLanes.h"

namespace qm::playground {

using namespace Qt::StringLiterals;

const QStringList& genreTable() {
    static const QStringList table{u"Action"_s,   u"Adventure"_s, u"Animation"_s,   u"Biography"_s,
                                   u"Comedy"_s,   u"Crime"_s,     u"Documentary"_s, u"Drama"_s,
                                   u"Family"_s,   u"Fantasy"_s,   u"History"_s,     u"Horror"_s,
                                   u"Mystery"_s,  u"Romance"_s,   u"Sci-Fi"_s,      u"Sport"_s,
                                   u"Thriller"_s, u"War"_s,       u"Western"_s};
    return table;
}

const QHash<QString, QString>& genreAliases() {
    static const QHash<QString, QString> aliases{{u"Sci-Fi"_s, u"Science Fiction"_s}};
    return aliases;
}

QString genreLabel(const QString& genre) {
    return genreAliases().value(genre, genre);
}

QString laneKey(const QString& genre) {
    // Takes the genre as given, without its alias: Sci-Fi gives top:Sci-Fi.
    return u"top:"_s + genre;
}

GenreSet itemGenres(const PlaygroundCatalogItem& item, const std::optional<QString>& label) {
    static const QString sciFi = u"Sci-Fi"_s;
    static const QString scienceFiction = u"Science Fiction"_s;
    GenreSet genres = GenreSet::fromList(item.genres.value_or(QStringList()));
    if (label) genres.insert(*label);
    // Checked after the label is added, so a label of Sci-Fi brings in the second name as well.
    // Both names stay in the set.
    if (genres.contains(sciFi)) genres.insert(scienceFiction);
    return genres;
}

qint64 itemStamp(const PlaygroundCatalogItem& item) {
    if (item.stampValue) return *item.stampValue;
    qint64 stamp = 0;
    // A year alone becomes a stamp with month and day 0: 1999 gives 19990000. A missing year or an
    // overflow gives 0.
    if (!item.yearValue || __builtin_mul_overflow(*item.yearValue, qint64(10000), &stamp)) return 0;
    return stamp;
}

PlaygroundFilm filmFromItem(const PlaygroundCatalogItem& item, GenreSet genres, qint64 rank,
                            const QString& catalogType) {
    PlaygroundFilm::Fields f;
    f.id = item.id;
    f.name = item.name.value_or(item.id);
    f.year = item.yearValue.value_or(0);
    f.rating = item.ratingValue;
    f.genres = std::move(genres);
    f.posterURL = item.poster;
    f.runtime = item.runtimeValue;
    f.rank = rank;
    f.stamp = itemStamp(item);
    f.mediaType = catalogType;
    return PlaygroundFilm(std::move(f));
}

PlaygroundFilm::Fields metAgain(const PlaygroundFilm& film, const PlaygroundCatalogItem& item,
                                const GenreSet& genres) {
    PlaygroundFilm::Fields f = film.fields();
    if (!f.rating) f.rating = item.ratingValue;
    if (!f.runtime) f.runtime = item.runtimeValue;
    f.genres.unite(genres);
    // Only the item's own stamp counts here, not one made from its year. A film at 20240000 moves
    // to 20240315, while an item without a stamp changes nothing.
    f.stamp = std::max(f.stamp, item.stampValue.value_or(0));
    return f;
}

bool isWallWorthy(const PlaygroundCatalogItem& item) {
    return item.yearValue && item.poster && !item.poster->isEmpty();
}

qint64 todayStamp(const QDateTime& now) {
    const QDate date = now.toLocalTime().date();
    if (!date.isValid()) return 0;
    return qint64(date.year()) * 10000 + date.month() * 100 + date.day();
}

qint64 dayNumber(const QDateTime& now) {
    const qint64 seconds = now.toSecsSinceEpoch();
    // Rounds down before 1970 too, where plain division would round towards zero: second -1
    // belongs to day -1, not day 0.
    return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

qint64 yearFloor(const QString& catalogType) {
    if (catalogType == "series"_L1) return 1960;
    return 1920;
}

QStringList rotatingYears(const QString& catalogType, int count, const QDateTime& now) {
    // An invalid time gives stamp 0 and so year 0, which lies below the floor and ends in an empty
    // list.
    const qint64 thisYear = todayStamp(now) / 10000;
    const qint64 floor = yearFloor(catalogType);
    if (thisYear < floor || count < 1) return {};
    const qint64 years = thisYear - floor + 1;
    const qint64 day = dayNumber(now);
    // Capped at the span, so no year is listed twice when the count is larger.
    const qint64 k = std::min<qint64>(count, years);
    QStringList out;
    for (qint64 i = 0; i < k; ++i) {
        // Both factors are reduced first to keep the product small. With 106 years from 1920 to
        // 2025, day 20089 and count 3: 55 × 3 = 165, which wraps to 59 and gives 1979 to 1981; the
        // next day starts at 1982.
        qint64 index = (day % years * (count % years) + i) % years;
        // The remainder is negative for days before 1970; adding the span brings it back into
        // range.
        if (index < 0) index += years;
        out.append(QString::number(floor + index));
    }
    return out;
}

} // namespace qm::playground
