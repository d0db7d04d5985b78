/*
 * Checks the small value types under the wall, without a store or a server. PlaygroundFilm is
 * identified by its id alone, which lets it live in hashed sets while its other fields change.
 * FilmIndex maps ids to positions but holds no films: the caller passes the list with each lookup,
 * and a remembered position is checked against it before it is given out. The filter names and the
 * genre set are plain conversions with exact results.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "playground/FilmIndex.h"
#include "playground/PlaygroundFilm.h"
#include "support/Printers.h"

namespace qm {
namespace {

// Leaves the remaining fields at their defaults, so films made here differ only in what a test is
// about.
PlaygroundFilm withPoster(const QString& id, const QString& name, std::optional<QString> poster) {
    PlaygroundFilm::Fields f;
    f.id = id;
    f.name = name;
    f.posterURL = std::move(poster);
    return PlaygroundFilm(std::move(f));
}

// Equal films must hash alike, or a QSet could hold both. Whether anything else differs is a
// separate question, answered by isSameRecord, so an update of a title cannot be noticed with ==.
TEST(PlaygroundFilm, IsOneElementPerIdWhateverItsOtherFields) {
    const PlaygroundFilm a = withPoster(QStringLiteral("tt1"), QStringLiteral("Alien"), std::nullopt);
    const PlaygroundFilm b = withPoster(QStringLiteral("tt1"), QStringLiteral("Aliens"), std::nullopt);
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_FALSE(a.isSameRecord(b));
    QSet<PlaygroundFilm> set{a, b};
    EXPECT_EQ(set.size(), 1);
    EXPECT_NE(a, withPoster(QStringLiteral("tt2"), QStringLiteral("Alien"), std::nullopt));
}

// Only http and https give a link. A local file, another scheme or plain text gives none, so such
// a poster is never fetched.
TEST(PlaygroundFilm, FetchesPostersOnlyFromTheWeb) {
    struct Case {
        std::optional<QString> poster;
        bool linked;
    } cases[] = {
        {QStringLiteral("https://img.example/p.jpg"), true},
        {QStringLiteral("http://img.example/p.jpg"), true},
        {QStringLiteral("file:///etc/passwd"), false},
        {QStringLiteral("not a url"), false},
        {QStringLiteral("ftp://img.example/p.jpg"), false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        const PlaygroundFilm film = withPoster(QStringLiteral("tt1"), QStringLiteral("A"), c.poster);
        EXPECT_EQ(film.posterLink().has_value(), c.linked) << c.poster.value_or(QStringLiteral("(none)")).toStdString();
        EXPECT_EQ(film.posterURL(), c.poster); // the text stays as given
    }
}

TEST(FilmIndex, GivesThePositionOfAnIdInTheListItIsGiven) {
    std::vector<PlaygroundFilm> films{withPoster(QStringLiteral("tt1"), QStringLiteral("A"), std::nullopt),
                                      withPoster(QStringLiteral("tt2"), QStringLiteral("B"), std::nullopt),
                                      withPoster(QStringLiteral("tt1"), QStringLiteral("A again"), std::nullopt)};
    FilmIndex index;
    // No list is passed here; the lookups that follow work from the one they are given.
    index.rebuild();
    EXPECT_EQ(index.find(u"tt1", films), 2); // of repeated ids, the last
    EXPECT_EQ(index.find(u"tt2", films), 1);
    EXPECT_EQ(index.find(u"tt3", films), std::nullopt);

    // Grows past its first table, and every title is still found.
    for (int i = 3; i < 200; ++i) {
        // The list already holds three entries, so tt3 lands at position 3 and from there on the
        // number in an id equals its position. The insert comes after the push_back because it
        // names the position of an entry already in the list.
        films.push_back(withPoster(QStringLiteral("tt%1").arg(i), QStringLiteral("N"), std::nullopt));
        index.insert(qint64(films.size()) - 1, films);
    }
    for (int i = 3; i < 200; ++i)
        EXPECT_EQ(index.find(QStringLiteral("tt%1").arg(i), films), i) << i;

    // A position whose title has since changed, or that the list no longer reaches, is not given out.
    films[1] = withPoster(QStringLiteral("tt999"), QStringLiteral("B"), std::nullopt);
    EXPECT_EQ(index.find(u"tt2", films), std::nullopt);
    // The index is not told of the shorter list. Position 150 now lies past its end and is
    // refused, while 50 is still within it and holds the same title.
    films.resize(100);
    EXPECT_EQ(index.find(u"tt150", films), std::nullopt);
    EXPECT_EQ(index.find(u"tt50", films), 50);
}

TEST(WallFilter, RawValuesAreExact) {
    EXPECT_EQ(wallFilter::fromRawValue(QStringLiteral("onPlex")), WallFilter::OnPlex);
    EXPECT_EQ(wallFilter::fromRawValue(QStringLiteral("watchlist")), WallFilter::Watchlist);
    EXPECT_EQ(wallFilter::fromRawValue(QStringLiteral("all")), WallFilter::All);
    EXPECT_EQ(wallFilter::fromRawValue(QStringLiteral("onplex")), std::nullopt);
    EXPECT_EQ(wallFilter::fromRawValue(QStringLiteral("All")), std::nullopt);
    // Each filter must survive the way to text and back.
    for (const WallFilter f : wallFilter::allCases)
        EXPECT_EQ(wallFilter::fromRawValue(wallFilter::rawValue(f)), f);
}

TEST(GenreSet, StaysSortedWithoutRepeats) {
    // Drama comes twice in the list, and Action again through both unite and insert; each stays
    // once, in alphabetical order.
    GenreSet set = GenreSet::fromList({QStringLiteral("Drama"), QStringLiteral("Action"), QStringLiteral("Drama")});
    set.unite(GenreSet{QStringLiteral("Comedy"), QStringLiteral("Action")});
    set.insert(QStringLiteral("Action"));
    EXPECT_EQ(set.names(), (QStringList{QStringLiteral("Action"), QStringLiteral("Comedy"), QStringLiteral("Drama")}));
}

} // namespace
} // namespace qm
