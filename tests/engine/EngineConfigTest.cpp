#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "SupervisorFixture.h"
#include "catalog/CatalogStore.h"
#include "support/FakeHttpServer.h"
#include "support/FileMode.h"
#include "support/TestData.h"

using namespace std::chrono_literals;
using namespace qm;
using namespace qm::test;

namespace {

using State = EngineSupervisor::State;

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

LibraryTitle title(const char* name, const char* url, qint64 size) {
    LibraryTitle t;
    t.name = QString::fromUtf8(name);
    t.url = QString::fromUtf8(url);
    t.size = size;
    return t;
}

// An episode the library does not hold yet.
LibraryTitle thirdEpisode() {
    LibraryTitle e3 = title("Severance (2022) {imdb-tt11280740}/Season 01/Severance - S01E03.mkv",
                            "https://cdn.example/sev3", 2'000'000'000);
    e3.seriesImdbId = QStringLiteral("tt11280740");
    e3.season = 1;
    e3.episode = 3;
    return e3;
}

// A sync loop whose passes apply the engine configuration and keep what each apply reported.
class RecordingSync final : public PlexSyncLoop {
  public:
    explicit RecordingSync(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}
    QCoro::Task<void> run() override {
        ++runs;
        while (dirty) {
            dirty = false;
            if (callbacks_.isRunning()) results.append(co_await callbacks_.applyEngineConfig());
        }
        working = false;
    }
    QCoro::Task<void> runSafetyTicks(Millis, CancelToken) override { co_return; }

    int runs = 0;
    QList<EngineApplyResult> results;

  private:
    Callbacks callbacks_;
};

// A library of films and episodes (a companion, sidecars, mirrors, an estimated size, a title still
// without a stream), with one film held back by a list that reveals its titles in waves.
class EngineConfig : public SupervisorFixture {
  protected:
    void SetUp() override {
        config->setCompanionVersions(true);
        LibraryTitle heat =
            title("Heat (1995) {imdb-tt0113277}.mkv", "https://cdn.example/heat", 21'474'836'480);
        heat.sizeVerified = true;
        heat.rdLink = QStringLiteral("https://real-debrid.com/d/HEAT");
        heat.resolveURL = QStringLiteral("https://addon.example/resolve/heat");
        heat.resolvedAt = QDateTime::fromMSecsSinceEpoch(1'714'557'600'750, Qt::UTC);
        heat.mirrorURLs = QStringList{QStringLiteral("https://addon.example/resolve/heat-2")};
        heat.altVersion = AltStreamVersion{QStringLiteral("Heat (1995) {imdb-tt0113277} - 1080p.mkv"),
                                           QStringLiteral("https://addon.example/resolve/heat-1080"),
                                           AltStreamVersion::kEstimatedSize, true, std::nullopt};
        heat.subtitlePath = data + QStringLiteral("/subtitles/heat.de.srt");
        heat.subtitleLang = QStringLiteral("de");
        heat.subtitleLang2 = QStringLiteral("fr"); // no entry of its own
        LibraryTitle alien = title("Alien (1979) {imdb-tt0078748}.mkv", "https://cdn.example/alien",
                                   AltStreamVersion::kEstimatedSize);
        alien.sizeVerified = true; // an estimate all the same
        alien.mirrorURLs = QStringList{};
        alien.subtitlePath = data + QStringLiteral("/subtitles/alien.srt");
        LibraryTitle pending = title("Brazil (1985) {imdb-tt0088846}.mkv", "", 0);
        pending.subtitlePath = data + QStringLiteral("/subtitles/brazil.srt");
        LibraryTitle e1 = title("Severance (2022) {imdb-tt11280740}/Season 01/Severance - S01E01.mkv",
                                "https://cdn.example/sev1", 2'000'000'000);
        e1.seriesImdbId = QStringLiteral("tt11280740");
        e1.season = 1;
        e1.episode = 1;
        e1.resolvedAt = QDateTime::fromMSecsSinceEpoch(1'714'557'700'000, Qt::UTC);
        e1.altVersion = heat.altVersion; // an episode never gets a companion
        LibraryTitle e2 = e1;
        e2.name = QStringLiteral("Severance (2022) {imdb-tt11280740}/Season 01/Severance - S01E02.mkv");
        e2.url = QStringLiteral("https://cdn.example/sev2");
        e2.episode = 2;
        e2.sizeVerified = false;
        for (const LibraryTitle& t : {heat, alien, pending, e1, e2})
            store->upsert(t);

        catalog = std::make_unique<CatalogStore>(dir.path() + QStringLiteral("/catalog"), clock);
        CatalogCollection staged;
        staged.id = QUuid::fromString(QStringLiteral("{6f1d3c2a-0000-4000-8000-000000000001}"));
        staged.name = QStringLiteral("Space horror");
        staged.source = CollectionSource::stremioCatalog(QStringLiteral("https://addon.example/cfg"),
                                                         QStringLiteral("movie"), QStringLiteral("horror"));
        staged.itemImdbIds = QStringList{QStringLiteral("tt0078748")};
        catalog->upsertCollection(staged);
        catalog->materialise(staged.id, 0, true); // staged: its titles are revealed in waves
        supervisor->setCatalogStore(catalog.get());
    }
    void TearDown() override { catalog->waitForPendingWrites(); }

    // The supervisor again, its film engine's control address on `films` and running, its sync loop
    // recorded.
    void useFakeEngine(FakeHttpServer& films) {
        config->setControlURLString(films.url(QStringLiteral("/")).toString());
        auto s = setup();
        s.makePlexSync = [this](AppConfig&, LibraryStore&, PlexSyncLoop::Callbacks callbacks, Clock&) {
            auto loop = std::make_unique<RecordingSync>(std::move(callbacks));
            sync = loop.get();
            return loop;
        };
        remake(std::move(s));
        supervisor->setCatalogStore(catalog.get());
        supervisor->setState(State::running, *movie());
    }
    // The same on the fake engine, with a library of films alone: no series engine here. The episodes go
    // first, so that nothing the running film engine sets off ever sees them.
    void useFakeEngine() {
        removeEpisodes();
        useFakeEngine(engine);
    }
    void removeEpisodes() {
        QStringList episodes;
        for (const LibraryTitle& t : store->titles())
            if (t.season) episodes << t.name;
        for (const QString& name : episodes)
            store->remove(name);
    }
    EngineApplyResult apply() { return drive(supervisor->applyConfig()); }
    int reloads() const { return int(engine.requestsTo(QStringLiteral("/control/reload")).size()); }
    int count(const QString& line) const { return int(logLines().count(line)); }

    std::unique_ptr<CatalogStore> catalog;
    FakeHttpServer engine{&clock};
    RecordingSync* sync = nullptr;
};

// Both entries files, byte for byte; written only when their lists changed.
TEST_F(EngineConfig, TheLibraryGivesBothEntriesFilesByteForByte) {
    const auto tv = supervisor->makeInstance(EngineInstance::Kind::tv);
    supervisor->setTvInstance(tv);
    auto [films, series] = supervisor->buildEntries();
    // Engines that do not run: written, no reload; a first write counts as a change Plex can see.
    EXPECT_TRUE(drive(supervisor->writeConfig(movie(), films)));
    EXPECT_TRUE(drive(supervisor->writeConfig(tv, series)));

    const QByteArray folder = QFile::encodeName(data) + '/';
    EXPECT_EQ(readAll(movie()->configURL),
              testData(QStringLiteral("engine/entries-films.json")).trimmed().replace("$DATA/", folder));
    EXPECT_EQ(readAll(tv->configURL), testData(QStringLiteral("engine/entries-series.json")).trimmed());
    EXPECT_EQ(fileMode(movie()->configURL), 0600); // its addresses can carry the Real-Debrid key
    EXPECT_EQ(fileMode(tv->configURL), 0600);
    EXPECT_EQ(supervisor->entryCount(), 5);
    EXPECT_EQ(tv->entryCount, 2);

    // Unchanged: nothing is written.
    QFile::remove(movie()->configURL);
    EXPECT_FALSE(drive(supervisor->writeConfig(movie(), films)));
    EXPECT_FALSE(QFile::exists(movie()->configURL));
    // A change Plex cannot see (a held-back title's address) is written but not reported.
    LibraryTitle alien;
    for (const LibraryTitle& t : store->titles())
        if (t.name.startsWith(QLatin1String("Alien"))) alien = t;
    alien.url = QStringLiteral("https://cdn.example/alien-2");
    store->upsert(alien);
    EXPECT_FALSE(drive(supervisor->writeConfig(movie(), supervisor->buildEntries().first)));
    EXPECT_TRUE(readAll(movie()->configURL).contains("alien-2"));
}

// A running engine is reloaded after a change: no-op, reload, deferral with one resend after playback,
// and a failed reload that is sent again.
TEST_F(EngineConfig, AddressesStoredWithoutTheKeyReachTheEngineWithTodaysKey) {
    LibraryTitle keyed =
        title("Ran (1985) {imdb-tt0089881}.mkv",
              "https://torrentio.example/resolve/realdebrid/OLDKEY/h/0/Ran.mkv", 2'000'000'000);
    keyed.resolveURL = keyed.url;
    keyed.mirrorURLs = QStringList{QStringLiteral("https://t.example/sort=size|realdebrid=OLDKEY/resolve/m")};
    store->upsert(keyed);
    config->setRdKey(QStringLiteral("NEWKEY"));
    EXPECT_TRUE(drive(supervisor->writeConfig(movie(), supervisor->buildEntries().first)));
    const QByteArray written = readAll(movie()->configURL);
    EXPECT_FALSE(written.contains("OLDKEY"));
    EXPECT_FALSE(written.contains("realdebrid-key"));
    EXPECT_TRUE(written.contains("https://torrentio.example/resolve/realdebrid/NEWKEY/h/0/Ran.mkv"));
    EXPECT_TRUE(written.contains("sort=size|realdebrid=NEWKEY/resolve/m"));
}

TEST_F(EngineConfig, AChangeReloadsTheRunningEngineAndADeferralIsSentAgainAfterPlayback) {
    useFakeEngine();
    engine.on("POST", QStringLiteral("/control/reload"))
        .replies({FakeHttpServer::Reply::json(R"({"deferred":0})"),
                  FakeHttpServer::Reply::json(R"({"deferred":3})"),
                  FakeHttpServer::Reply::json(R"({"deferred":2})"), FakeHttpServer::Reply::json("{}"),
                  FakeHttpServer::Reply::withStatus(500), FakeHttpServer::Reply::json(R"({"deferred":0})")});
    const QString reloaded = QStringLiteral("[supervisor] reloaded engine (5 titles)");

    // No fingerprint yet: written and reloaded, a visible change.
    EXPECT_TRUE(apply().movieVisibleChanged);
    EXPECT_EQ(reloads(), 1);
    EXPECT_EQ(count(reloaded), 1);
    // Unchanged: nothing is written or sent.
    QFile::remove(movie()->configURL);
    EXPECT_EQ(apply(), EngineApplyResult{});
    EXPECT_EQ(reloads(), 1);
    EXPECT_FALSE(QFile::exists(movie()->configURL));

    // A visible change that the engine holds back while it plays the title.
    store->upsert(title("Ran (1985) {imdb-tt0089881}.mkv", "https://cdn.example/ran", 9000));
    const QString sixTitles = QStringLiteral("[supervisor] reloaded engine (6 titles)");
    EXPECT_FALSE(apply().movieVisibleChanged);
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] 3 changed title(s) in use — applying after playback")));
    EXPECT_TRUE(movie()->resendScheduled);
    // The same list goes again at the next apply; a second deferral starts no second resend.
    EXPECT_FALSE(apply().movieVisibleChanged);
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] 2 changed title(s) in use — applying after playback")));
    EXPECT_EQ(reloads(), 3);

    // 60 s on, a playback still holds the engines: the resend waits another 60 s.
    setPlaybackActive(true);
    advance(EngineSupervisor::kResendPause);
    QCoreApplication::processEvents();
    EXPECT_EQ(sync->runs, 0);
    setPlaybackActive(false);
    advance(EngineSupervisor::kResendPause);
    ASSERT_TRUE(spinUntil([&] { return sync->results.size() == 1; }));
    EXPECT_FALSE(movie()->resendScheduled);
    EXPECT_EQ(reloads(), 4);
    // That reload went through: the held-back visible change is reported now, once.
    EXPECT_TRUE(sync->results[0].movieVisibleChanged);
    EXPECT_EQ(count(sixTitles), 3);
    EXPECT_EQ(apply(), EngineApplyResult{});
    EXPECT_EQ(reloads(), 4);

    // A failed reload: not logged as reloaded, and the same list is sent again by the next apply, which
    // reports the change then.
    store->upsert(title("Ikiru (1952) {imdb-tt0044741}.mkv", "https://cdn.example/ikiru", 7000));
    EXPECT_FALSE(apply().movieVisibleChanged);
    EXPECT_TRUE(logged(QStringLiteral(
        "[supervisor] engine reload failed (HTTP 500) — the entries go again with the next apply")));
    EXPECT_EQ(count(QStringLiteral("[supervisor] reloaded engine (7 titles)")), 0);
    EXPECT_FALSE(movie()->lastConfigFingerprint);
    EXPECT_TRUE(apply().movieVisibleChanged);
    EXPECT_EQ(count(QStringLiteral("[supervisor] reloaded engine (7 titles)")), 1);
    EXPECT_EQ(reloads(), 6);
}

// A change while the series engine starts: the engine launched may have read its entries file already,
// so once it runs the list goes to it again with a reload, and Plex hears of the change only then.
TEST_F(EngineConfig, AChangeWhileTheSeriesEngineStartsReachesItOnceItRuns) {
    // The series engine's control port is two above the film engine's: the fake engine's.
    config->setControlURLString(QStringLiteral("http://127.0.0.1:%1").arg(engine.port() - 2));
    engine.on("POST", QStringLiteral("/control/reload")).reply(FakeHttpServer::Reply::json("{}"));
    const auto tv = supervisor->makeInstance(EngineInstance::Kind::tv);
    ASSERT_EQ(tv->controlURL.value_or(QUrl()).port(), engine.port());
    supervisor->setTvInstance(tv);
    // What the start does before it launches the engine: its list written, and remembered as sent.
    const QList<EngineEntry> launched = supervisor->buildEntries().second;
    tv->lastConfigFingerprint = configFingerprint(launched);
    tv->lastVisibleConfigFingerprint = visibleConfigFingerprint(launched);
    supervisor->setState(State::starting, *tv);

    store->upsert(thirdEpisode());
    EXPECT_FALSE(apply().tvVisibleChanged);
    EXPECT_TRUE(readAll(tv->configURL).contains("S01E03"));

    supervisor->setState(State::running, *tv);
    EXPECT_TRUE(apply().tvVisibleChanged);
    const QString reloaded = QStringLiteral("[tv-supervisor] reloaded engine (3 titles)");
    EXPECT_EQ(count(reloaded), 1);
    // Sent: the next apply has nothing more to send or report.
    EXPECT_FALSE(apply().tvVisibleChanged);
    EXPECT_EQ(count(reloaded), 1);
}

// The film engine may take a while to answer its reload: the series engine gets the list of the library
// as it is once that answer came, and stops when the last episode went meanwhile.
TEST_F(EngineConfig, TheSeriesEngineFollowsTheLibraryAsItIsOnceTheFilmEngineHasAnswered) {
    VirtualClock gate; // the film engine answers a reload only once the test moves this clock
    FakeHttpServer films{&gate}, series{&clock};
    ASSERT_TRUE(films.listenOn(controlPort) && series.listenOn(quint16(controlPort + 2)));
    for (FakeHttpServer* server : {&films, &series}) {
        server->on("POST", QStringLiteral("/control/reload")).reply(FakeHttpServer::Reply::json("{}"));
        server->on("POST", QStringLiteral("/control/budget")).reply(FakeHttpServer::Reply::json("{}"));
    }
    films.on("POST", QStringLiteral("/control/reload")).reply(FakeHttpServer::Reply::json("{}").after(1h));
    useFakeEngine(films);
    const auto tv = supervisor->makeInstance(EngineInstance::Kind::tv);
    supervisor->setTvInstance(tv);
    supervisor->setState(State::running, *tv);
    // An apply whose film list changed, with `meanwhile` done while the film engine takes it.
    const auto applyWhileTheFilmEngineReloads = [&](const std::function<void()>& meanwhile) {
        const int reloads = int(films.requestsTo(QStringLiteral("/control/reload")).size());
        auto applying = startTask(supervisor->applyConfig());
        ASSERT_TRUE(spinUntil([&] {
            return films.requestsTo(QStringLiteral("/control/reload")).size() > reloads &&
                   gate.sleeperCount() > 0;
        }));
        meanwhile();
        gate.advance(1h);
        ASSERT_TRUE(pumpUntil([&] { return applying.done(); }));
        applying.result();
    };

    applyWhileTheFilmEngineReloads([&] { store->upsert(thirdEpisode()); });
    EXPECT_EQ(count(QStringLiteral("[tv-supervisor] reloaded engine (3 titles)")), 1)
        << logLines().join(u'\n').toStdString();
    EXPECT_EQ(tv->state, State::running);

    store->upsert(title("Ran (1985) {imdb-tt0089881}.mkv", "https://cdn.example/ran", 9000));
    applyWhileTheFilmEngineReloads([&] { removeEpisodes(); });
    EXPECT_TRUE(
        logged(QStringLiteral("[tv-supervisor] no episodes remain in the library — stopping TV engine")))
        << logLines().join(u'\n').toStdString();
    EXPECT_EQ(tv->state, State::stopped);
    EXPECT_EQ(series.requestsTo(QStringLiteral("/control/reload")).size(), 1);
}

// The last episode gone: the running series engine stops and the film engine gets the whole budget.
TEST_F(EngineConfig, TheSeriesEngineStopsWithTheLastEpisode) {
    useFakeEngine();
    engine.on("POST", QStringLiteral("/control/reload")).reply(FakeHttpServer::Reply::json("{}"));
    engine.on("POST", QStringLiteral("/control/budget")).reply(FakeHttpServer::Reply::json("{}"));
    const auto tv = supervisor->makeInstance(EngineInstance::Kind::tv);
    supervisor->setTvInstance(tv);
    supervisor->setState(State::running, *tv);

    apply();
    EXPECT_TRUE(
        logged(QStringLiteral("[tv-supervisor] no episodes remain in the library — stopping TV engine")))
        << logLines().join(u'\n').toStdString();
    EXPECT_EQ(tv->state, State::stopped);
    EXPECT_EQ(supervisor->tvInstance(), tv);
    EXPECT_EQ(sync->runs, 0); // no pass applied anything beside the test's own apply
    ASSERT_TRUE(spinUntil([&] { return !engine.requestsTo(QStringLiteral("/control/budget")).isEmpty(); }));
    const auto body =
        QJsonDocument::fromJson(engine.requestsTo(QStringLiteral("/control/budget"))[0].body).object();
    EXPECT_EQ(body.value(QStringLiteral("cache_gb")).toDouble(), double(config->cacheLimitGB()));

    // Already stopped: nothing more happens.
    const auto lines = logLines().size();
    apply();
    EXPECT_EQ(logLines().size(), lines);
}

} // namespace
