// The paced film batch, the ids still to resolve, the other-key test and the catalog health probe.
#include <gtest/gtest.h>

#include "PassWorld.h"

using namespace qm;
using namespace qm::StreamResolver;
using namespace std::chrono_literals;
using Reply = qm::test::FakeHttpServer::Reply;

namespace {

// Runs the batch resolver, the pending-id filter, the other-key test and the catalog health check
// against fake servers and a hand-moved clock, so pauses and ages are compared as exact figures.
// Each test first sets up what the servers, library and catalog hold, then lets run() carry the
// task across its pauses and reads back verdicts, request counts or recorded sleeps. The health
// verdict lives in a cache outside the fixture: setup clears it once per test, and a test that
// checks health several times has to clear it again or move the clock on.
struct PassSupportTest : test::PassWorld {
    // Gives films 1 to count one cached release each and returns their ids in that order, so
    // films(10) yields tt4000001 to tt4000010. Call it before the batch starts, since it is what
    // makes the servers know the films.
    QStringList films(int count) {
        QStringList ids;
        for (int n = 1; n <= count; ++n) {
            goodFilm(n);
            ids << filmId(n);
        }
        return ids;
    }
    // A failed ASSERT leaves just this helper, which keeps the loop from reading past the shorter
    // vector; the calling test goes on. The tolerance absorbs expected values written to three
    // decimals: 0.7 × 0.92 × 0.92 is 0.59248, listed as 0.592.
    static void expectSeconds(const std::vector<double>& actual, const std::vector<double>& expected) {
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < actual.size(); ++i)
            EXPECT_NEAR(actual[i], expected[i], 0.0015) << "pause " << i;
    }
    // An empty url makes an episode the library knows but has no link for. The season is fixed at
    // 1, both in the file name and in the field, so the two must be changed together.
    LibraryTitle episodeTitle(const QString& show, int episode, const QString& url) {
        LibraryTitle t;
        t.name = QStringLiteral("Show {imdb-%1}/Season 01/Show - s01e%2.mkv")
                     .arg(show)
                     .arg(episode, 2, 10, QLatin1Char('0'));
        t.url = url;
        t.seriesImdbId = show;
        t.season = 1;
        t.episode = episode;
        return t;
    }
};

} // namespace

TEST_F(PassSupportTest, TheBatchKeepsThreeResolvesInFlightAndPacesEachStart) {
    const QStringList ids = films(10);
    int started = 0, finished = 0, most = 0;
    // The metadata request marks the start of a film's resolve and the verdict callback marks its
    // end, so the difference is the number in flight. The count holds as long as a resolve asks
    // for its film's metadata once.
    QObject::connect(&cinemeta.server(), &test::FakeHttpServer::requestReceived,
                     [&](const QByteArray&, const QString& path) {
                         if (!path.startsWith(QStringLiteral("/meta/movie/"))) return;
                         ++started;
                         most = std::max(most, started - finished);
                     });
    auto pace = std::make_shared<ResolvePace>();
    const MovieBatchResult result = run(resolveMovies(
        ids, addon(), ranker, false, pace, [&](const QString&, const ResolveOutcome&) { ++finished; },
        nullptr, passEnv()));

    EXPECT_EQ(result.resolved.size(), 10);
    EXPECT_EQ(finished, 10);
    EXPECT_EQ(most, 3);
    // A pause before each start but the first: 0.7 s for the first three, then 8 % shorter after each
    // answer, never below 0.45 s.
    expectSeconds(pausesUpTo(1s), {0.7, 0.7, 0.644, 0.592, 0.545, 0.501, 0.461, 0.45, 0.45});
    EXPECT_DOUBLE_EQ(pace->delay, 0.45);
}

TEST_F(PassSupportTest, AStopLetsTheRunningResolvesFinishAndStartsNoMore) {
    const QStringList ids = films(10);
    int verdicts = 0;
    const MovieBatchResult result = run(resolveMovies(
        ids, addon(), ranker, false, std::make_shared<ResolvePace>(),
        [&](const QString&, const ResolveOutcome&) { ++verdicts; }, [&] { return verdicts >= 4; },
        passEnv()));

    // Three at first, one more after each of the first three verdicts; all six are recorded.
    EXPECT_EQ(result.resolved.size(), 6);
    // Counting stream requests shows that the last four films were never asked for, not merely
    // left out of the result.
    for (int n = 7; n <= 10; ++n)
        EXPECT_EQ(streamRequests(filmId(n)), 0) << n;
}

TEST_F(PassSupportTest, EachVerdictGoesToItsListAndMovesThePace) {
    LibraryTitle title;
    title.name = QStringLiteral("A (2019) {imdb-tt1}.mkv");
    // Each delay is the one expected after a single verdict on a fresh pace of 0.7 s. A stream or
    // a firm no-stream is an answer and shortens it by 8 % to 0.644, an unreleased film leaves it
    // alone, and a transient failure doubles it to 1.4.
    const struct {
        ResolveOutcome outcome;
        double delay;
    } cases[] = {
        {Resolved{title}, 0.644},
        {NoStream{12}, 0.644},
        {Unreleased{QStringLiteral("2027-01-01"), QStringLiteral("2027")}, 0.7},
        {Transient{}, 1.4},
    };
    // One result collects all four verdicts for the same id while the pace is new in each round.
    // Comparing whole lists afterwards therefore also catches a verdict that lands in a second
    // list.
    MovieBatchResult result;
    for (const auto& c : cases) {
        ResolvePace pace;
        result.record(QStringLiteral("tt1"), c.outcome, &pace);
        EXPECT_NEAR(pace.delay, c.delay, 1e-9);
    }
    EXPECT_EQ(result.resolved, QList<LibraryTitle>{title});
    EXPECT_EQ(result.noStream, (QList<MovieBatchResult::NoStreamFilm>{{QStringLiteral("tt1"), 12}}));
    EXPECT_EQ(result.unreleased,
              (QList<MovieBatchResult::UnreleasedFilm>{
                  {QStringLiteral("tt1"), QStringLiteral("2027-01-01"), QStringLiteral("2027")}}));
    EXPECT_EQ(result.transient, QStringList{QStringLiteral("tt1")});
}

TEST_F(PassSupportTest, PendingIdsSkipWhatIsDoneRestingOrPlayedOnDemand) {
    const QString resting = QStringLiteral("tt5000001"), recent = QStringLiteral("tt5000002"),
                  nextYear = QStringLiteral("tt5000003"), held = QStringLiteral("tt5000004"),
                  fresh = QStringLiteral("tt5000005"), onDemand = QStringLiteral("tt5000006"),
                  empty = QStringLiteral("tt5000007"), doneLongAgo = QStringLiteral("tt5000008"),
                  doneLately = QStringLiteral("tt5000009"), skipped = QStringLiteral("tt5000010"),
                  partly = QStringLiteral("tt5000011");
    for (const QString& id : {resting, recent, fresh, held})
        metaOf(id, QStringLiteral("movie"));
    // This release date lies ahead of the test clock, which keeps the film out of the expected ids
    // although it has no library title.
    metaOf(nextYear, QStringLiteral("movie"), QStringLiteral("2027-03-01"), QStringLiteral("2027"));
    for (const QString& id : {onDemand, empty, doneLongAgo, doneLately, partly})
        metaOf(id, QStringLiteral("series"));
    // The on-demand show is left out of this collection on purpose. It is otherwise set up like
    // the empty show, so membership alone decides that one is pending and the other is not.
    publish(1, CollectionSource::manual(), {empty, doneLongAgo, doneLately, partly});

    LibraryTitle film;
    film.name = QStringLiteral("Held (2019) {imdb-%1}.mkv").arg(held);
    film.url = QStringLiteral("http://cdn.example/held");
    // Stored with the key of its day in its resolve link: the library keeps the marker, the key of now.
    film.resolveURL = QStringLiteral("http://torrentio.example/resolve/realdebrid/OLDKEY/abc/null/0/f.mkv");
    library->upsert(film);
    for (const QString& show : {doneLongAgo, doneLately})
        library->upsert(episodeTitle(show, 1, QStringLiteral("http://cdn.example/e")));
    library->upsert(episodeTitle(partly, 1, QStringLiteral("http://cdn.example/e")));
    library->upsert(episodeTitle(partly, 2, QString()));

    // Marks take the time of the clock, so they have to be interleaved with the advances. At the
    // end the marks made here are 24.5 h old, the first cinema mark 13.5 h, and the last two marks
    // 11.5 h, which is still recent enough to hold their titles back.
    catalog->markSeriesComplete(doneLongAgo);
    catalog->markSeriesComplete(partly);
    clock.inner.advance(11h);
    catalog->markOnlyInCinemas(resting);
    clock.inner.advance(2h);
    catalog->markOnlyInCinemas(recent);
    catalog->markSeriesComplete(doneLately);
    clock.inner.advance(11h + 30min); // 24.5 h after the first marks

    // The skipped id has neither metadata nor a library title, just like the last id, which is
    // pending; the skip set is all that keeps it out.
    const QStringList ids{skipped,
                          resting,
                          recent,
                          nextYear,
                          held,
                          fresh,
                          onDemand,
                          empty,
                          doneLongAgo,
                          doneLately,
                          partly,
                          fresh,
                          QStringLiteral("tt5999999")};
    const QStringList expected{resting,                      // in cinemas 13.5 h ago: looked at again
                               fresh,                        // no library title
                               empty,                        // a show without episodes
                               doneLongAgo,                  // complete, but 24.5 h ago
                               partly,                       // an episode without a link
                               fresh,                        // judged each time it occurs
                               QStringLiteral("tt5999999")}; // no metadata, not in the library
    EXPECT_EQ(pendingIds(ids, {skipped}, *library, *catalog, registry), expected);
    EXPECT_TRUE(seriesNeedsPass(QStringLiteral("tt5999998"), *library, *catalog, registry));
    EXPECT_FALSE(seriesNeedsPass(doneLately, *library, *catalog, registry));
}

TEST_F(PassSupportTest, ResolvedWithAnotherKeyComparesTheSegmentAfterRealdebrid) {
    // The answer is true just when both keys exist and differ. An empty registry key, a link that
    // ends at the provider name, another provider or no link at all leaves nothing to compare and
    // gives false.
    const struct {
        const char* registryKey;
        std::optional<QString> resolveURL;
        bool expected;
    } cases[] = {
        {"KEY2", QStringLiteral("http://t.example/resolve/realdebrid/KEY1/abc/f.mkv"), true},
        {"KEY1", QStringLiteral("http://t.example/resolve/realdebrid/KEY1/abc/f.mkv"), false},
        {"", QStringLiteral("http://t.example/resolve/realdebrid/KEY1/abc/f.mkv"), false},
        {"KEY2", QStringLiteral("http://t.example/resolve/realdebrid"), false},
        {"KEY2", QStringLiteral("http://t.example/resolve/other/KEY1/f.mkv"), false},
        {"KEY2", std::nullopt, false},
        // The stored form: the marker stands for whatever key is current.
        {"KEY2", QStringLiteral("http://t.example/resolve/realdebrid/%7Brealdebrid-key%7D/abc/f.mkv"), false},
    };
    for (const auto& c : cases) {
        StreamProviderRegistry keys;
        keys.setKey(QLatin1String(c.registryKey));
        LibraryTitle title;
        title.resolveURL = c.resolveURL;
        EXPECT_EQ(resolvedWithOtherKey(title, keys), c.expected)
            << c.registryKey << " " << c.resolveURL.value_or(QStringLiteral("-")).toStdString();
    }
    // What the library stores is that form.
    LibraryTitle stored;
    // The same link against KEY2 gives true in the first row above. Here it gives false because
    // the check runs on the title upsert returns, where the marker has replaced KEY1.
    stored.name = QStringLiteral("A (2019) {imdb-tt1}.mkv");
    stored.resolveURL = QStringLiteral("http://t.example/resolve/realdebrid/KEY1/abc/f.mkv");
    StreamProviderRegistry keys;
    keys.setKey(QStringLiteral("KEY2"));
    EXPECT_FALSE(resolvedWithOtherKey(library->upsert(stored), keys));
}

TEST_F(PassSupportTest, TheHealthVerdictIsKeptFor180Seconds) {
    EXPECT_TRUE(run(catalogHealth(addon(), false, passEnv())));
    // Requests to both servers are summed, so a kept verdict must spare the account check as well
    // as the stream probe.
    const int asked = torrentio.server().requestCount() + rd.server().requestCount();
    EXPECT_EQ(streamRequests(healthProbeIds().first()), 1);

    clock.inner.advance(179s);
    EXPECT_TRUE(run(catalogHealth(addon(), false, passEnv())));
    EXPECT_EQ(torrentio.server().requestCount() + rd.server().requestCount(), asked);

    addonDown();
    // This brings the age to exactly 180 s, at which the old verdict no longer counts. The addon
    // is already down by then, so a false answer proves a new probe, and the failure is kept with
    // its own time.
    clock.inner.advance(1s);
    EXPECT_FALSE(run(catalogHealth(addon(), false, passEnv())));
    EXPECT_EQ(healthCache()->answering, false);
    EXPECT_EQ(healthCache()->at, clock.now());
}

TEST_F(PassSupportTest, TheAccountDecidesFirstUnlessItCannotBeRead) {
    const QString second = healthProbeIds().at(1);
    const struct {
        const char* what;
        std::optional<int> rdFailure;
        bool premium;
        bool expected;
        int streamRequests;
    } cases[] = {
        {"refused key", 403, true, false, 0},
        {"bad token", 401, true, false, 0},
        {"lapsed account", std::nullopt, false, false, 0},
        {"account unreadable", 500, true, true, 2}, // the second film answers
    };
    for (const auto& c : cases) {
        // Without this reset the verdict of the previous row, still under 180 s old, would be
        // returned and no request made. The request log is cleared too, so each count belongs to
        // one row.
        healthCache().reset();
        torrentio.server().clearRequests();
        rd.failWith(c.rdFailure);
        rd.user[QStringLiteral("type")] = c.premium ? QStringLiteral("premium") : QStringLiteral("free");
        rd.user[QStringLiteral("premium")] = c.premium ? 7629174 : 0;
        // With nothing listed for the first probe film, the probe has to move on to the second.
        // That is why the unreadable account costs two stream requests, while a refusal or a
        // lapsed account ends the check before any.
        torrentio.setStreams(QStringLiteral("movie"), healthProbeIds().first(), {});
        EXPECT_EQ(run(catalogHealth(addon(), false, passEnv())), c.expected) << c.what;
        EXPECT_EQ(torrentio.server().requestCount(), c.streamRequests) << c.what;
        EXPECT_EQ(healthCache()->answering, c.expected) << c.what;
    }
    EXPECT_EQ(streamRequests(second), 1);

    // No key of the registry: nothing is asked of Real-Debrid.
    healthCache().reset();
    rd.server().clearRequests();
    registry.setKey(QString());
    EXPECT_TRUE(run(catalogHealth(addon(), false, passEnv())));
    EXPECT_EQ(rd.server().requestCount(), 0);
}

TEST_F(PassSupportTest, TheProbeAsksTheAddonsNeverTheResolveCache) {
    // Rows remembered minutes ago for every probe film, while every addon fails: not answering.
    for (const QString& id : healthProbeIds()) {
        CachedStream row;
        row.name = QStringLiteral("[RD+] Torrentio\n1080p");
        row.url = QStringLiteral("http://cdn.example/remembered");
        row.filename = QStringLiteral("Probe.1994.1080p.WEB-DL.x264-P.mkv");
        // Stored under the probe film's own key, such a row would pass for an answer if the probe
        // read the cache.
        cache->store({row}, QStringLiteral("movie/") + id);
    }
    addonDown();
    EXPECT_FALSE(run(catalogHealth(addon(), false, passEnv())));
    // One request per film shows that a failing probe tries every film before it gives up, and
    // asks none of them twice.
    for (const QString& id : healthProbeIds())
        EXPECT_EQ(streamRequests(id), 1) << id.toStdString();
}

TEST_F(PassSupportTest, ACancelledProbeLeavesNoVerdict) {
    CancelToken token;
    token.cancel();
    EXPECT_THROW(run(catalogHealth(addon(), false, passEnv(token))), Cancelled);
    // Setup emptied the cache, so a value here could come just from the cancelled run. Keeping one
    // would let an interrupted check speak for the catalog for the next 180 s.
    EXPECT_FALSE(healthCache().has_value());
}
