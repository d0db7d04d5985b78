// One show's pass: seasons in order, the season check, episodes resolved or resting, the pause after
// three failures in a row and the complete mark.
#include <gtest/gtest.h>

#include "PassWorld.h"
#include "resolvepasses/SeriesResolve.h"

using namespace qm;
using namespace std::chrono_literals;
using Reply = qm::test::FakeHttpServer::Reply;
using Verdict = qm::SeriesResolve::Verdict;

namespace {

struct SeriesResolveTest : test::PassWorld {
    CatalogCollection list;
    QList<LibraryTitle> delivered;

    void SetUp() override {
        PassWorld::SetUp();
        metaOf(kShow, QStringLiteral("series"));
        list = publish(1, CollectionSource::manual(), {kShow});
    }

    SeriesResolve::Result runShow(std::function<void(const LibraryTitle&)> onEpisode = {}) {
        SeriesResolve pass(
            kShow, addon(), ranker, false, *catalog, *library,
            std::make_shared<StreamResolver::ResolvePace>(), nullptr,
            [this, onEpisode](const LibraryTitle& t) {
                delivered.append(t);
                library->upsert(t);
                if (onEpisode) onEpisode(t);
            },
            passLogger(), passEnv());
        return run(pass.run());
    }
    bool vetted(const QString& key) const { return catalog->isVetted(key); }
    bool cooling(const QString& key) const { return catalog->isCoolingDown(key); }
};

} // namespace

TEST_F(SeriesResolveTest, AShowCinemetaDoesNotKnowIsNoListingAndChangesNothing) {
    catalog->markSeriesComplete(kShow);
    const auto result = runShow();
    EXPECT_EQ(result.verdict, Verdict::noListing);
    EXPECT_TRUE(catalog->isSeriesCompleteRecently(kShow)); // the mark is untouched
    EXPECT_EQ(torrentio.server().requestCount(), 0);
    EXPECT_TRUE(passLog.isEmpty());
}

TEST_F(SeriesResolveTest, ReleasedEpisodesResolveSeasonBySeasonAndTheShowIsMarkedComplete) {
    show({{1, 1, "2025-01-01T00:00:00.000Z"},
          {1, 2, "2025-01-08T00:00:00.000Z"},
          {2, 1, nullptr}, // no date: counts as out
          {2, 2, "2026-06-01T00:00:00.000Z"}});
    playable(1, 1);
    playable(1, 2);
    playable(2, 1);

    const auto result = runShow();
    EXPECT_EQ(result.verdict, Verdict::progressed);
    ASSERT_EQ(result.inserted.size(), 3);
    EXPECT_EQ(delivered, result.inserted);
    EXPECT_EQ(result.inserted.at(2).name,
              QStringLiteral("Harbor (2021) {imdb-tt0300001}/Season 02/Harbor (2021) - s02e01.mkv"));
    for (const QString& key : {episodeKey(1, 1), episodeKey(1, 2), episodeKey(2, 1),
                               SeriesResolve::seasonKey(kShow, 1), SeriesResolve::seasonKey(kShow, 2)})
        EXPECT_TRUE(vetted(key)) << key.toStdString();
    EXPECT_EQ(streamRequests(episodeKey(2, 2)), 0);
    EXPECT_TRUE(catalog->isSeriesCompleteRecently(kShow));
    EXPECT_TRUE(passLogged(QStringLiteral("[resolve] Harbor: all released episodes resolved or resting")));
    // A pause before each episode and between the seasons, none before a season check.
    EXPECT_EQ(pausesUpTo(1s).size(), 4u);

    // The next pass finds every released episode settled: no request, complete again.
    torrentio.server().clearRequests();
    EXPECT_EQ(runShow().verdict, Verdict::noProgress);
    EXPECT_EQ(torrentio.server().requestCount(), 0);
}

TEST_F(SeriesResolveTest, AShowWhoseEpisodesAreAllToComeWorksNothingAndIsComplete) {
    show({{1, 1, "2026-03-01T00:00:00.000Z"}, {1, 2, "2026-03-08T00:00:00.000Z"}});
    EXPECT_EQ(runShow().verdict, Verdict::noProgress);
    EXPECT_EQ(torrentio.server().requestCount(), 0);
    EXPECT_TRUE(catalog->isSeriesCompleteRecently(kShow));
}

TEST_F(SeriesResolveTest, VettedSeasonsAreNotCheckedAndCoolingSeasonsAndEpisodesAreNotAsked) {
    show({{1, 1, nullptr}, {1, 2, nullptr}, {1, 3, nullptr}, {2, 1, nullptr}});
    for (int e = 1; e <= 3; ++e)
        playable(1, e);
    playable(2, 1);
    catalog->markVetted(SeriesResolve::seasonKey(kShow, 1));
    catalog->markFailed(SeriesResolve::seasonKey(kShow, 2));
    catalog->markFailed(episodeKey(1, 3));
    library->upsert(episodeEntry(1, 2, QStringLiteral("http://cdn.example/linked")));

    const auto result = runShow();
    ASSERT_EQ(result.inserted.size(), 1);
    EXPECT_EQ(result.inserted.first().episode, 1);
    EXPECT_FALSE(loggedPart(QStringLiteral("cache-fresh"))); // no season check read the first episode before
    EXPECT_EQ(streamRequests(episodeKey(1, 2)), 0);
    EXPECT_EQ(streamRequests(episodeKey(1, 3)), 0);
    EXPECT_EQ(streamRequests(episodeKey(2, 1)), 0);
    // One pause before the episode resolved, one between the seasons; none for the skipped episodes.
    EXPECT_EQ(pausesUpTo(1s).size(), 2u);
    // The second season's episode is neither resolved nor resting (its season is).
    EXPECT_FALSE(catalog->isSeriesCompleteRecently(kShow));
}

TEST_F(SeriesResolveTest, ThreeFailuresInARowPauseTheRestOfTheShow) {
    show({{1, 1, nullptr},
          {1, 2, nullptr},
          {1, 3, nullptr},
          {1, 4, nullptr},
          {1, 5, nullptr},
          {1, 6, nullptr}});
    catalog->markVetted(SeriesResolve::seasonKey(kShow, 1));
    busy(1, 1);
    playable(1, 2); // an answer between failures starts the count again
    busy(1, 3);
    busy(1, 4);
    busy(1, 5);
    playable(1, 6);

    auto pace = std::make_shared<StreamResolver::ResolvePace>();
    SeriesResolve pass(
        kShow, addon(), ranker, false, *catalog, *library, pace, nullptr,
        [this](const LibraryTitle& t) { library->upsert(t); }, passLogger(), passEnv());
    const auto result = run(pass.run());

    EXPECT_EQ(result.verdict, Verdict::progressed);
    EXPECT_EQ(result.inserted.size(), 1);
    EXPECT_EQ(streamRequests(episodeKey(1, 6)), 0);
    EXPECT_EQ(passLog,
              QStringList{QStringLiteral(
                  "[resolve] Harbor: stream catalog busy after 3 failures \u2014 pausing rest of show "
                  "this pass")});
    EXPECT_FALSE(catalog->isSeriesCompleteRecently(kShow));
    // The pace doubles after each failure and shrinks after the answer; it never passes 8 s.
    const auto pauses = pausesUpTo(8s);
    const std::vector<double> expected{0.7, 1.4, 1.288, 2.576, 5.152};
    ASSERT_EQ(pauses.size(), expected.size());
    for (size_t i = 0; i < pauses.size(); ++i)
        EXPECT_NEAR(pauses[i], expected[i], 0.0015) << i;
    EXPECT_DOUBLE_EQ(pace->delay, 8);
    for (int e : {1, 3, 4, 5})
        EXPECT_FALSE(cooling(episodeKey(1, e))) << e; // busy is not a verdict
}

TEST_F(SeriesResolveTest, ANoStreamVerdictCountsOnlyWhileTheCatalogAnswers) {
    show({{1, 1, nullptr}, {1, 2, nullptr}});
    catalog->markVetted(SeriesResolve::seasonKey(kShow, 1));
    torrentio.setStreams(QStringLiteral("series"), episodeKey(1, 1), {});
    torrentio.setStreams(QStringLiteral("series"), episodeKey(1, 2), {});
    library->upsert(episodeEntry(1, 1));

    // The probe films fail: the verdicts are held, nothing is marked, the entry stays.
    probesFail();
    EXPECT_EQ(runShow().verdict, Verdict::transient);
    EXPECT_FALSE(cooling(episodeKey(1, 1)));
    EXPECT_TRUE(library->titlesByEpisodeKey().contains(episodeKey(1, 1)));

    // Confirmed: both marked failed, the entry without a link is gone, and resting counts as settled.
    StreamResolver::healthCache().reset();
    for (const QString& id : StreamResolver::healthProbeIds())
        torrentio.server()
            .onRegex("GET", QStringLiteral(".*/stream/movie/%1\\.json").arg(id))
            .reply(Reply::json(QJsonDocument(QJsonObject{
                {QStringLiteral("streams"), QJsonArray{torrentioRow(QStringLiteral("P.mkv"), kGB)}}})));
    EXPECT_EQ(runShow().verdict, Verdict::noProgress);
    EXPECT_TRUE(cooling(episodeKey(1, 1)));
    EXPECT_TRUE(cooling(episodeKey(1, 2)));
    EXPECT_FALSE(library->titlesByEpisodeKey().contains(episodeKey(1, 1)));
    EXPECT_TRUE(catalog->isSeriesCompleteRecently(kShow));
}

TEST_F(SeriesResolveTest, ASeasonWithNothingPlayableRestsOnlyWhileTheCatalogAnswers) {
    show({{1, 1, nullptr}, {1, 2, nullptr}});
    playable(1, 2);
    // An earlier check found only rows Real-Debrid cannot play for the season's first episode.
    CachedStream p2p;
    p2p.name = QStringLiteral("Torrentio\n1080p");
    p2p.url = QStringLiteral("http://cdn.example/p2p");
    p2p.filename = QStringLiteral("Harbor.S01E01.1080p.WEB-DL.x264-GRP.mkv");
    p2p.provider = QStringLiteral("torrentio");
    cache->store({p2p}, QStringLiteral("series/") + episodeKey(1, 1));
    cacheClock.advance(7h);

    // Every addon is down: the remembered rows are no verdict on the season.
    addonDown();
    EXPECT_EQ(runShow().verdict, Verdict::transient);
    EXPECT_FALSE(cooling(SeriesResolve::seasonKey(kShow, 1)));

    // The addons answer, still with nothing playable: now the season rests.
    StreamResolver::healthCache().reset();
    torrentio.server()
        .onRegex("GET", QStringLiteral(".*/stream/.*"))
        .reply(Reply::json(QJsonDocument(QJsonObject{
            {QStringLiteral("streams"), QJsonArray{torrentioRow(QStringLiteral("P.mkv"), kGB)}}})));
    torrentio.server()
        .onRegex("GET", QStringLiteral(".*/stream/series/%1\\.json").arg(episodeKey(1, 1)))
        .reply(Reply::json(QByteArray(R"({"streams":[]})")));
    EXPECT_EQ(runShow().verdict, Verdict::noProgress);
    EXPECT_TRUE(cooling(SeriesResolve::seasonKey(kShow, 1)));
    EXPECT_TRUE(delivered.isEmpty());
}

TEST_F(SeriesResolveTest, AShowThatLeftEveryListStopsBeforeItsNextEpisode) {
    show({{1, 1, nullptr}, {1, 2, nullptr}, {2, 1, nullptr}});
    playable(1, 1);
    playable(1, 2);
    playable(2, 1);
    const auto result = runShow([this](const LibraryTitle&) { catalog->setItems({}, list.id); });
    EXPECT_EQ(result.inserted.size(), 1);
    EXPECT_EQ(streamRequests(episodeKey(1, 2)), 0);
    EXPECT_EQ(streamRequests(episodeKey(2, 1)), 0);
}
