/*
 * Tests the catalog sweep from its parts up: which lanes a day calls for, how one lane pages
 * through its titles, how lane results merge into one ranked list, and then a whole sweep. Lanes
 * are read over HTTP from a fake catalog on this machine, while drive moves the world's clock over
 * pauses so that a retry costs no real waiting. The expected offsets and request counts follow
 * from catalog pages of 50 titles.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTcpServer>

#include "PlaygroundWorld.h"
#include "playground/PlaygroundSweep.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

using namespace Qt::StringLiterals;
using Reply = FakeHttpServer::Reply;

// Noon keeps the moment well away from the day's change.
QDateTime onDay(qint64 day) {
    return QDateTime::fromSecsSinceEpoch(day * 86400 + 12 * 3600, Qt::UTC);
}

QStringList years(int from, int to) {
    QStringList out;
    for (int y = from; y <= to; ++y)
        out << QString::number(y);
    return out;
}

TEST(PlaygroundSweep, RotatesThePastYearsByDay) {
    // The window moves on by six years a day. The expected values fit a list of 1920 to 2025, 106
    // years, entered at day × 6: 120600 leaves 78 when divided by 106, and 1920 + 78 = 1998.
    EXPECT_EQ(playground::rotatingYears(u"movie"_s, 6, onDay(20100)), years(1998, 2003)); // 12 January 2025
    EXPECT_EQ(playground::rotatingYears(u"movie"_s, 6, onDay(20101)), years(2004, 2009));
    EXPECT_EQ(playground::rotatingYears(u"series"_s, 6, onDay(20100)).size(), 6);
    EXPECT_TRUE(playground::rotatingYears(u"series"_s, 6, QDateTime(QDate(1950, 5, 1), QTime(12, 0), Qt::UTC)).isEmpty());

    // 19 genres, this year, and the past years but this one: on 16 January 2025 the window is
    // 2022–2025, 1920, 1921.
    EXPECT_EQ(playground::sweepLanes(u"movie"_s, onDay(20100)).size(), 26u);
    const auto lanes = playground::sweepLanes(u"movie"_s, onDay(20104));
    // 25 and not 26, because 2025 falls in this window but already has its lane as the current
    // year: 19 + 1 + 5.
    ASSERT_EQ(lanes.size(), 25u);
    EXPECT_EQ(lanes[14].extra, u"Sci-Fi"_s);
    // The catalog is asked for extra, while lane is the genre name its titles receive.
    EXPECT_EQ(lanes[14].lane, u"Science Fiction"_s);
    EXPECT_EQ(lanes[14].pages, 3);
    EXPECT_EQ(lanes[19].extra, u"2025"_s);
    EXPECT_EQ(lanes[19].pages, 12);
    EXPECT_EQ(lanes[20].extra, u"2022"_s);
    EXPECT_EQ(lanes[20].pages, std::nullopt);
}

struct LaneTest : ::testing::Test {
    PlaygroundWorld world;
    // Points at the world's clock, so world has to be declared before it.
    playground::CatalogSource source{world.cinemeta.base(), &world.clock};

    playground::LaneResult lane(const QString& catalog, const QString& extra, std::optional<qint64> pages) {
        return drive(playground::fetchLane({catalog, extra, std::nullopt, pages}, u"movie"_s, source, CancelToken()),
                     world.clock);
    }
};

TEST_F(LaneTest, AGenreLaneContinuesAfterItsLastFullPage) {
    // nextSkip marks the end of what was read without a gap. 112 titles come as 50, 50 and 12,
    // giving 112. If the page at 50 fails, the page at 100 is still kept, making 100 titles, but
    // the offset stays at 50 so that the gap is not passed over.
    struct Case {
        int items;
        std::optional<qint64> failingSkip;
        qint64 nextSkip;
        size_t kept;
    } cases[] = {{200, std::nullopt, 150, 150}, {112, std::nullopt, 112, 112}, {62, std::nullopt, 62, 62},
                 {200, 50, 50, 100}, {200, 0, 0, 100}};
    int n = 0;
    for (const Case& c : cases) {
        const QString genre = u"G%1"_s.arg(n++);
        world.cinemeta.setCatalog(u"movie"_s, u"top"_s, PlaygroundWorld::items(1, c.items), genre);
        if (c.failingSkip) {
            // The first page's path carries no skip, so a failure at 0 needs the bare genre path.
            const QString path = u"/catalog/movie/top/genre="_s + genre +
                                 (*c.failingSkip ? u"&skip=%1"_s.arg(*c.failingSkip) : QString()) + u".json"_s;
            world.cinemeta.server().on("GET", path).reply(Reply::withStatus(502));
        }
        const auto result = lane(u"top"_s, genre, 3);
        EXPECT_EQ(result.nextSkip, c.nextSkip) << c.items;
        EXPECT_EQ(result.items.size(), c.kept) << c.items;
    }
}

TEST_F(LaneTest, APageIsAskedAgainOnlyWhenItsFailureMayPass) {
    // A refused connection answers the same a second later: each page is asked once and every failure
    // is told to the source.
    QTcpServer closed;
    // Listening obtains a free port; closing it again leaves an address that refuses connections.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    source.base = QUrl(u"http://127.0.0.1:%1"_s.arg(closed.serverPort()));
    closed.close();
    QList<CatalogTrouble> troubles;
    source.troubled = [&](const CatalogTrouble& trouble) { troubles.append(trouble); };
    EXPECT_TRUE(lane(u"top"_s, u"Drama"_s, 3).items.empty());
    ASSERT_EQ(troubles.size(), 3);
    EXPECT_EQ(troubles[0].kind, CatalogTrouble::Kind::unreachable);
    EXPECT_TRUE(world.clock.pauses(Millis(5000)).empty());
}

TEST_F(LaneTest, APageThatFailsOnceIsAskedAgain) {
    world.cinemeta.setCatalog(u"movie"_s, u"top"_s, PlaygroundWorld::items(1, 150), u"Drama"_s);
    // The handler takes the place of the fake's own second page, so titles 51 to 100 are built by
    // hand.
    const QByteArray page = QJsonDocument(QJsonObject{{u"metas"_s, PlaygroundWorld::items(51, 50)}}).toJson();
    int asked = 0;
    world.cinemeta.server().on("GET", u"/catalog/movie/top/genre=Drama&skip=50.json"_s).handle([&](const auto&) {
        return ++asked == 1 ? Reply::withStatus(504) : Reply::json(page);
    });
    const auto result = lane(u"top"_s, u"Drama"_s, 3);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(result.nextSkip, 150);
    EXPECT_EQ(result.items.size(), 150u);
    EXPECT_EQ(world.clock.pauses(Millis(5000)), std::vector<Millis>{Millis(2000)});
}

TEST_F(LaneTest, APastYearLaneReadsToItsFirstEmptyPageButNoFurtherThan3950) {
    world.cinemeta.setCatalog(u"movie"_s, u"year"_s, PlaygroundWorld::items(1, 120), u"1999"_s);
    const auto short_ = lane(u"year"_s, u"1999"_s, std::nullopt);
    // Pages at 0, 50 and 100 hold the 120 titles. The short third page does not end the lane, the
    // empty one at 150 does, hence four requests.
    EXPECT_EQ(short_.items.size(), 120u);
    EXPECT_EQ(short_.nextSkip, 0);
    EXPECT_EQ(world.catalogRequests().size(), 4);
    EXPECT_EQ(world.catalogRequests().last(), u"/catalog/movie/year/genre=1999&skip=150.json"_s);

    world.cinemeta.server().clearRequests();
    world.cinemeta.setCatalog(u"movie"_s, u"year"_s, PlaygroundWorld::items(1, 5000), u"1998"_s);
    const auto long_ = lane(u"year"_s, u"1998"_s, std::nullopt);
    // The cap is 80 pages of 50, although 5000 titles are there.
    EXPECT_EQ(long_.items.size(), 4000u);
    EXPECT_EQ(world.catalogRequests().size(), 80);
    EXPECT_EQ(world.catalogRequests().last(), u"/catalog/movie/year/genre=1998&skip=3950.json"_s);
}

TEST(PlaygroundSweep, MergesLanesIntoOneRankedList) {
    auto item = [](const char* id, const char* name, QJsonObject extra = {}) {
        auto decoded = playground::decodeCatalogItem(
            PlaygroundWorld::item(QString::fromLatin1(id), QString::fromLatin1(name), u"2020"_s, extra));
        return *decoded;
    };
    playground::SweepState state;
    playground::LaneResult sciFi{{u"top"_s, u"Sci-Fi"_s, u"Science Fiction"_s, 3},
                                 {item("tt1", "Arrival"), item("tt2", "No poster", {{u"poster"_s, u""_s}})},
                                 100};
    playground::LaneResult action{{u"top"_s, u"Action"_s, u"Action"_s, 3},
                                  {item("tt3", "Heat", {{u"imdbRating"_s, u"8.3"_s}}),
                                   item("tt1", "Arrival (again)", {{u"imdbRating"_s, u"7.9"_s},
                                                                   {u"released"_s, u"2020-11-11T00:00:00Z"_s}})},
                                  150};
    // A year lane has no genre to give, and its offset of 600 must not reach nextSkip.
    playground::LaneResult year{{u"year"_s, u"2020"_s, std::nullopt, 12}, {item("tt3", "Heat")}, 600};
    playground::mergeLanePage(state, sciFi, u"movie"_s);
    playground::mergeLanePage(state, action, u"movie"_s);
    playground::mergeLanePage(state, year, u"movie"_s);

    // tt2 has no poster and is left out; tt3 comes from two lanes but is listed once.
    ASSERT_EQ(state.order, (std::vector<QString>{u"tt1"_s, u"tt3"_s}));
    const PlaygroundFilm arrival = state.byId.value(u"tt1"_s);
    // The first lane to bring a title settles its name. The later one supplies the missing rating
    // and a full date in place of the bare year, and the genres of both are joined.
    EXPECT_EQ(arrival.name(), u"Arrival"_s);
    EXPECT_EQ(arrival.rank(), 1);
    EXPECT_EQ(arrival.rating(), 7.9);
    EXPECT_EQ(arrival.stamp(), 20201111);
    EXPECT_EQ(arrival.genres().names(), (QStringList{u"Action"_s, u"Science Fiction"_s}));
    // Ranks count from 1 by first appearance, and the dropped tt2 uses none up.
    EXPECT_EQ(state.byId.value(u"tt3"_s).rank(), 2);
    EXPECT_EQ(state.nextSkip, (QHash<QString, qint64>{{u"top:Sci-Fi"_s, 100}, {u"top:Action"_s, 150}}));
}

TEST(PlaygroundSweep, SweepsEveryLaneOfTheType) {
    PlaygroundWorld world;
    world.cinemeta.setCatalog(u"series"_s, u"top"_s, PlaygroundWorld::items(1, 70), u"Drama"_s);
    world.cinemeta.setCatalog(u"series"_s, u"year"_s, PlaygroundWorld::items(60, 20, u"2026"_s), u"2026"_s);
    const playground::SweepResult result = drive(
        playground::sweep(u"series"_s, {world.cinemeta.base(), &world.clock}, CancelToken()), world.clock);
    // Titles 1 to 70 and 60 to 79 share eleven: 70 + 20 - 11 = 79.
    EXPECT_EQ(result.films.size(), 79u);
    // Each genre has an offset, even an empty one. The size has to be checked because value() also
    // gives 0 for a missing key.
    EXPECT_EQ(result.nextSkip.size(), 19);
    EXPECT_EQ(result.nextSkip.value(u"top:Drama"_s), 70);
    EXPECT_EQ(result.nextSkip.value(u"top:Action"_s), 0);
    EXPECT_EQ(result.films.front().mediaType(), u"series"_s);
    // 19 × 3 genre pages, 12 of this year, one empty page of each past year.
    EXPECT_GE(world.catalogRequests().size(), 19 * 3 + 12 + 5);
}

} // namespace
} // namespace qm::test
