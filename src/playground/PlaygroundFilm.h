#pragma once

#include <QHashFunctions>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace qm {

// Genre names of one title, kept sorted and without repeats. The names share their text with the tables
// they came from, so a wall of thousands of titles holds each genre's text once.
class GenreSet {
  public:
    GenreSet() = default;
    GenreSet(std::initializer_list<QString> names);
    static GenreSet fromList(QStringList names);

    bool contains(const QString& name) const;
    void insert(const QString& name);
    void unite(const GenreSet& other);
    qsizetype size() const { return names_.size(); }
    bool isEmpty() const { return names_.isEmpty(); }
    // In sorted order.
    const QStringList& names() const { return names_; }
    auto begin() const { return names_.cbegin(); }
    auto end() const { return names_.cend(); }

    friend bool operator==(const GenreSet&, const GenreSet&) = default;

  private:
    QStringList names_;
};

// One title of a browse wall. A handle on an immutable record: copies share the record, and an update
// builds a new record that takes the old one's place. Two films are equal when they share a record or
// their ids are equal, and a film hashes by its id alone, so a set keyed by films treats an updated copy
// of a title as the same element.
class PlaygroundFilm {
  public:
    struct Fields {
        QString id; // IMDb id, "tt" and digits
        QString name;
        qint64 year = 0;
        std::optional<double> rating; // 0 to 10
        GenreSet genres;
        std::optional<QString> posterURL;
        std::optional<qint64> runtime; // minutes
        qint64 rank = 0;               // smaller first
        qint64 stamp = 0;              // year × 10000 + month × 100 + day (month and day 0 when unknown)
        QString mediaType;             // "movie" or "series"
    };

    PlaygroundFilm() = default; // no film
    explicit PlaygroundFilm(Fields fields);

    bool isNull() const { return !d_; }
    const Fields& fields() const;
    const QString& id() const { return fields().id; }
    const QString& name() const { return fields().name; }
    qint64 year() const { return fields().year; }
    const std::optional<double>& rating() const { return fields().rating; }
    const GenreSet& genres() const { return fields().genres; }
    const std::optional<QString>& posterURL() const { return fields().posterURL; }
    const std::optional<qint64>& runtime() const { return fields().runtime; }
    qint64 rank() const { return fields().rank; }
    qint64 stamp() const { return fields().stamp; }
    const QString& mediaType() const { return fields().mediaType; }

    // The poster's address, from posterURL: none when there is no poster text, when it does not parse, or
    // when it is not an http(s) address (a poster named by a catalog is fetched only from the web).
    // Worked out on first use (from any thread) and kept.
    const std::optional<QUrl>& posterLink() const;
    // The name case-folded, for the wall's search. Worked out on first use and kept.
    const QString& foldedName() const;

    bool isSameRecord(const PlaygroundFilm& other) const { return d_ == other.d_; }

    friend bool operator==(const PlaygroundFilm& a, const PlaygroundFilm& b) {
        return a.d_ == b.d_ || (a.d_ && b.d_ && a.id() == b.id());
    }

  private:
    struct Data;
    std::shared_ptr<const Data> d_;
};

size_t qHash(const PlaygroundFilm& film, size_t seed = 0) noexcept;

// Which titles a wall shows.
enum class WallFilter { All, Watchlist, OnPlex };

namespace wallFilter {
// "all", "watchlist", "onPlex".
QString rawValue(WallFilter filter);
// Exactly one of the three raw values (letter case counts); nothing otherwise.
std::optional<WallFilter> fromRawValue(const QString& raw);
inline constexpr std::array<WallFilter, 3> allCases{WallFilter::All, WallFilter::Watchlist, WallFilter::OnPlex};
} // namespace wallFilter

// One title inside a chapter of the wall.
struct PlaygroundChapterEntry {
    PlaygroundFilm film;
    const QString& id() const { return film.id(); }
};

// One date chapter of the wall: its place on the wall (also its identifier) and its titles in wall order.
struct PlaygroundChapter {
    qint64 index = 0;
    std::vector<PlaygroundChapterEntry> entries;
    qint64 id() const { return index; }
};

} // namespace qm

template <> struct std::hash<qm::PlaygroundFilm> {
    size_t operator()(const qm::PlaygroundFilm& film) const noexcept { return qm::qHash(film); }
};
