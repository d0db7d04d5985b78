// The watchlist read from the Discover fake: paging, lookups through the caller's cache, and failures.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "PlexTestData.h"
#include "plex/PlexEndpoints.h"
#include "plex/PlexWatchlistClient.h"
#include "support/ClockDriver.h"
#include "support/FakePlexDiscover.h"

namespace qm::test {
namespace {

using Reply = FakeHttpServer::Reply;
using Item = PlexWatchlistClient::Item;

// Two fakes of the same kind stand in for two hosts: discover serves the watchlist and
// metadataService answers the lookups. Keeping them apart lets a test see which host a request
// went to.
class PlexWatchlistClientTest : public ::testing::Test {
  protected:
    // The endpoints are settings shared beyond this object, so the constructor points them at the
    // fakes and the destructor puts the defaults back for the tests that follow. The fakes are
    // members, so they exist before this body asks for their addresses.
    PlexWatchlistClientTest() {
        plexEndpoints::setDiscover(discover.baseURL());
        plexEndpoints::setMetadataProvider(metadataService.baseURL());
    }
    ~PlexWatchlistClientTest() override { plexEndpoints::resetToDefaults(); }

    // Runs one fetch to its end. The same cache goes into each call, so a second fetch in a test
    // sees the ids that an earlier one looked up.
    QList<Item> fetch(qint64 limit) { return runTask(client.fetch(limit, cache)); }
    QList<FakeHttpServer::Request> pages() const {
        return const_cast<FakePlexDiscover&>(discover).server().requestsTo(
            QStringLiteral("/library/sections/watchlist/all"));
    }
    // Lookups go to the metadata service, never to the watchlist's host.
    int lookups() const {
        // Counts the lookups the metadata fake received since its requests were last cleared. The
        // second loop adds nothing to the count; it fails the test if a lookup reached the
        // watchlist's host.
        int n = 0;
        for (const auto& r : const_cast<FakePlexDiscover&>(metadataService).server().requests())
            if (r.path.startsWith(QStringLiteral("/library/metadata/"))) ++n;
        for (const auto& r : const_cast<FakePlexDiscover&>(discover).server().requests())
            EXPECT_FALSE(r.path.startsWith(QStringLiteral("/library/metadata/"))) << r.path.toStdString();
        return n;
    }
    // Pads the number with zeros to seven digits: tt(7) is "tt0000007".
    static QString tt(int n) { return QStringLiteral("tt%1").arg(n, 7, 10, QLatin1Char('0')); }
    // Film i gets the year 2000 + i, the rating key of number i and the id tt(i), so a test can
    // work out the fields of an entry from its index.
    void addFilms(int count) {
        for (int i = 0; i < count; ++i)
            discover.watchlist.append(FakePlexDiscover::entry(
                QStringLiteral("movie"), QStringLiteral("Film %1").arg(i), 2000 + i, i, tt(i)));
    }

    // The fakes and the client take the address of this clock, so it has to be declared before
    // them; members are destroyed in reverse order, which lets it outlive them.
    VirtualClock clock;
    FakePlexDiscover discover{&clock};
    FakePlexDiscover metadataService{&clock};
    PlexWatchlistClient client{discover.token, QStringLiteral("client-1"), &clock};
    std::shared_ptr<PlexWatchlistClient::GuidCache> cache =
        std::make_shared<PlexWatchlistClient::GuidCache>();
};

TEST_F(PlexWatchlistClientTest, PagesOfFiftyUntilTheWholeListIsRead) {
    addFilms(120);
    // The episode goes in at index 1 and the show at index 2, right behind Film 0. The list then
    // holds 122 entries, of which 121 come back: the episode is dropped, and the show moves up to
    // items[1].
    discover.watchlist.insert(
        1, FakePlexDiscover::entry(QStringLiteral("episode"), QStringLiteral("E"), 2020, 900, tt(900)));
    discover.watchlist.insert(
        2, FakePlexDiscover::entry(QStringLiteral("show"), QStringLiteral("Show"), 2020, 901, tt(901)));
    const auto items = fetch(1000);
    ASSERT_EQ(items.size(), 121);
    EXPECT_EQ(items[0], (Item{tt(0), QStringLiteral("Film 0"), QStringLiteral("2000"),
                              QStringLiteral("https://metadata-static.plex.tv/1/gracenote/") +
                                  FakePlexDiscover::ratingKey(0) + QStringLiteral(".jpg"),
                              QStringLiteral("movie")}));
    EXPECT_EQ(items[1].mediaType, QStringLiteral("series"));
    EXPECT_EQ(items[1].imdbId, tt(901));

    // 122 entries make pages of 50, 50 and 22. The starts are 0, 50 and 100, so the client counts
    // the entries of a page and not the items it kept; with the episode left out of the count, the
    // second start would be 49.
    const auto sent = pages();
    ASSERT_EQ(sent.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(
            sent[i].rawQuery,
            QStringLiteral("includeGuids=1&X-Plex-Container-Start=%1&X-Plex-Container-Size=50").arg(i * 50));
    QList<QByteArray> headers;
    // Picks out the headers the client sets for Plex, in the order sent, and passes over those
    // that belong to the HTTP transport.
    for (const auto& [name, value] : sent[0].headers)
        if (name == "Accept" || name.startsWith("X-Plex-")) headers.append(name + ": " + value);
    EXPECT_EQ(headers,
              (QList<QByteArray>{"Accept: application/json", "X-Plex-Token: ACCOUNTTOKEN",
                                 "X-Plex-Client-Identifier: client-1", "X-Plex-Product: Quillmoor"}));
    EXPECT_EQ(lookups(), 0);

    // A poster that is no web address is no poster: it can never be taken for one of the user's server.
    discover.watchlist = {
        FakePlexDiscover::entry(QStringLiteral("movie"), QStringLiteral("Odd"), 2000, 7, tt(7))};
    discover.watchlist[0].insert(QStringLiteral("thumb"), QStringLiteral("/library/sections/1/refresh"));
    EXPECT_EQ(fetch(10).value(0).posterURL, std::nullopt);
}

TEST_F(PlexWatchlistClientTest, PagingStopsAtTheLimitAnEmptyPageOrARepeatedPage) {
    // A limit of zero is met before anything is read, so no request is sent.
    EXPECT_TRUE(fetch(0).isEmpty());
    EXPECT_TRUE(pages().isEmpty());

    EXPECT_TRUE(fetch(10).isEmpty()); // an empty watchlist
    EXPECT_EQ(pages().size(), 1);

    addFilms(60);
    // Drops the request of the empty watchlist, so that the counts below belong to the next fetch
    // alone.
    discover.server().clearRequests();
    // The limit reached inside a page: the rest of it needs no lookup and no further page is read.
    discover.watchlist[5] =
        FakePlexDiscover::entry(QStringLiteral("movie"), QStringLiteral("Late"), 1999, 555, std::nullopt);
    EXPECT_EQ(fetch(3).size(), 3);
    EXPECT_EQ(pages().size(), 1);
    EXPECT_EQ(lookups(), 0);

    // Gives the entry at index 5 an id again, so that the longer fetches below need no lookup.
    discover.watchlist[5] =
        FakePlexDiscover::entry(QStringLiteral("movie"), QStringLiteral("F5"), 2005, 5, tt(5));
    // The server now sends the first 50 films whatever start is asked for. The second page brings
    // nothing new, and that ends the paging: 50 items from two requests, well short of the limit
    // of 1000.
    discover.ignoreStart = true;
    discover.server().clearRequests();
    EXPECT_EQ(fetch(1000).size(), 50);
    EXPECT_EQ(pages().size(), 2);

    discover.ignoreStart = false;
    // Without a total, the 10 films of the second page do not tell the client that the list is
    // over. It asks once more, and the empty third page ends the fetch.
    discover.sendTotalSize = false;
    discover.server().clearRequests();
    EXPECT_EQ(fetch(1000).size(), 60);
    EXPECT_EQ(pages().size(), 3); // the third page is empty
}

TEST_F(PlexWatchlistClientTest, EntriesWithoutAnImdbIdAreLookedUpOnceAndCached) {
    QJsonObject laterImdb =
        FakePlexDiscover::entry(QStringLiteral("movie"), QStringLiteral("B"), 2001, 2, std::nullopt);
    // The imdb id stands second, behind a tmdb one, so the whole Guid list has to be searched. As
    // the id is found in the entry itself, "B" needs no lookup.
    laterImdb.insert(QStringLiteral("Guid"),
                     QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("tmdb://9")}},
                                QJsonObject{{QStringLiteral("id"), QStringLiteral("imdb://tt0000002")}}});
    QJsonObject bare =
        FakePlexDiscover::entry(QStringLiteral("movie"), QStringLiteral("A"), std::nullopt, 1, std::nullopt);
    // With neither title nor year, this entry shows the fallbacks: the imdb id becomes the title
    // and the year stays empty.
    bare.remove(QStringLiteral("title"));
    const QJsonObject unknown =
        FakePlexDiscover::entry(QStringLiteral("show"), QStringLiteral("C"), 2003, 3, std::nullopt);
    // Has the same imdb id as "B" under another rating key. The first entry with an id wins, so
    // "B" is kept and "Dup" is dropped.
    const QJsonObject duplicate = FakePlexDiscover::entry(QStringLiteral("movie"), QStringLiteral("Dup"),
                                                          2004, 4, QStringLiteral("tt0000002"));
    discover.watchlist = {bare, laterImdb, unknown, duplicate};
    // The lookup of "C" succeeds but its answer holds no imdb id either, so "C" is left out of the
    // result.
    metadataService.metadata.insert(FakePlexDiscover::ratingKey(3), unknown);
    metadataService.metadata.insert(FakePlexDiscover::ratingKey(1),
                                    FakePlexDiscover::entry(QStringLiteral("movie"), QStringLiteral("A"),
                                                            2000, 1, QStringLiteral("tt0000001")));

    const auto items = fetch(100);
    // "A" keeps its fallback title and empty year although the lookup's answer holds a title and
    // the year 2000: a lookup supplies the id alone. The posters are compared with themselves, so
    // this check leaves them open.
    EXPECT_EQ(items, (QList<Item>{{QStringLiteral("tt0000001"), QStringLiteral("tt0000001"), QString(),
                                   items.value(0).posterURL, QStringLiteral("movie")},
                                  {QStringLiteral("tt0000002"), QStringLiteral("B"), QStringLiteral("2001"),
                                   items.value(1).posterURL, QStringLiteral("movie")}}));
    EXPECT_EQ(lookups(), 2); // "A" answered, "C" answered nothing
    // The cache maps rating keys to ids found by lookup. "B", whose id came with the list, is not
    // in it, and neither is the fruitless lookup of "C", which is why the next fetch asks for "C"
    // again.
    EXPECT_EQ(*cache, (PlexWatchlistClient::GuidCache{
                          {FakePlexDiscover::ratingKey(1), QStringLiteral("tt0000001")}}));
    const auto lookup = metadataService.server().requestsTo(QStringLiteral("/library/metadata/") +
                                                            FakePlexDiscover::ratingKey(1));
    ASSERT_EQ(lookup.size(), 1);
    EXPECT_EQ(lookup[0].rawQuery, QStringLiteral("includeGuids=1"));

    discover.server().clearRequests();
    metadataService.server().clearRequests();
    EXPECT_EQ(fetch(100).size(), 2);
    EXPECT_EQ(lookups(), 1); // only "C" again
}

TEST_F(PlexWatchlistClientTest, FailuresEndTheWholeFetch) {
    // Returns the WatchlistError a fetch ended with, or nullopt if it succeeded. Exceptions of
    // other types pass through and fail the test.
    const auto error = [&](qint64 limit) -> std::optional<PlexWatchlistClient::WatchlistError> {
        try {
            fetch(limit);
        } catch (const PlexWatchlistClient::WatchlistError& e) {
            return e;
        }
        return std::nullopt;
    };
    addFilms(2);
    // The fake accepts its own token and answers this one with 401. The valid token is put back
    // afterwards, so that the later failures come from the replies and not from the login.
    client = PlexWatchlistClient(QStringLiteral("dead"), QStringLiteral("client-1"), &clock);
    auto e = error(10);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->description(), QStringLiteral("Plex Discover returned HTTP 401"));
    client = PlexWatchlistClient(discover.token, QStringLiteral("client-1"), &clock);

    // In turn: no JSON, no MediaContainer, an entry without a ratingKey, a year sent as text, and
    // a totalSize sent as text. One bad entry is enough to fail the page; it is not skipped.
    const QByteArray bodies[] = {"<html/>", "{}", R"({"MediaContainer":{"Metadata":[{"type":"movie"}]}})",
                                 R"({"MediaContainer":{"Metadata":[{"ratingKey":"a","year":"2019"}]}})",
                                 R"({"MediaContainer":{"totalSize":"3"}})"};
    for (const QByteArray& body : bodies) {
        SCOPED_TRACE(body.toStdString());
        auto& route = discover.server().on("GET", QStringLiteral("/library/sections/watchlist/all"));
        route.reply(Reply::json(body));
        e = error(10);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->description(), QStringLiteral("Could not decode the Plex Watchlist response"));
    }

    // A failed lookup fails the fetch; answers found before it stay in the cache.
    discover.server()
        .on("GET", QStringLiteral("/library/sections/watchlist/all"))
        .reply(Reply::json(QJsonDocument(QJsonObject{
            {QStringLiteral("MediaContainer"),
             QJsonObject{{QStringLiteral("Metadata"),
                          QJsonArray{FakePlexDiscover::entry(QStringLiteral("movie"), QStringLiteral("A"), 1,
                                                             1, std::nullopt),
                                     FakePlexDiscover::entry(QStringLiteral("movie"), QStringLiteral("B"), 1,
                                                             2, std::nullopt)}}}}})));
    // "A" is looked up first and gets its answer, then the lookup of "B" fails with 503. The id of
    // "A" is in the cache although the fetch threw, so answers are stored as they arrive and not
    // at the end.
    metadataService.metadata.insert(
        FakePlexDiscover::ratingKey(1),
        FakePlexDiscover::entry(QStringLiteral("movie"), QStringLiteral("A"), 1, 1, QStringLiteral("tt1")));
    metadataService.server()
        .on("GET", QStringLiteral("/library/metadata/") + FakePlexDiscover::ratingKey(2))
        .reply(Reply::withStatus(503));
    e = error(10);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->status(), 503);
    EXPECT_EQ(cache->value(FakePlexDiscover::ratingKey(1)), QStringLiteral("tt1"));

    // One byte over the cap. The failure comes as an HttpError, where the undecodable bodies above
    // gave a WatchlistError.
    QByteArray huge(PlexWatchlistClient::kPageCap + 1, ' ');
    discover.server().on("GET", QStringLiteral("/library/sections/watchlist/all")).reply(Reply::json(huge));
    EXPECT_THROW(fetch(10), HttpError);
}

TEST_F(PlexWatchlistClientTest, TheRealReplyDecodes) {
    const auto page = PlexWatchlistClient::decodePage(plexData("discover_watchlist.json"));
    // The total counts the whole watchlist, not the page, which holds just two entries here.
    EXPECT_EQ(page.totalSize, 57);
    ASSERT_EQ(page.metadata->size(), 2);
    EXPECT_EQ(PlexWatchlistClient::imdbId(page.metadata->at(1).guids), QStringLiteral("tt11802233"));
    // A metadata reply has the same container as a watchlist page, so the same decoder reads both.
    const auto detail = PlexWatchlistClient::decodePage(plexData("discover_metadata_movie.json"));
    EXPECT_EQ(PlexWatchlistClient::imdbId(detail.metadata->first().guids), QStringLiteral("tt9100231"));
}

TEST_F(PlexWatchlistClientTest, EachRequestHasAWholeDeadline) {
    addFilms(1);
    // The headers arrive but the body does not, so the request has an answer under way and still
    // has to end at its deadline.
    discover.server()
        .on("GET", QStringLiteral("/library/sections/watchlist/all"))
        .reply(Reply::json("{}").as(Reply::Behavior::StallAfterHeaders));
    const Millis start = clock.monotonic();
    auto task = startTask(client.fetch(10, cache));
    ASSERT_TRUE(spinUntil([&] { return discover.server().requestCount() == 1; }));
    // The clock may move only once the deadline is being waited for; moved earlier, it could leave
    // the client counting from a later start.
    ASSERT_TRUE(limitSleepsUntil(clock, start + PlexWatchlistClient::kTimeout));
    clock.advance(PlexWatchlistClient::kTimeout - Millis(1));
    // Gives a timeout that fired too early the chance to end the task before it is checked, one
    // millisecond short of the deadline.
    QCoreApplication::processEvents();
    EXPECT_FALSE(task.done());
    clock.advance(Millis(1));
    EXPECT_THROW(task.result(), HttpError);
}

} // namespace
} // namespace qm::test
