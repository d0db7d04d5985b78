#include "CatalogOnlineFixture.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Reply = FakeHttpServer::Reply;

// The refresh scheduler on the virtual clock, against the fakes. Passes start when the clock reaches
// them; the network waits between them run on the real event loop while virtual time stands still.
class CatalogRefresh : public CatalogOnlineTest {
  protected:
    // Answers a catalog of the addon, noting the seconds since the start at which it was asked.
    void serveCatalog(const char* catalogId, const QStringList& imdbIds, Millis delay = 0ms) {
        addon.server()
            .on("GET", QStringLiteral("/cfg/catalog/movie/%1.json").arg(QLatin1String(catalogId)))
            .handle(
                [this, id = QString::fromLatin1(catalogId), imdbIds, delay](const FakeHttpServer::Request&) {
                    askedAt[id].append(start.secsTo(clock.now()));
                    return Reply::json(QJsonDocument(QJsonObject{
                                           {QStringLiteral("metas"), metas(serving.value(id, imdbIds))}}))
                        .after(delay);
                });
    }
    // Moves the clock on and lets the pass it starts finish its network work.
    void tick(Millis step) {
        clock.advance(step);
        ASSERT_TRUE(spinUntil([&] { return store().fetchingIds().isEmpty(); }));
    }
    // Every pass here falls on a multiple of 5 s, so each starts at the end of a step.
    void runUntil(qint64 secondsFromStart) {
        while (start.secsTo(clock.now()) < secondsFromStart)
            tick(5s);
    }

    QDateTime start = clock.now();
    QHash<QString, QList<qint64>> askedAt;
    QHash<QString, QStringList> serving; // overrides what serveCatalog was given
};

TEST_F(CatalogRefresh, DueCollectionsOneAfterAnotherFrom120sOn) {
    auto broken = collectionOf(3, QStringLiteral("Broken"), catalogSource("broken"));
    broken.source.addonBaseURL = QStringLiteral("not a url");
    auto hourly = collectionOf(1, QStringLiteral("First"), catalogSource("first"));
    hourly.refreshInterval = CatalogRefreshInterval::oneHour;
    auto& s =
        openOnline({hourly, collectionOf(2, QStringLiteral("Second"), catalogSource("second")), broken,
                    collectionOf(4, QStringLiteral("Everything"), CollectionSource::library(), ids({"x"}))});
    serveCatalog("first", ids({"a"}), 5s);
    serveCatalog("second", ids({"b"}));
    watch(QStringLiteral("tt0000001"), QStringLiteral("One"), 1);

    tick(119s);
    EXPECT_EQ(discover.server().requestCount(), 0);
    EXPECT_TRUE(askedAt.isEmpty());
    // At 120 s the watchlist (first in order) refreshes, then the first catalog, whose answer takes 5 s
    // on the clock: the second waits for it.
    clock.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return askedAt.contains(QStringLiteral("first")); }));
    EXPECT_EQ(s.fetchingIds(), QSet<QUuid>{uuid(1)});
    EXPECT_EQ(s.watchlistCollection()->itemImdbIds, ids({"tt0000001"}));
    EXPECT_FALSE(askedAt.contains(QStringLiteral("second")));
    tick(5s);
    EXPECT_EQ(askedAt.value(QStringLiteral("first")), QList<qint64>{120});
    EXPECT_EQ(askedAt.value(QStringLiteral("second")), QList<qint64>{125});
    EXPECT_EQ(s.collection(uuid(2))->itemImdbIds, ids({"b"}));

    // Catalogs are due again after their interval (an hour here, from the end of the sync at 125 s); the
    // watchlist 15 s after its refresh. Passes come 15 s after the last one ended: 140 s, 155 s…
    serveCatalog("first", ids({"a"}));
    runUntil(3720);
    EXPECT_EQ(askedAt.value(QStringLiteral("first")), QList<qint64>{120});
    EXPECT_GT(requestsUnder(discover.server(), QStringLiteral("/library/sections/watchlist/all")), 200);
    runUntil(3725);
    EXPECT_EQ(askedAt.value(QStringLiteral("first")), (QList<qint64>{120, 3725}));
    EXPECT_FALSE(s.collection(uuid(3))->lastSyncedAt);
    EXPECT_FALSE(s.collection(uuid(4))->lastSyncedAt);
    EXPECT_TRUE(s.syncBackoff().isEmpty());
}

TEST_F(CatalogRefresh, FailedFetchesBackOffByDoublingUpToHalfAnHourAndASuccessClearsIt) {
    auto& s = openOnline({collectionOf(1, QStringLiteral("Flaky"), catalogSource("flaky"))});
    config.setToken(QString()); // no watchlist traffic
    serveCatalog("flaky", {});  // an empty answer fails the sync and keeps the members
    runUntil(5700);
    // Waits of 30, 60, 120, 240, 480, 960 and then 1800 s after each failure.
    EXPECT_EQ(askedAt.value(QStringLiteral("flaky")),
              (QList<qint64>{120, 150, 210, 330, 570, 1050, 2010, 3810, 5610}));
    EXPECT_EQ(s.syncBackoff().value(uuid(1)).failures, 9);

    serving.insert(QStringLiteral("flaky"), ids({"a"}));
    runUntil(7500);
    EXPECT_EQ(askedAt.value(QStringLiteral("flaky")).last(), 7410);
    EXPECT_TRUE(s.syncBackoff().isEmpty());
    EXPECT_EQ(s.collection(uuid(1))->itemImdbIds, ids({"a"}));
}

TEST_F(CatalogRefresh, ACollectionBeingFetchedIsLeftToThatFetch) {
    auto& s = openOnline({collectionOf(1, QStringLiteral("Busy"), catalogSource("busy"))});
    config.setToken(QString());
    serveCatalog("busy", ids({"a"}), 10s);
    tick(115s);
    auto running = startTask(s.syncCatalog(uuid(1), false));
    ASSERT_TRUE(spinUntil([&] { return askedAt.contains(QStringLiteral("busy")); }));
    clock.advance(5s); // the pass at 120 s finds it being fetched
    clock.advance(5s);
    EXPECT_TRUE(running.result());
    runUntil(200);
    EXPECT_EQ(askedAt.value(QStringLiteral("busy")), QList<qint64>{115});
    EXPECT_TRUE(s.syncBackoff().isEmpty());
}

TEST_F(CatalogRefresh, DeferralHoldsPassesBackUntilItsMoment) {
    auto& s = openOnline({collectionOf(1, QStringLiteral("Top"), catalogSource("top"))});
    config.setToken(QString());
    serveCatalog("top", ids({"a"}));
    EXPECT_EQ(s.refreshDeferredUntil(), start.addSecs(120));
    s.setRefreshDeferredUntil(start.addSecs(150));
    runUntil(145);
    EXPECT_TRUE(askedAt.isEmpty());
    tick(5s);
    EXPECT_EQ(askedAt.value(QStringLiteral("top")), QList<qint64>{150});
}

TEST_F(CatalogRefresh, ARestartEndsTheOldLoopAndWaitsAgainAndTheStoreTakesItsLoopAlong) {
    auto& s = openOnline({collectionOf(1, QStringLiteral("Top"), catalogSource("top"))});
    config.setToken(QString());
    serveCatalog("top", ids({"a"}));
    tick(60s);
    const TaskHandle first = s.refreshSchedulerTask();
    s.startRefreshScheduler();
    EXPECT_TRUE(first.isFinished());
    runUntil(175);
    EXPECT_TRUE(askedAt.isEmpty());
    tick(5s);
    EXPECT_EQ(askedAt.value(QStringLiteral("top")), QList<qint64>{180});

    const TaskHandle loop = s.refreshSchedulerTask();
    closeStore();
    EXPECT_TRUE(loop.isFinished());
}

// Fetches under way end with the store: a pass's catalog page and watchlist page, and the list
// directory's manifest, are dropped when the store goes, so none is left waiting on the clock.
TEST_F(CatalogRefresh, FetchesUnderWayEndWithTheStore) {
    auto& s = openOnline({collectionOf(1, QStringLiteral("Top"), catalogSource("top")),
                          collectionOf(2, QStringLiteral("Plex Watchlist"), CollectionSource::watchlist())});
    addon.server().on("GET", QStringLiteral("/cfg/catalog/movie/top.json")).reply(Reply::stall());
    discover.server().on("GET", QStringLiteral("/library/sections/watchlist/all")).reply(Reply::stall());
    cinemeta.server().on("GET", QStringLiteral("/manifest.json")).reply(Reply::stall());
    auto sync = s.syncCatalog(uuid(1), true);
    auto watchlist = s.refreshWatchlist(uuid(2));
    auto genres = s.genreOptions(QStringLiteral("top"), QStringLiteral("movie"));
    ASSERT_TRUE(spinUntil([&] {
        return addon.server().requestCount() == 1 && discover.server().requestCount() == 1 &&
               cinemeta.server().requestCount() == 1;
    }));
    EXPECT_EQ(clock.sleeperCount(), 4); // the refresh loop's first pause and the three deadlines

    closeStore();
    EXPECT_TRUE(spinUntil([&] { return sync.isReady() && watchlist.isReady() && genres.isReady(); }));
    EXPECT_EQ(clock.sleeperCount(), 0);
}

} // namespace
} // namespace qm::test
