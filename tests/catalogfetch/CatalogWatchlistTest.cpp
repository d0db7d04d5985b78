/*
 * Refreshes the watchlist collection from a fake Plex Discover and checks when an answer may
 * replace the members. Tests put entries on the fake's list, run a refresh and compare the
 * members, the cached records, the subscription and the requests made. Much of it concerns answers
 * that must not be taken at face value: an empty list, a fetch that breaks off half way, a refresh
 * without a token. Members and the cache of looked-up ids live in the store and carry over from
 * one refresh to the next within a test.
 */
#include "CatalogOnlineFixture.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Reply = FakeHttpServer::Reply;

// The watchlist collection refreshed from the Plex Discover fake.
class CatalogWatchlist : public CatalogOnlineTest {
  protected:
    // Opens a store holding just the watchlist, as collection 1 with a cap of 200. The second
    // argument of openOnline lists the subscribed collections, so an empty list leaves it
    // unsubscribed.
    CatalogStore& openWatchlist(QStringList members, bool subscribed) {
        return openOnline({collectionOf(1, QStringLiteral("Plex Watchlist"), CollectionSource::watchlist(),
                                        std::move(members), {}, 200)},
                          subscribed ? QList<QUuid>{uuid(1)} : QList<QUuid>{});
    }
    // Looks the collection up afresh at each call, so a check made after a refresh sees the new
    // state. The pointer is followed unchecked: collection 1 must exist.
    const CatalogCollection& watchlist() { return *store().collection(uuid(1)); }
    // Counts requests for list pages, apart from the lookups of single titles below.
    int watchlistPages() {
        return int(discover.server().requestsTo(QStringLiteral("/library/sections/watchlist/all")).size());
    }
    int lookups() { return requestsUnder(discover.server(), QStringLiteral("/library/metadata/")); }
    // The poster address expected for the entry that watch() made with the same number.
    static QString thumb(int seed) {
        return QStringLiteral("https://metadata-static.plex.tv/1/gracenote/%1.jpg")
            .arg(FakePlexDiscover::ratingKey(seed));
    }
};

// Follows a first refresh through all it touches: the one old member is not in the answer and
// goes, two titles arrive, and the unsubscribed list becomes subscribed. A second refresh with the
// same answer then shows what stays still.
TEST_F(CatalogWatchlist, TheAnswerReplacesTheMembersAndSubscribesTheList) {
    auto& s = openWatchlist(ids({"tt0000009"}), false);
    // A record cached before the refresh, with a name and a poster that both differ from the
    // watchlist's entry. The checks below show that the poster is replaced and the name is kept.
    CatalogMeta stale = meta(QStringLiteral("tt0000001"));
    stale.posterURL = QStringLiteral("https://img.example/old.jpg");
    s.cacheMeta({stale});
    watch(QStringLiteral("tt0000001"), QStringLiteral("One"), 1);
    watch(QStringLiteral("tt0000002"), QStringLiteral("Two"), 2, "show");

    EXPECT_TRUE(runTask(s.refreshWatchlist(uuid(1))));
    EXPECT_EQ(watchlist().itemImdbIds, ids({"tt0000001", "tt0000002"}));
    EXPECT_EQ(watchlist().lastSyncedAt, clock.now());
    EXPECT_EQ(watchlist().lastChangedAt, clock.now());
    // The watchlist's poster replaces the cached one; a new title is cached as the entry gives it.
    EXPECT_EQ(s.metaCache().value(QStringLiteral("tt0000001")).posterURL, thumb(1));
    EXPECT_EQ(s.metaCache().value(QStringLiteral("tt0000001")).name, QStringLiteral("Title tt0000001"));
    const CatalogMeta two = s.metaCache().value(QStringLiteral("tt0000002"));
    EXPECT_EQ(two.name, QStringLiteral("Two"));
    EXPECT_EQ(two.year, QStringLiteral("2010"));
    // Discover's "show" is stored as "series".
    EXPECT_EQ(two.mediaType, QStringLiteral("series"));
    // Titles arrived: the list is subscribed, and being subscribed now, the engine hears of the new ones.
    EXPECT_TRUE(s.materialisedIds().contains(uuid(1)));
    EXPECT_EQ(synced, QList<QUuid>{uuid(1)});
    // The loss of tt0000009 is reported even though two titles came in.
    EXPECT_EQ(shrunk, 1);
    EXPECT_TRUE(s.fetchingIds().isEmpty());
    EXPECT_EQ(collectionsOnDisk(), s.collections());

    // The token and the client id travel to Discover; the same answer again changes no date.
    EXPECT_EQ(discover.server().lastRequest().header("X-Plex-Token"), discover.token.toUtf8());
    const auto changedAt = watchlist().lastChangedAt;
    // The clock moves so that a date written by the second refresh would differ from the first.
    clock.advance(20s);
    synced.clear();
    EXPECT_TRUE(runTask(s.refreshWatchlist(uuid(1))));
    EXPECT_EQ(watchlist().lastChangedAt, changedAt);
    EXPECT_EQ(watchlist().lastSyncedAt, clock.now());
    EXPECT_TRUE(synced.isEmpty());
}

// Four refreshes get: empty, a list, empty, empty. Just the last one clears the members, because
// it alone follows another empty answer directly.
TEST_F(CatalogWatchlist, AnEmptyAnswerIsBelievedOnlyTheSecondTimeInARow) {
    auto& s = openWatchlist(ids({"tt0000001"}), true);
    const auto before = s.collections();

    EXPECT_TRUE(runTask(s.refreshWatchlist(uuid(1))));
    // The whole collection is compared, dates included: an answer set aside does not count as a
    // sync, although the task reports success.
    EXPECT_EQ(s.collections(), before);
    EXPECT_TRUE(s.watchlistEmptyOnce());
    EXPECT_EQ(shrunk, 0);

    // A list in between clears the mark, so the next empty answer is set aside again.
    watch(QStringLiteral("tt0000001"), QStringLiteral("One"), 1);
    // The answer equals the present members, so this refresh changes no membership. What matters
    // is that it removes the mark.
    EXPECT_TRUE(runTask(s.refreshWatchlist(uuid(1))));
    EXPECT_FALSE(s.watchlistEmptyOnce());
    discover.watchlist.clear();
    EXPECT_TRUE(runTask(s.refreshWatchlist(uuid(1))));
    EXPECT_EQ(watchlist().itemImdbIds, ids({"tt0000001"}));

    EXPECT_TRUE(runTask(s.refreshWatchlist(uuid(1))));
    EXPECT_TRUE(watchlist().itemImdbIds.isEmpty());
    // Once the empty list is believed the mark is used up, and counting starts again.
    EXPECT_FALSE(s.watchlistEmptyOnce());
    EXPECT_EQ(shrunk, 1);
    // One page for each refresh: the second opinion comes from the next refresh, not from asking
    // twice in one.
    EXPECT_EQ(watchlistPages(), 4);
}

// A fetch that dies on its second page must leave no trace, neither the titles of the first page
// nor the id looked up for one of them.
TEST_F(CatalogWatchlist, AFailedFetchKeepsTheMembersAndTheLookupCache) {
    auto& s = openWatchlist(ids({"tt0000001"}), true);
    // The first entry's page gives no IMDb id, so it is looked up; its answer is kept only from a fetch
    // that succeeds.
    discover.watchlist.append(
        FakePlexDiscover::entry(QStringLiteral("movie"), QStringLiteral("Bare"), 2001, 7, std::nullopt));
    // The lookup's answer: the same title, this time with its IMDb id.
    discover.metadata.insert(FakePlexDiscover::ratingKey(7),
                             FakePlexDiscover::entry(QStringLiteral("movie"), QStringLiteral("Bare"), 2001, 7,
                                                     QStringLiteral("tt0000007")));
    watch(QStringLiteral("tt0000008"), QStringLiteral("Late"), 8);
    // One entry a page; the second page fails while `failing` holds.
    bool failing = true;
    // Takes the place of the fake's own list handler. It reads `failing` and the fake's list at
    // each request, so the test can change the outcome without setting a new handler.
    discover.server()
        .on("GET", QStringLiteral("/library/sections/watchlist/all"))
        .handle([&](const FakeHttpServer::Request& r) {
            const int start = r.queryValue(QStringLiteral("X-Plex-Container-Start")).toInt();
            // The first page still succeeds, so the lookup for "Bare" has been made by the time
            // the fetch fails.
            if (start == 1 && failing) return Reply::withStatus(500);
            QJsonArray entries;
            // A start past the end gives an empty page rather than an index out of range.
            if (start < discover.watchlist.size()) entries.append(discover.watchlist[start]);
            // One entry out of a total of 2 tells the client to go on to start 1.
            return Reply::json(QJsonDocument(QJsonObject{
                {QStringLiteral("MediaContainer"), QJsonObject{{QStringLiteral("size"), entries.size()},
                                                               {QStringLiteral("totalSize"), 2},
                                                               {QStringLiteral("Metadata"), entries}}}}));
        });
    const auto before = s.collections();
    EXPECT_FALSE(runTask(s.refreshWatchlist(uuid(1))));
    EXPECT_TRUE(logs.contains(QStringLiteral("[CatalogStore] watchlist fetch failed \u2014 keeping existing "
                                             "membership: Plex Discover returned HTTP 500")));
    EXPECT_EQ(s.collections(), before);
    EXPECT_TRUE(s.watchlistGuidCache().isEmpty());
    EXPECT_TRUE(s.fetchingIds().isEmpty());
    // Proves that the empty cache above comes from a dropped answer, not from a lookup that was
    // not made.
    EXPECT_EQ(lookups(), 1);

    failing = false;
    discover.server().clearRequests();
    EXPECT_TRUE(runTask(s.refreshWatchlist(uuid(1))));
    EXPECT_EQ(watchlist().itemImdbIds, ids({"tt0000007", "tt0000008"}));
    EXPECT_EQ(s.watchlistGuidCache().value(FakePlexDiscover::ratingKey(7)), QStringLiteral("tt0000007"));
    // Asked a second time, because the failed fetch did not keep the first answer.
    EXPECT_EQ(lookups(), 1);

    // Later refreshes find the id in the store's cache and ask Discover no more.
    discover.server().clearRequests();
    EXPECT_TRUE(runTask(s.refreshWatchlist(uuid(1))));
    EXPECT_EQ(lookups(), 0);
}

// Four refusals, all before a request goes out: a collection of another kind, an unknown id, an
// empty token and no configuration.
TEST_F(CatalogWatchlist, NothingIsAskedWithoutASignedInWatchlist) {
    auto& s = openOnline({collectionOf(1, QStringLiteral("W"), CollectionSource::watchlist(), ids({"a"})),
                          collectionOf(2, QStringLiteral("Top"), catalogSource(), ids({"b"}))});
    watch(QStringLiteral("tt0000001"), QStringLiteral("One"), 1);
    EXPECT_FALSE(runTask(s.refreshWatchlist(uuid(2))));
    EXPECT_FALSE(runTask(s.refreshWatchlist(uuid(9))));
    config.setToken(QString());
    EXPECT_FALSE(runTask(s.refreshWatchlist(uuid(1))));
    // The token comes back first, so that the missing configuration is the sole reason left for
    // the last refusal.
    config.setToken(discover.token);
    s.setConfig(nullptr);
    EXPECT_FALSE(runTask(s.refreshWatchlist(uuid(1))));
    EXPECT_EQ(discover.server().requestCount(), 0);
    EXPECT_TRUE(s.fetchingIds().isEmpty());
}

// The cap drops from 200 to 3 before the refresh, and the first three of five entries become
// members in the watchlist's own order.
TEST_F(CatalogWatchlist, TheCapBoundsTheFetch) {
    auto& s = openWatchlist({}, false);
    for (int i = 1; i <= 5; ++i)
        watch(tt(i), QStringLiteral("T%1").arg(i), i);
    s.setMaxItems(3, uuid(1));
    EXPECT_TRUE(runTask(s.refreshWatchlist(uuid(1))));
    EXPECT_EQ(watchlist().itemImdbIds, (QStringList{tt(1), tt(2), tt(3)}));
}

// Activation starts a refresh by itself and returns no task, so the test follows it through the
// set of collections being fetched.
TEST_F(CatalogWatchlist, ComingToTheFrontWhileTheFetchRunsStartsNoSecondFetch) {
    auto& s = openWatchlist({}, false);
    EXPECT_TRUE(s.didStartWatchlistForegroundObserver());
    watch(QStringLiteral("tt0000001"), QStringLiteral("One"), 1);
    discover.server()
        .on("GET", QStringLiteral("/library/sections/watchlist/all"))
        .reply(Reply::json(QByteArray(R"({"MediaContainer":{"size":0}})")).after(5s));
    s.refreshWatchlistOnActivation();
    // The second activation has to meet a fetch under way, so wait until the first request is out.
    // Its reply is held back for 5 s of virtual time.
    ASSERT_TRUE(spinUntil([&] { return discover.server().requestCount() == 1; }));
    EXPECT_TRUE(s.fetchingIds().contains(uuid(1)));
    s.refreshWatchlistOnActivation();
    clock.advance(5s);
    // The fetch ends through the event loop, which has to run before the set empties.
    ASSERT_TRUE(spinUntil([&] { return s.fetchingIds().isEmpty(); }));
    EXPECT_EQ(discover.server().requestCount(), 1);
}

} // namespace
} // namespace qm::test
