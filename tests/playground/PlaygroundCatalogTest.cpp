/*
 * Checks how a catalog page is addressed, fetched and decoded into PlaygroundCatalogItem values.
 * The first tests need no server: tables of small JSON objects go through decode() and one derived
 * field is compared, with the object printed on a mismatch. The later ones run fetchCatalog
 * against the local server in PlaygroundWorld, where body, status or silence is chosen per address
 * and time comes from the world's clock. They fix the difference a caller depends on: a page that
 * is ok but received nothing is the end of a catalog, while a failed one can say whether asking
 * again may help.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTcpServer>

#include "PlaygroundWorld.h"
#include "playground/PlaygroundCatalog.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

using namespace Qt::StringLiterals;
using Reply = FakeHttpServer::Reply;

// The text is wrapped in an array and taken out again, so a case can write any JSON value bare.
// Text that does not parse gives an undefined value.
QJsonValue json(const char* text) {
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// Throws when the item is refused, so a case that loses its whole item fails with its text shown
// and is not mistaken for one whose field merely came out empty.
PlaygroundCatalogItem decode(const char* object) {
    auto item = playground::decodeCatalogItem(json(object));
    if (!item) throw std::runtime_error(std::string("undecodable: ") + object);
    return *item;
}

// A skip of 0 is left out of the address, and with neither genre nor skip the whole extra segment
// goes. Genre comes before skip, joined by & inside the path rather than as a query. Comparing the
// fully encoded form makes the space in Science Fiction show as %20.
TEST(PlaygroundCatalog, BuildsPageAddresses) {
    const QUrl base(u"https://cinemeta.example"_s);
    struct Case {
        QString catalog;
        std::optional<QString> extra;
        qint64 skip;
        QString expected;
    } cases[] = {
        {u"top"_s, std::nullopt, 0, u"https://cinemeta.example/catalog/movie/top.json"_s},
        {u"top"_s, std::nullopt, 50, u"https://cinemeta.example/catalog/movie/top/skip=50.json"_s},
        {u"top"_s, u"Action"_s, 50,
         u"https://cinemeta.example/catalog/movie/top/genre=Action&skip=50.json"_s},
        {u"year"_s, u"2024"_s, 0, u"https://cinemeta.example/catalog/movie/year/genre=2024.json"_s},
        {u"top"_s, u"Science Fiction"_s, 0,
         u"https://cinemeta.example/catalog/movie/top/genre=Science%20Fiction.json"_s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(playground::catalogPageUrl(base, c.catalog, c.extra, u"movie"_s, c.skip)
                      .toString(QUrl::FullyEncoded),
                  c.expected);
}

// The year field is tried first, as a whole number or as text, and releaseInfo only when that
// gives nothing usable. Both ends of the range count: 1880 and 2035 pass, 2036 does not. Of a text
// the leading four digits are read, so 2011–2019 gives 2011 and 201 gives nothing. 2010.5 is not
// whole and falls back to the 2011 beside it. 1e300 is far beyond a qint64, so it has to be
// refused before any conversion.
TEST(PlaygroundCatalog, ReadsTheYearFromYearThenReleaseInfo) {
    struct Case {
        const char* item;
        std::optional<qint64> year;
    } cases[] = {
        {R"({"id":"tt1","year":2010})", 2010},
        {R"({"id":"tt1","year":"2010"})", 2010},
        // A number is bounded as a text is: 0 or 12019 is no year, and the release information may give one.
        {R"({"id":"tt1","year":1850})", std::nullopt},
        {R"({"id":"tt1","year":0,"releaseInfo":"2019"})", 2019},
        {R"({"id":"tt1","year":12019})", std::nullopt},
        {R"({"id":"tt1","year":1880})", 1880},
        {R"({"id":"tt1","year":2035})", 2035},
        {R"({"id":"tt1","year":2036})", std::nullopt},
        {R"({"id":"tt1","year":"1850","releaseInfo":"1999"})", 1999},
        {R"({"id":"tt1","year":"1850"})", std::nullopt},
        {R"({"id":"tt1","releaseInfo":"2024–"})", 2024},
        {R"({"id":"tt1","year":"2011–2019"})", 2011},
        {R"({"id":"tt1","year":"201"})", std::nullopt},
        {R"({"id":"tt1","year":2010.5,"releaseInfo":"2011"})", 2011},
        {R"({"id":"tt1","year":1e300})", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.item).yearValue, c.year) << c.item;
}

// A text must be a number from end to end: a blank on either side spoils it. 1e999 overflows a
// double to infinity and is refused like inf and nan, since a NaN compares false with everything
// and would upset any ordering by rating.
TEST(PlaygroundCatalog, ReadsRatingsAndRejectsThoseThatAreNotFinite) {
    struct Case {
        const char* item;
        std::optional<double> rating;
    } cases[] = {
        {R"({"id":"tt1","imdbRating":"7.4"})", 7.4},
        {R"({"id":"tt1","imdbRating":7.4})", 7.4},
        {R"({"id":"tt1","imdbRating":"N/A"})", std::nullopt},
        {R"({"id":"tt1","imdbRating":""})", std::nullopt},
        {R"({"id":"tt1","imdbRating":" 7.4"})", std::nullopt},
        {R"({"id":"tt1","imdbRating":"7.4 "})", std::nullopt},
        {R"({"id":"tt1","imdbRating":"inf"})", std::nullopt},
        {R"({"id":"tt1","imdbRating":"nan"})", std::nullopt},
        {R"({"id":"tt1","imdbRating":"1e999"})", std::nullopt},
        {R"({"id":"tt1","imdbRating":true})", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.item).ratingValue, c.rating) << c.item;
}

// Hours count 60 minutes each, and a bare number after them is minutes: 1 hr 30 is 60 + 30 = 90.
// Zero and 601 are out of range, and a JSON number is not taken, having no unit. The two long hour
// counts overflow at different steps: twenty nines do not fit a qint64 at all, eighteen nines fit
// but no longer do once multiplied by 60.
TEST(PlaygroundCatalog, ReadsRuntimesByTheirUnits) {
    struct Case {
        const char* item;
        std::optional<qint64> minutes;
    } cases[] = {
        {R"({"id":"tt1","runtime":"142 min"})", 142},
        {R"j({"id":"tt1","runtime":"142 min (theatrical)"})j", 142},
        {R"({"id":"tt1","runtime":"2h 16min"})", 136},
        {R"({"id":"tt1","runtime":"2h16m"})", 136},
        {R"({"id":"tt1","runtime":"1h"})", 60},
        {R"({"id":"tt1","runtime":"1 hr 30"})", 90},
        {R"({"id":"tt1","runtime":"45m"})", 45},
        {R"({"id":"tt1","runtime":"N/A"})", std::nullopt},
        {R"({"id":"tt1","runtime":"0 min"})", std::nullopt},
        {R"({"id":"tt1","runtime":"601 min"})", std::nullopt},
        {R"({"id":"tt1","runtime":142})", std::nullopt},
        {R"({"id":"tt1","runtime":"99999999999999999999h"})", std::nullopt},
        {R"({"id":"tt1","runtime":"999999999999999999h"})", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.item).runtimeValue, c.minutes) << c.item;
}

// The stamp is the date written as one number, year * 10000 + month * 100 + day, so stamps sort by
// date. Without a usable release date the month and day stay 0: year 2012 against a release in
// 2010 is two years apart and gives 20120000. Without a year there is no stamp, even if the
// release date is good. The last year would overflow a qint64 when multiplied by 10000.
TEST(PlaygroundCatalog, StampsTheReleaseDateWithinAYearOfTheItemsYear) {
    struct Case {
        const char* item;
        std::optional<qint64> stamp;
    } cases[] = {
        {R"({"id":"tt1","year":2010,"released":"2010-07-16T00:00:00.000Z"})", 20100716},
        {R"({"id":"tt1","year":2011,"released":"2010-07-16T00:00:00.000Z"})", 20100716},
        {R"({"id":"tt1","year":2012,"released":"2010-07-16T00:00:00.000Z"})", 20120000},
        {R"({"id":"tt1","year":2010,"released":"2010-13-16"})", 20100000},
        // A day its month does not have is no date; a leap day is one.
        {R"({"id":"tt1","year":2023,"released":"2023-02-30T00:00:00.000Z"})", 20230000},
        {R"({"id":"tt1","year":2023,"released":"2023-02-29T00:00:00.000Z"})", 20230000},
        {R"({"id":"tt1","year":2024,"released":"2024-02-29T00:00:00.000Z"})", 20240229},
        {R"({"id":"tt1","year":2023,"released":"2023-04-31T00:00:00.000Z"})", 20230000},
        {R"({"id":"tt1","year":2035,"released":"2036-01-02T00:00:00.000Z"})", 20350000}, // 2036 is no year
        {R"({"id":"tt1","year":2010,"released":null})", 20100000},
        {R"({"id":"tt1","year":2010,"released":5})", 20100000},
        {R"({"id":"tt1","released":"2010-07-16T00:00:00.000Z"})", std::nullopt},
        {R"({"id":"tt1","year":8000000000000000})", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.item).stampValue, c.stamp) << c.item;
}

// A missing id, a name that is a number, a genre that is no text and an entry that is no object
// each cost only that entry. A null field counts as absent, which is why tt5 stays, without a
// name.
TEST(PlaygroundCatalog, DropsOnlyTheEntriesThatCannotBeRead) {
    const QByteArray body = R"({"metas":[
        {"id":"tt1","name":"One","genres":["Drama"]},
        {"name":"no id"},
        {"id":"tt3","name":7},
        {"id":"tt4","genres":["Drama",3]},
        {"id":"tt5","poster":null,"name":null,"releaseInfo":null},
        "not an object"]})";
    const PlaygroundCatalogPage page = playground::decodeCatalogPage(body);
    ASSERT_TRUE(page.ok);
    // Counts what the server sent, dropped entries included. Paging relies on it: an offset moved
    // by the two decoded items would ask for the same entries again.
    EXPECT_EQ(page.received, 6);
    ASSERT_EQ(page.items.size(), 2u);
    EXPECT_EQ(page.items[0].id, u"tt1"_s);
    EXPECT_EQ(page.items[0].genres, QStringList{u"Drama"_s});
    EXPECT_EQ(page.items[1].id, u"tt5"_s);
    EXPECT_EQ(page.items[1].name, std::nullopt);

    // A body fails as a whole when it is not JSON, not an object, or has no array under metas.
    for (const QByteArray& bad : {QByteArray("not json"), QByteArray("[]"), QByteArray(R"({"metas":{}})"),
                                  QByteArray(R"({"other":[]})")})
        EXPECT_FALSE(playground::decodeCatalogPage(bad).ok) << bad.toStdString();
}

TEST(PlaygroundCatalog, TellsAFailedPageFromAnEmptyOne) {
    PlaygroundWorld world;
    auto fetch = [&](qint64 skip) {
        return runTask(playground::fetchCatalog(world.cinemeta.base(), u"top"_s, u"Drama"_s, u"movie"_s, skip,
                                                &world.clock, CancelToken()));
    };
    // Sixty titles make one full page of 50 and leave skip 100 beyond the end, where the server
    // still answers properly but with nothing in it.
    world.cinemeta.setCatalog(u"movie"_s, u"top"_s, PlaygroundWorld::items(1, 60), u"Drama"_s);
    const PlaygroundCatalogPage first = fetch(0);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.items.size(), 50u);
    EXPECT_EQ(world.catalogRequests().last(), u"/catalog/movie/top/genre=Drama.json"_s);
    const PlaygroundCatalogPage end = fetch(100);
    EXPECT_TRUE(end.ok);
    EXPECT_EQ(end.received, 0);

    // A failed page says why: only a server error or a time-out may pass.
    using Kind = CatalogTrouble::Kind;
    // This reply takes the place of the catalog for the second page alone; the same address is
    // given another one further down.
    world.cinemeta.server()
        .on("GET", u"/catalog/movie/top/genre=Drama&skip=50.json"_s)
        .reply(Reply::withStatus(503));
    const PlaygroundCatalogPage busy = fetch(50);
    EXPECT_FALSE(busy.ok);
    ASSERT_TRUE(busy.trouble);
    EXPECT_EQ(busy.trouble->kind, Kind::serverError);
    EXPECT_TRUE(busy.trouble->mayPass());
    EXPECT_EQ(busy.trouble->reason, u"127.0.0.1 answered HTTP 503"_s);
    // The status is fine but the body is no JSON. Asking again would bring the same body, so this
    // trouble does not count as passing.
    world.cinemeta.server()
        .on("GET", u"/catalog/movie/top/genre=Drama&skip=50.json"_s)
        .reply(Reply::json("<html>"));
    const PlaygroundCatalogPage html = fetch(50);
    EXPECT_FALSE(html.ok);
    EXPECT_EQ(html.trouble->kind, Kind::other);
    EXPECT_FALSE(html.trouble->mayPass());
    // Nobody listening on the port: a refused connection, not worth asking again at once.
    QTcpServer closed;
    // Listening for a moment makes the system pick a free port. The number is read before close(),
    // because a closed server reports port 0.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QUrl nowhere(u"http://127.0.0.1:%1"_s.arg(closed.serverPort()));
    closed.close();
    const auto refused = runTask(playground::fetchCatalog(nowhere, u"top"_s, std::nullopt, u"movie"_s, 0,
                                                          &world.clock, CancelToken()));
    ASSERT_TRUE(refused.trouble);
    EXPECT_EQ(refused.trouble->kind, Kind::unreachable);
    EXPECT_FALSE(refused.trouble->mayPass());
}

TEST(PlaygroundCatalog, APageOverItsCapFails) {
    PlaygroundWorld world;
    // The padding alone is as long as the cap and the wrapping adds 12 bytes. Blanks inside an
    // array are valid JSON, so only the size can make this page fail.
    QByteArray huge = R"({"metas":[)" + QByteArray(int(playground::kCatalogPageLimits.maxBytes), ' ') + "]}";
    world.cinemeta.server().on("GET", u"/catalog/movie/top.json"_s).reply(Reply::json(huge));
    const auto page = runTask(playground::fetchCatalog(world.cinemeta.base(), u"top"_s, std::nullopt,
                                                       u"movie"_s, 0, &world.clock, CancelToken()));
    EXPECT_FALSE(page.ok);
}

TEST(PlaygroundCatalog, APageNotWholeWithin18SecondsFails) {
    PlaygroundWorld world;
    // The headers arrive and the body never does, so a limit on the wait for a first answer would
    // not catch this; the 18 seconds cover the whole page.
    world.cinemeta.server()
        .on("GET", u"/catalog/movie/top.json"_s)
        .reply(Reply::stall(Reply::Behavior::StallAfterHeaders));
    auto task = startTask(playground::fetchCatalog(world.cinemeta.base(), u"top"_s, std::nullopt, u"movie"_s,
                                                   0, &world.clock, CancelToken()));
    // Time is moved only after the request has reached the server, and the event loop then gets
    // some turns so that the headers can be taken in.
    ASSERT_TRUE(spinUntil([&] { return world.cinemeta.server().requestCount() == 1; }));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    world.clock.inner.advance(std::chrono::milliseconds(17999));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    // One millisecond short of the limit the fetch must still be waiting; the next step brings the
    // total to exactly 18000.
    EXPECT_FALSE(task.done());
    world.clock.inner.advance(std::chrono::milliseconds(1));
    const PlaygroundCatalogPage late = task.result();
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.trouble->kind, CatalogTrouble::Kind::timedOut);
}

} // namespace
} // namespace qm::test
