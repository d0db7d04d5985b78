#pragma once

#include <QHashFunctions>
#include <QSharedData>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUrl>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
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

class PlaygroundFilmRows;

// One title of a browse wall. A handle on an immutable record: copies share the record, and an update
// builds a new record that takes the old one's place. Two films are equal when they share a record or
// their ids are equal, and a film hashes by its id alone, so a set keyed by films treats an updated copy
// of a title as the same element.
//
// A record is either the film's own (built from its fields) or one row of a table that many films share
// (a mapped title corpus): such a film reads its texts from the table when asked, so a wall of tens of
// thousands of corpus titles costs a handle per title and no text until one is wanted. That is why the
// texts come back as values.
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
    // Row `row` of a shared table.
    PlaygroundFilm(QExplicitlySharedDataPointer<const PlaygroundFilmRows> rows, quint32 row);

    bool isNull() const { return !d_; }
    Fields fields() const;
    QString id() const;
    QString name() const;
    qint64 year() const;
    std::optional<double> rating() const;
    GenreSet genres() const;
    std::optional<QString> posterURL() const;
    std::optional<qint64> runtime() const;
    qint64 rank() const;
    qint64 stamp() const;
    QString mediaType() const;

    // Whether the film's id is this text, and the id's hash (the same as qHash of the id's text), without
    // making the id's text.
    bool hasId(QStringView id) const;
    // The id as a view of its record's own text or of `buffer` (which must outlive the view).
    QStringView idView(std::array<char16_t, 12>& buffer) const;
    size_t idHash(size_t seed = 0) const;

    // The poster's address, from posterURL: none when there is no poster text, when it does not parse, or
    // when it is not an http(s) address (a poster named by a catalog is fetched only from the web).
    // Worked out on first use (from any thread) and kept.
    const std::optional<QUrl>& posterLink() const;
    // The name case-folded, for the wall's search. Worked out on first use and kept.
    const QString& foldedName() const;
    // Appends foldedName() to `text`, without keeping it where the record holds it as text already.
    void appendFoldedName(QString& text) const;

    bool isSameRecord(const PlaygroundFilm& other) const { return d_ == other.d_ && row_ == other.row_; }
    // The table the film is a row of, and its row.
    const QExplicitlySharedDataPointer<const PlaygroundFilmRows>& table() const { return d_; }
    quint32 row() const { return row_; }

    friend bool operator==(const PlaygroundFilm& a, const PlaygroundFilm& b);

    // The link of a poster text, as posterLink() gives it.
    static std::optional<QUrl> linkOf(const std::optional<QString>& posterURL);

  private:
    QExplicitlySharedDataPointer<const PlaygroundFilmRows> d_;
    quint32 row_ = 0;
};

// Where films keep their fields: a record of one film's own, or the rows of a table that many films share.
// Rows never change, and live as long as a film refers to them; every read may come from any thread.
class PlaygroundFilmRows : public QSharedData {
  public:
    // Room for an id a table makes up from a number ("tt" and at most ten digits).
    using IdBuffer = std::array<char16_t, 12>;

    virtual ~PlaygroundFilmRows() = default;
    // The row's id, as a view of the table's own text or of `buffer`.
    virtual QStringView id(quint32 row, IdBuffer& buffer) const = 0;
    // The row's id as a text of its own (a table that keeps the text shares it).
    virtual QString idText(quint32 row) const {
        IdBuffer buffer;
        return id(row, buffer).toString();
    }
    virtual QString name(quint32 row) const = 0;
    virtual qint64 year(quint32 row) const = 0;
    virtual std::optional<double> rating(quint32 row) const = 0;
    virtual GenreSet genres(quint32 row) const = 0;
    virtual std::optional<QString> posterURL(quint32 row) const = 0;
    virtual std::optional<qint64> runtime(quint32 row) const = 0;
    virtual qint64 rank(quint32 row) const = 0;
    virtual qint64 stamp(quint32 row) const = 0;
    virtual QString mediaType(quint32 row) const = 0;
    // Worked out on first use and kept.
    virtual const std::optional<QUrl>& posterLink(quint32 row) const = 0;
    virtual const QString& foldedName(quint32 row) const = 0;
    virtual void appendFoldedName(quint32 row, QString& text) const { text.append(foldedName(row)); }
    // The folded names of rows 0, 1, … back to back, each followed by U+FFFF, and where each starts,
    // when the table holds them so (a mapped snapshot); none otherwise.
    struct FoldedNames {
        QStringView text;
        std::span<const quint32> starts; // one per row
    };
    virtual std::optional<FoldedNames> foldedNames() const { return std::nullopt; }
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
    QString id() const { return film.id(); }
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
