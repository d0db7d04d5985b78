/*
 * Tests the wall a PlaygroundStore shows: which titles pass the release date, filter and search,
 * in what order, when the wall is built anew, and how the focus moves over its grid. Titles are
 * put straight into the store, so no sweep or snapshot is needed. Filter, search and watchlist are
 * set on the store beforehand, while the in-Plex set is handed over with each call for the wall or
 * its chapters.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "PlaygroundWorld.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

using namespace Qt::StringLiterals;
using Move = PlaygroundStore::Move;

// The world's clock stands at 1 January 2026.
constexpr qint64 kToday = 20260101;

struct WallTest : ::testing::Test {
    PlaygroundWorld world;
    std::unique_ptr<PlaygroundStore> store = world.store();

    // setFilms does not raise the version by itself. The version is part of the wall's memo key,
    // so without the bump an earlier wall could be shown again.
    void place(std::vector<PlaygroundFilm> films) {
        store->setFilms(std::move(films));
        store->rebuildFilmIndex();
        store->bumpFilmsVersion();
    }
};

TEST_F(WallTest, ANewStoreStartsEmpty) {
    EXPECT_EQ(store->catalogType(), u"movie"_s);
    EXPECT_TRUE(store->films().empty());
    EXPECT_EQ(store->wallFilter(), WallFilter::All);
    EXPECT_FALSE(store->searchQuery());
    EXPECT_FALSE(store->focusedFilmID());
    EXPECT_FALSE(store->isLoading() || store->failed() || store->started() || store->mosaicFilling());
    EXPECT_EQ(store->filmsVersion(), 0);
    EXPECT_EQ(store->fillGeneration(), 0);
    EXPECT_EQ(store->remoteSearchRun(), 0);
    EXPECT_EQ(store->headsSweptAt(), 0);
}

TEST_F(WallTest, NotifiesOnlyRealChanges) {
    place({film(u"tt1"_s, u"A"_s, 20200101), film(u"tt2"_s, u"B"_s, 20200101)});
    // The spies are made after place, whose own signals would otherwise be counted.
    QSignalSpy films(store.get(), &PlaygroundStore::filmsChanged);
    QSignalSpy filter(store.get(), &PlaygroundStore::wallFilterChanged);
    QSignalSpy version(store.get(), &PlaygroundStore::filmsVersionChanged);
    store->setWallFilter(WallFilter::All);
    // The same ids in the same places count as no change, whatever the names; swapping the two ids
    // below does signal.
    store->setFilms({film(u"tt1"_s, u"Renamed"_s, 20200101), film(u"tt2"_s, u"B"_s, 20200101)});
    EXPECT_EQ(filter.count(), 0);
    EXPECT_EQ(films.count(), 0);
    EXPECT_EQ(store->films()[0].name(), u"Renamed"_s); // stored all the same
    store->setFilms({film(u"tt2"_s, u"B"_s, 20200101), film(u"tt1"_s, u"A"_s, 20200101)});
    EXPECT_EQ(films.count(), 1);
    store->bumpFilmsVersion();
    store->bumpFilmsVersion();
    EXPECT_EQ(version.count(), 2);
}

TEST_F(WallTest, FocusedFilmIsNoneForAnUnknownId) {
    place({film(u"tt1"_s, u"A"_s, 20200101)});
    store->setFocusedFilmID(u"tt9"_s);
    EXPECT_FALSE(store->focusedFilm());
    store->setFocusedFilmID(u"tt1"_s);
    ASSERT_TRUE(store->focusedFilm());
    EXPECT_EQ(store->focusedFilm()->name(), u"A"_s);
}

TEST_F(WallTest, ShowsReleasedTitlesByStampThenRank) {
    // Dates are numbers of the form yyyymmdd, with zeros for an unknown part. A bare 2026 is
    // 20260000, so it sorts after 20251231 and before 1 January, and counts as released. On equal
    // dates the lower rank goes first: tt4 and tt7 with 2, then tt1 with 5.
    place({film(u"tt1"_s, u"Late"_s, 20251231, 5), film(u"tt2"_s, u"Tomorrow"_s, kToday + 1, 0),
           film(u"tt3"_s, u"Year only"_s, 20260000, 9), film(u"tt4"_s, u"Same day low"_s, 20251231, 2),
           film(u"tt5"_s, u"Old"_s, 19990101, 100), film(u"tt6"_s, u"Today"_s, kToday, 0),
           film(u"tt7"_s, u"Same day tie"_s, 20251231, 2)});
    EXPECT_EQ(idsOf(store->wallFilms({})),
              (QStringList{u"tt5"_s, u"tt4"_s, u"tt7"_s, u"tt1"_s, u"tt3"_s, u"tt6"_s}));
    EXPECT_EQ(store->newestWallFilmID(), u"tt6"_s);

    // Past midnight, tomorrow's title is on the wall: the day is part of the memo key.
    world.clock.inner.advance(std::chrono::hours(12));
    EXPECT_EQ(idsOf(store->wallFilms({})).last(), u"tt2"_s);
}

TEST_F(WallTest, FiltersByWatchlistOnPlexAndSearch) {
    place({film(u"tt1"_s, u"The Thing"_s, 20200101), film(u"tt2"_s, u"Mother"_s, 20200102),
           film(u"tt3"_s, u"Alien"_s, 20200103)});
    const QSet<QString> inPlex{u"tt3"_s};
    store->setWallFilter(WallFilter::Watchlist);
    EXPECT_TRUE(store->wallFilms(inPlex).empty());
    store->setWatchlistIds({u"tt2"_s});
    EXPECT_EQ(idsOf(store->wallFilms(inPlex)), QStringList{u"tt2"_s});
    store->setWallFilter(WallFilter::OnPlex);
    EXPECT_TRUE(store->wallFilms({}).empty());
    EXPECT_FALSE(store->newestWallFilmID());
    EXPECT_EQ(idsOf(store->wallFilms(inPlex)), QStringList{u"tt3"_s});
    store->setWallFilter(WallFilter::All);
    store->applySearch(u"THE"_s);
    // Case is ignored and a match may lie inside a word, as in Mother.
    EXPECT_EQ(idsOf(store->wallFilms(inPlex)), (QStringList{u"tt1"_s, u"tt2"_s}));
    const auto chapters = store->chapters(inPlex);
    ASSERT_EQ(chapters.size(), 1u);
    EXPECT_EQ(chapters[0].entries.size(), 2u);
    // Thing and Mother are neighbours in the store, so names joined without a break would match
    // here.
    store->applySearch(u"ingmoth"_s); // never across two names
    EXPECT_TRUE(store->wallFilms(inPlex).empty());
}

TEST_F(WallTest, TheOnPlexWallFollowsTheMembersOfTheSetNotItsSize) {
    place({film(u"tt1"_s, u"A"_s, 20200101), film(u"tt2"_s, u"B"_s, 20200102)});
    store->setWallFilter(WallFilter::OnPlex);
    // Both sets hold one id; a memo that compared sizes alone would answer tt1 twice.
    EXPECT_EQ(idsOf(store->wallFilms({u"tt1"_s})), QStringList{u"tt1"_s});
    EXPECT_EQ(idsOf(store->wallFilms({u"tt2"_s})), QStringList{u"tt2"_s});
    EXPECT_EQ(store->chapters({u"tt1"_s}).at(0).entries.at(0).id(), u"tt1"_s);
    EXPECT_EQ(store->chapters({u"tt2"_s}).at(0).entries.at(0).id(), u"tt2"_s);
}

TEST_F(WallTest, MemoisesTheWallUntilAnInputChanges) {
    place({film(u"tt1"_s, u"A"_s, 20200101), film(u"tt2"_s, u"B"_s, 20200102)});
    QSignalSpy wallMemo(store.get(), &PlaygroundStore::wallMemoChanged);
    QSignalSpy chapterMemo(store.get(), &PlaygroundStore::chapterMemoChanged);
    // Asking for chapters builds the wall as well, so the two calls that follow find both memos
    // filled.
    store->chapters({});
    store->chapters({});
    store->wallFilms({});
    EXPECT_EQ(wallMemo.count(), 1);
    EXPECT_EQ(chapterMemo.count(), 1);
    store->bumpFilmsVersion();
    store->chapters({});
    EXPECT_EQ(wallMemo.count(), 2);
    EXPECT_EQ(chapterMemo.count(), 2);
    EXPECT_TRUE(store->makeChapters({}).empty());
    // The key starts with the films version: 1 from place, 2 after the bump.
    EXPECT_TRUE(store->wallMemoKey().startsWith(u"2|-|all|"_s));
    // Another in-Plex set or watchlist is another wall, though the key is the same.
    store->chapters({u"tt1"_s});
    EXPECT_EQ(wallMemo.count(), 3);
    // The filter is still All, yet a new watchlist is enough to have the wall built again.
    store->setWatchlistIds({u"tt2"_s});
    store->chapters({u"tt1"_s});
    EXPECT_EQ(wallMemo.count(), 4);
}

TEST_F(WallTest, MovesTheFocusWithoutWrappingOrClamping) {
    std::vector<PlaygroundFilm> films;
    // Rising dates keep the wall in the order of the numbers.
    for (int i = 0; i < 5; ++i)
        films.push_back(film(u"tt%1"_s.arg(i), u"F"_s, 20200101 + i));
    place(films);
    // Three columns make the rows tt0 tt1 tt2 and tt3 tt4. Down from tt1 is 1 + 3 = 4, but down
    // from tt2 would be 5, past the end, so the focus stays put. With no focus, or an id that is
    // gone, the move starts from the first title, and Right leads to tt1.
    struct Case {
        std::optional<QString> from;
        Move move;
        qint64 columns;
        std::optional<QString> to;
    } cases[] = {
        {std::nullopt, Move::Right, 3, u"tt1"_s}, {u"tt4"_s, Move::Right, 3, u"tt4"_s},
        {u"tt0"_s, Move::Left, 3, u"tt0"_s},      {u"tt1"_s, Move::Down, 3, u"tt4"_s},
        {u"tt2"_s, Move::Down, 3, u"tt2"_s},      {u"tt4"_s, Move::Up, 3, u"tt1"_s},
        {u"tt1"_s, Move::Up, 3, u"tt1"_s},        {u"gone"_s, Move::Right, 3, u"tt1"_s},
    };
    for (const Case& c : cases) {
        store->setFocusedFilmID(c.from);
        store->moveFocus(c.move, {}, c.columns);
        EXPECT_EQ(store->focusedFilmID(), c.to) << c.from.value_or(u"-"_s).toStdString() << " " << int(c.move);
    }
}

TEST(VisibleDatesLabel, NamesTheSpanOfDates) {
    // The less exact date sets the detail: 2019 beside May 2019 gives just 2019, and February
    // without a day beside 15 March gives months. Two different years drop the days even when both
    // are known. Shared parts are written once, as in 3–9 Mar 2026, and a zero or negative date on
    // either side gives an empty label.
    struct Case {
        qint64 a, b;
        QString label;
    } cases[] = {
        {20251228, 20260103, u"Dec 2025 \u2013 Jan 2026"_s},
        {20260228, 20260303, u"28 Feb \u2013 3 Mar 2026"_s},
        {20260303, 20260309, u"3\u20139 Mar 2026"_s},
        {20260303, 20260303, u"3 Mar 2026"_s},
        {20190000, 20210000, u"2019 \u2013 2021"_s},
        {20190000, 20190500, u"2019"_s},
        {20251200, 20260100, u"Dec 2025 \u2013 Jan 2026"_s},
        {20260200, 20260315, u"Feb \u2013 Mar 2026"_s},
        {20260300, 20260315, u"Mar 2026"_s},
        {0, 20260315, QString()},
        {20260315, -1, QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlaygroundStore::visibleDatesLabel(c.a, c.b), c.label) << c.a << " " << c.b;
}

} // namespace
} // namespace qm::test
