// Episodes resolved when they are about to be played: taking requests, one resolve per key, the retry,
// the verdicts, the series engine's expectation, the next episode, and the supervisor's one resolver.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "PassWorld.h"
#include "core/AppConfig.h"
#include "core/PickHistory.h"
#include "engine/EngineLog.h"
#include "engine/EngineSupervisor.h"
#include "platform/DefaultsStore.h"
#include "platform/SecretStore.h"
#include "playback/OnDemandEpisodes.h"
#include "resolvepasses/EpisodeOnDemandResolver.h"
#include "resolvepasses/ResolvePasses.h"
#include "support/CountingSyncLoop.h"

using namespace qm;
using namespace std::chrono_literals;
using Reply = qm::test::FakeHttpServer::Reply;
using qm::test::spinUntil;

namespace {

struct EpisodeOnDemandTest : test::PassWorld {
    test::FakeHttpServer engine{&clock.inner}; // the series engine's control API
    QTemporaryDir settingsDir;
    std::shared_ptr<DefaultsStore> defaults =
        std::make_shared<DefaultsStore>(settingsDir.path() + QStringLiteral("/settings.json"));
    SecretStore secrets{nullptr, settingsDir.path() + QStringLiteral("/secrets.json")};
    std::unique_ptr<AppConfig> config;
    std::unique_ptr<PickHistory> picks;
    SeriesSkeletonCache skeletons;
    std::shared_ptr<EpisodeOnDemandResolver> resolver;
    int applied = 0;
    CatalogCollection list;

    void SetUp() override {
        PassWorld::SetUp();
        engine.on("POST", QStringLiteral("/control/expect")).reply(Reply::withStatus(200));
        config = std::make_unique<AppConfig>(defaults, secrets);
        config->setStreamAddonOverride(addon().toString());
        config->setControlURLString(QStringLiteral("http://127.0.0.1:%1").arg(engine.port() - 2));
        picks = std::make_unique<PickHistory>(defaults);
        metaOf(kShow, QStringLiteral("series"));
        list = publish(1, CollectionSource::manual(), {kShow});
        show({{1, 1, nullptr}, {1, 2, nullptr}, {1, 3, nullptr}, {1, 4, "2026-06-01T00:00:00.000Z"}});

        EpisodeOnDemandResolver::Setup s;
        s.config = config.get();
        s.store = library.get();
        s.catalogStore = [this] { return catalog.get(); };
        s.applyLibrary = [this] { ++applied; };
        s.log = passLogger();
        s.env = env();
        s.skeletons = &skeletons;
        s.picks = picks.get();
        resolver = std::make_shared<EpisodeOnDemandResolver>(std::move(s));
    }
    void TearDown() override {
        resolver.reset();
        // An expectation still on its way measures its time-out on this test's clock.
        spinUntil([&] {
            return std::none_of(clock.sleeps.cbegin(), clock.sleeps.cend(),
                                [](const auto& s) { return !s->done && s->duration == 10s; });
        });
        PassWorld::TearDown();
    }

    // Runs until no episode is being resolved.
    void settleResolves() {
        ASSERT_TRUE(settle([&] { return resolver->inFlight().isEmpty(); }));
    }
    QList<test::FakeHttpServer::Request> expectations() {
        return engine.requestsTo(QStringLiteral("/control/expect"));
    }
    const LibraryTitle* stored(int episode) const {
        const auto it = library->titlesByEpisodeKey().constFind(episodeKey(1, episode));
        return it == library->titlesByEpisodeKey().cend() ? nullptr : &*it;
    }
};

} // namespace

TEST_F(EpisodeOnDemandTest, ARequestIsTakenForAnEntryWithoutALinkAndResolvedOnceHoweverOftenAsked) {
    library->upsert(episodeEntry(1, 1));
    library->upsert(episodeEntry(1, 2, QStringLiteral("http://cdn.example/linked")));
    library->upsert(episodeEntry(1, 3));
    catalog->markFailed(episodeKey(1, 3));
    playable(1, 1);

    EXPECT_FALSE(resolver->resolveIfNeeded(episodeKey(1, 2), false)); // has a link
    EXPECT_FALSE(resolver->resolveIfNeeded(episodeKey(1, 9), false)); // no entry
    EXPECT_TRUE(resolver->resolveIfNeeded(episodeKey(1, 3), false));  // cooling down: nothing starts
    EXPECT_TRUE(resolver->inFlight().isEmpty());
    EXPECT_TRUE(passLog.isEmpty());

    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(resolver->resolveIfNeeded(episodeKey(1, 1), false));
    EXPECT_EQ(resolver->inFlight(), QSet<QString>{episodeKey(1, 1)});
    settleResolves();
    EXPECT_EQ(streamRequests(episodeKey(1, 1)), 1);
    EXPECT_EQ(passLog.count(QStringLiteral("[intent] resolving ") + episodeKey(1, 1) +
                            QStringLiteral(" on play intent")),
              1);

    // Without a stream addon nothing can start.
    library->upsert(episodeEntry(1, 1));
    config->setStreamAddonOverride(QString());
    EXPECT_FALSE(config->streamAddonURL());
    EXPECT_TRUE(resolver->resolveIfNeeded(episodeKey(1, 1), false));
    EXPECT_TRUE(resolver->inFlight().isEmpty());
}

TEST_F(EpisodeOnDemandTest, AResolvedEpisodeIsStoredVettedAndAppliedWhileTheEngineExpectsIt) {
    LibraryTitle entry = episodeEntry(1, 1);
    entry.subtitleLang = QStringLiteral("en");
    library->upsert(entry);
    playable(1, 1);

    ASSERT_TRUE(resolver->resolveIfNeeded(episodeKey(1, 1), true));
    settleResolves();
    ASSERT_TRUE(stored(1));
    EXPECT_FALSE(stored(1)->url.isEmpty());
    EXPECT_EQ(stored(1)->name, entry.name);
    EXPECT_EQ(stored(1)->subtitleLang, QStringLiteral("en")); // only the link fields change
    EXPECT_TRUE(catalog->isVetted(episodeKey(1, 1)));
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(passLog, (QStringList{QStringLiteral("[intent] resolving ") + episodeKey(1, 1) +
                                        QStringLiteral(" on next-episode prewarm"),
                                    QStringLiteral("[intent] resolved ") + episodeKey(1, 1) +
                                        QStringLiteral(" \u2014 1.0 GB")}));
    ASSERT_TRUE(spinUntil([&] { return expectations().size() == 1; }));
    EXPECT_EQ(expectations().first().query.allQueryItemValues(QStringLiteral("name"), QUrl::FullyDecoded),
              QStringList{entry.name});
    EXPECT_EQ(expectations().first().queryValue(QStringLiteral("ttl")), QStringLiteral("120"));
}

TEST_F(EpisodeOnDemandTest, ABusyCatalogIsTriedOnceMore3SecondsLaterWithASecondExpectation) {
    library->upsert(episodeEntry(1, 1));
    busy(1, 1);

    ASSERT_TRUE(resolver->resolveIfNeeded(episodeKey(1, 1), false));
    settleResolves();
    EXPECT_EQ(streamRequests(episodeKey(1, 1)), 2);
    EXPECT_EQ(pausesUpTo(8s), std::vector<double>{3});
    EXPECT_EQ(passLog.last(), QStringLiteral("[intent] stream catalog busy for ") + episodeKey(1, 1) +
                                  QStringLiteral(" \u2014 will retry on next play"));
    EXPECT_FALSE(catalog->isCoolingDown(episodeKey(1, 1)));
    EXPECT_TRUE(spinUntil([&] { return expectations().size() == 2; }));
    EXPECT_EQ(applied, 0);
}

TEST_F(EpisodeOnDemandTest, NoPlayableSourceCoolsTheEpisodeDown) {
    const QString junk = QStringLiteral("Harbor.S01E02.1080p.WEB-DL.x264-%1.mkv");
    torrentio.setStreams(QStringLiteral("series"), episodeKey(1, 1), {});
    // Five releases too small to be the episode: four are probed, the fifth is never tried.
    QJsonArray small;
    for (int i = 1; i <= 5; ++i)
        small.append(torrentioRow(junk.arg(i), 10));
    torrentio.setStreams(QStringLiteral("series"), episodeKey(1, 2), small);
    for (int e : {1, 2}) {
        library->upsert(episodeEntry(1, e));
        ASSERT_TRUE(resolver->resolveIfNeeded(episodeKey(1, e), false));
        settleResolves();
        EXPECT_TRUE(catalog->isCoolingDown(episodeKey(1, e))) << e;
        EXPECT_EQ(passLog.last(), QStringLiteral("[intent] no playable source for ") + episodeKey(1, e) +
                                      QStringLiteral(" \u2014 cooling down"));
    }
    int probed = 0;
    for (int i = 1; i <= 5; ++i)
        probed += cdn.count("HEAD", QStringLiteral("/resolve/realdebrid/%1/%2").arg(kKey, junk.arg(i))) > 0;
    EXPECT_EQ(probed, 4);
    EXPECT_EQ(applied, 0);
}

TEST_F(EpisodeOnDemandTest, EpisodesThatCannotBeResolvedThisWayAreLeftQuietly) {
    const LibraryTitle coming = episodeEntry(1, 4); // not out until June
    LibraryTitle unknown = episodeEntry(1, 1);
    unknown.name.replace(kShow, QStringLiteral("tt0399999"));
    unknown.seriesImdbId = QStringLiteral("tt0399999"); // Cinemeta has no such show
    for (const LibraryTitle& entry : {coming, unknown}) {
        library->upsert(entry);
        const QString key = *LibraryStore::keyOf(entry);
        ASSERT_TRUE(resolver->resolveIfNeeded(key, false));
        settleResolves();
        EXPECT_FALSE(catalog->isCoolingDown(key));
        EXPECT_FALSE(catalog->isVetted(key));
        EXPECT_EQ(passLog.size(), 1) << passLog.join(u'\n').toStdString(); // the start line alone
        passLog.clear();
    }
}

TEST_F(EpisodeOnDemandTest, AnEpisodeOfAShowNoListHoldsAnyMoreIsDropped) {
    library->upsert(episodeEntry(1, 1));
    playable(1, 1);
    catalog->setItems({}, list.id);
    ASSERT_TRUE(resolver->resolveIfNeeded(episodeKey(1, 1), false));
    settleResolves();
    EXPECT_TRUE(stored(1)->url.isEmpty());
    EXPECT_FALSE(catalog->isVetted(episodeKey(1, 1)));
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(passLog.size(), 1); // the start line alone
}

TEST_F(EpisodeOnDemandTest, TheNextEpisodeInTheLibraryComesInSeasonAndEpisodeOrder) {
    library->upsert(episodeEntry(1, 9));
    library->upsert(episodeEntry(2, 1));
    library->upsert(episodeEntry(1, 11));
    EXPECT_EQ(resolver->nextEpisode(episodeKey(1, 10))->name, episodeEntry(1, 11).name);
    EXPECT_EQ(resolver->nextEpisode(episodeKey(1, 11))->name, episodeEntry(2, 1).name);
    EXPECT_FALSE(resolver->nextEpisode(episodeKey(2, 1)));
    EXPECT_FALSE(resolver->nextEpisode(QStringLiteral("not a key")));
}

TEST_F(EpisodeOnDemandTest, TheNextReleasedEpisodeIsTakenFromTheLibraryOrResolvedForLater) {
    // After the last released episode there is none (the fourth is not out).
    EXPECT_EQ(run(resolver->resolveNextEpisode(episodeKey(1, 3))), std::nullopt);

    // A successor with a link is the answer, without a resolve.
    library->upsert(episodeEntry(1, 2, QStringLiteral("http://cdn.example/two")));
    const auto next = run(resolver->resolveNextEpisode(episodeKey(1, 1)));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->url, QStringLiteral("http://cdn.example/two"));
    EXPECT_EQ(torrentio.server().requestCount(), 0);

    // A successor without one is resolved and stored, not returned; no expectation is sent for it.
    playable(1, 3);
    EXPECT_EQ(run(resolver->resolveNextEpisode(episodeKey(1, 2))), std::nullopt);
    ASSERT_TRUE(stored(3));
    EXPECT_FALSE(stored(3)->url.isEmpty());
    EXPECT_EQ(applied, 1);
    EXPECT_TRUE(passLogged(QStringLiteral("[intent] resolving ") + episodeKey(1, 3) +
                           QStringLiteral(" on next-episode prewarm")));
    EXPECT_TRUE(expectations().isEmpty());
    EXPECT_EQ(cinemeta.server().requestsTo(QStringLiteral("/meta/series/tt0300001.json")).size(),
              1); // one skeleton
}

TEST_F(EpisodeOnDemandTest, TheSupervisorMakesOneResolverForTheWatcherThatAppliesThroughASyncPass) {
    int passes = 0;
    EngineSetup setup;
    setup.clock = &clock;
    setup.dataFolder = dir.filePath(QStringLiteral("engine"));
    setup.defaults = defaults;
    setup.makePlexSync = [&passes](AppConfig&, LibraryStore&, PlexSyncLoop::Callbacks, Clock&) {
        return std::make_unique<test::CountingSyncLoop>(&passes);
    };
    EngineSupervisor supervisor(*config, *library, setup);
    supervisor.setCatalogStore(catalog.get());
    installResolvePasses(supervisor);
    ASSERT_TRUE(supervisor.pendingIds);
    EXPECT_EQ(supervisor.pendingIds({kShow, filmId(1)}, {}, *library, *catalog),
              (QStringList{kShow, filmId(1)}));

    const auto made = supervisor.episodeResolver();
    EXPECT_EQ(supervisor.episodeResolver(), made);
    // The play-intent watcher reaches it through its seam.
    const auto seam = OnDemandEpisodes::forSupervisor(supervisor);
    EXPECT_EQ(seam->catalogStore(), catalog.get());
    library->upsert(episodeEntry(1, 1));
    library->upsert(episodeEntry(1, 2));
    playable(1, 1);
    EXPECT_EQ(seam->nextEpisode(episodeKey(1, 1))->name, episodeEntry(1, 2).name);
    ASSERT_TRUE(seam->resolveIfNeeded(episodeKey(1, 1), false));
    EXPECT_EQ(made->inFlight(), QSet<QString>{episodeKey(1, 1)});
    ASSERT_TRUE(settle([&] { return made->inFlight().isEmpty(); }));
    EXPECT_FALSE(stored(1)->url.isEmpty());
    EXPECT_EQ(passes, 1);
    EXPECT_TRUE(supervisor.log()->lines().contains(QStringLiteral("[intent] resolved ") + episodeKey(1, 1) +
                                                   QStringLiteral(" \u2014 1.0 GB")));
}

namespace {

// Episodes of an eight-episode season of 60 minutes, offered by MediaFusion: five 1080p H.264 singles at
// 15.9 Mbps, each in a torrent of its own that fits the season as a pack too (so each may be over the Fast
// cap), and behind them a release that fits: a 7.6 Mbps x265 file alone in its torrent, known to fit by
// its row, or the third of a batch of four 7.0 Mbps H.264 episodes, whose row shows the whole batch (28
// Mbps, so it may be over the cap too).
struct BehindSinglesTest : EpisodeOnDemandTest {
    enum class Behind { lean, batch };
    int n = 0;

    void SetUp() override {
        EpisodeOnDemandTest::SetUp();
        config->setQuality(QualityLevel(QualityLevel::fast).rawValue());
        show({{1, 1, nullptr},
              {1, 2, nullptr},
              {1, 3, nullptr},
              {1, 4, nullptr},
              {1, 5, nullptr},
              {1, 6, nullptr},
              {1, 7, nullptr},
              {1, 8, nullptr}},
             QStringLiteral("60 min"));
        publishExtras(false, true);
    }

    void offer(int episode, Behind behind = Behind::lean) {
        const QString name = QStringLiteral("Harbor.S01E%1.1080p.WEB-DL.DDP5.1.%2-%3.mkv")
                                 .arg(episode, 2, 10, QLatin1Char('0'));
        QJsonArray rows;
        for (int i = 0; i <= 5; ++i) {
            const bool single = i < 5;
            const QString file = single ? name.arg(QStringLiteral("H.264"), QStringLiteral("SG%1").arg(i))
                                 : behind == Behind::lean
                                     ? name.arg(QStringLiteral("x265"), QStringLiteral("LEAN"))
                                     : name.arg(QStringLiteral("H.264"), QStringLiteral("BATCH"));
            const qint64 bytes = qint64((single                   ? 15.9
                                         : behind == Behind::lean ? 7.6
                                                                  : 7.0) *
                                        1e6 / 8 * 3600);
            const int files = single || behind == Behind::lean ? 1 : 4;
            const QString hash = QStringLiteral("%1").arg(++n, 40, 10, QLatin1Char('c'));
            const QString link = QStringLiteral("https://real-debrid.com/d/S%1").arg(n);
            QJsonObject row = test::FakeStremioAddon::mediafusionRow(
                file, QStringLiteral("1080p"), files * bytes, 50, true,
                video(QStringLiteral("/playback/%1/%2").arg(hash, file), bytes));
            row.insert(QStringLiteral("fileIdx"), files == 1 ? 0 : 2);
            rows.append(row);
            std::vector<std::pair<QString, qint64>> listed{{QStringLiteral("/Harbor/") + file, bytes}};
            for (int f = 1; f < files; ++f)
                listed.emplace_back(QStringLiteral("/Harbor/Harbor.S01E%1.1080p.mkv").arg(10 + f), bytes);
            rd.torrentIds[hash] = QStringLiteral("S%1").arg(n);
            rd.scriptTorrent(QStringLiteral("S%1").arg(n),
                             {QStringLiteral("waiting_files_selection"), QStringLiteral("downloaded")},
                             torrentFiles(listed), QStringList{link});
            rd.linkSizes[link] = bytes;
        }
        torrentio.setStreams(QStringLiteral("series"), episodeKey(1, episode), {});
        mediafusion.setStreams(QStringLiteral("series"), episodeKey(1, episode), rows);
        rd.added.clear();
        rd.addedHashes.clear();
        rd.server().clearRequests();
    }
    QStringList removed() {
        QStringList ids;
        for (const auto& request : rd.server().requests())
            if (request.method == "DELETE") ids << request.path.section(u'/', -1);
        return ids;
    }
    bool picked(int episode, const char* group) const {
        return stored(episode) && stored(episode)->rdFilename.value_or(QString()).endsWith(
                                      QLatin1Char('-') + QLatin1String(group) + QLatin1String(".mkv"));
    }
};

} // namespace

// The singles rank by their names above the lean release: the play-intent resolve and the next-episode one
// both take the lean release, having added (and taken off again) a bounded number of torrents to learn the
// real sizes.
TEST_F(BehindSinglesTest, AReleaseKnownToFitIsTakenBehindFilesOverTheCap) {
    constexpr int kChecks = StreamResolver::kOverCapRefusals;
    offer(1);
    library->upsert(episodeEntry(1, 1));
    ASSERT_TRUE(resolver->resolveIfNeeded(episodeKey(1, 1), false));
    settleResolves();
    EXPECT_TRUE(picked(1, "LEAN")) << passLog.join(u'\n').toStdString();
    EXPECT_EQ(rd.added.size(), kChecks);
    EXPECT_EQ(removed(), rd.added);

    offer(2);
    EXPECT_EQ(run(resolver->resolveNextEpisode(episodeKey(1, 1))), std::nullopt);
    EXPECT_TRUE(picked(2, "LEAN")) << passLog.join(u'\n').toStdString();
    EXPECT_EQ(rd.added.size(), kChecks);
    EXPECT_EQ(removed(), rd.added);
}

// Behind the singles, the batch may be over the cap by its row too, and is passed over with the fifth
// single once four are refused: the episode is not one without a stream, and the next resolve (the play
// intent's own retry, or the next prewarm) ranks the refused ones out by what Real-Debrid told of them,
// refuses the fifth and takes the batch. No torrent is added twice.
TEST_F(BehindSinglesTest, ABatchThatMayBeOverTheCapIsTakenByTheNextResolve) {
    offer(1, Behind::batch);
    library->upsert(episodeEntry(1, 1));
    ASSERT_TRUE(resolver->resolveIfNeeded(episodeKey(1, 1), false));
    settleResolves();
    EXPECT_TRUE(picked(1, "BATCH")) << passLog.join(u'\n').toStdString();
    EXPECT_FALSE(catalog->isCoolingDown(episodeKey(1, 1)));
    EXPECT_EQ(rd.addedHashes.size(), 6);
    EXPECT_EQ(rd.addedHashes.removeDuplicates(), 0);
    EXPECT_EQ(removed(), rd.added.mid(0, 5));

    offer(2, Behind::batch);
    EXPECT_EQ(run(resolver->resolveNextEpisode(episodeKey(1, 1))), std::nullopt);
    EXPECT_FALSE(stored(2));
    EXPECT_FALSE(catalog->isCoolingDown(episodeKey(1, 2)));
    EXPECT_EQ(run(resolver->resolveNextEpisode(episodeKey(1, 1))), std::nullopt);
    EXPECT_TRUE(picked(2, "BATCH")) << passLog.join(u'\n').toStdString();
    EXPECT_EQ(rd.addedHashes.size(), 6);
    EXPECT_EQ(rd.addedHashes.removeDuplicates(), 0);
}
