#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

#include "SupervisorFixture.h"
#include "engine/PidText.h"
#include "support/FakeHttpServer.h"
#include "support/FileMode.h"

using namespace std::chrono_literals;
using namespace qm;
using namespace qm::test;

namespace {

using State = EngineSupervisor::State;

// Engines left running by an earlier run of the program, taken back by a new one.
class EngineAdoption : public SupervisorFixture {
  protected:
    void SetUp() override {
        config->setRdKey(QStringLiteral("RDKEY-1"));
        LibraryTitle film;
        film.name = QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv");
        film.url = QStringLiteral("http://127.0.0.1:9/heat"); // never read here
        film.size = 1234;
        store->upsert(film);
        setPlaybackActive(false);
    }
    void TearDown() override {
        setPlaybackActive(false);
        qunsetenv("QM_ENGINE_VERSION");
    }

    // The film engine as an earlier run left it: installed, launched with that run's list, and healthy.
    pid_t earlierEngine(const char* version) {
        qputenv("QM_ENGINE_VERSION", version);
        EngineSupervisor earlier(*config, *store, setup());
        earlier.install();
        QFile(earlier.movie()->configURL).open(QIODevice::WriteOnly); // no titles yet
        earlier.launch(earlier.movie());
        const pid_t pid = earlier.movie()->process->pid();
        auto health = startTask(earlier.waitForHealth(earlier.movie()));
        EXPECT_TRUE(pumpUntilFor(earlier, [&] { return health.done(); }));
        EXPECT_NO_THROW(health.result()) << "the earlier engine did not come up";
        qunsetenv("QM_ENGINE_VERSION");
        return pid; // the earlier supervisor goes; the engine keeps running
    }
    // A supervisor of this run that believes itself to be the given version.
    void thisRunIs(const QString& version) {
        auto s = setup();
        s.appVersion = version;
        remake(std::move(s));
    }
    QByteArray pidFile() const {
        QFile f(movie()->pidFileURL);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(EngineAdoption, AnEngineOfThisVersionIsAdoptedReloadedOnceAndWatched) {
    const pid_t pid = earlierEngine("1.4.0");
    thisRunIs(QStringLiteral("1.4.0"));
    QDir().mkpath(movie()->mountpoint);
    QDir().mkpath(data + QStringLiteral("/Library TV"));

    drive(supervisor->reclaimEnginesAtLaunch(false));
    const auto m = movie();
    ASSERT_EQ(supervisor->state(), State::running) << logLines().join(u'\n').toStdString();
    EXPECT_TRUE(
        logged(QStringLiteral("[supervisor] adopted the running engine (pid %1, dmnfs 1.4.0)").arg(pid)));
    EXPECT_EQ(m->adoptedPID, pid);
    EXPECT_FALSE(m->process);
    EXPECT_EQ(pidFile(), QByteArray::number(pid));
    EXPECT_EQ(m->launchedRDKey, QStringLiteral("RDKEY-1"));
    EXPECT_EQ(supervisor->entryCount(), 1);
    // What it serves was written and reloaded once; the next apply finds nothing to do.
    EXPECT_EQ(logLines().count(QStringLiteral("[supervisor] reloaded engine (1 titles)")), 1);
    EXPECT_TRUE(QFile(m->configURL).size() > 0);
    EXPECT_EQ(drive(supervisor->applyConfig()), EngineApplyResult{});

    // No series engine answered: nothing adopted there, and only its folder is cleared.
    ASSERT_TRUE(supervisor->tvInstance());
    EXPECT_EQ(supervisor->tvInstance()->state, State::stopped);
    EXPECT_TRUE(QFileInfo::exists(m->mountpoint));
    EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/Library TV")));

    // Same version: no replacement.
    advance(EngineSupervisor::kReplacementPause + 1s);
    EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] replacing the engine")));

    // Its exit is noticed although it is not our child.
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(spinUntil([&] {
        return logged(QStringLiteral(
            "[supervisor] engine exited unexpectedly (status -1); will restart (attempt 1/5) in 2s"));
    }));
    EXPECT_EQ(supervisor->state(), State::stopped);
    EXPECT_FALSE(m->adoptedPID);
}

TEST_F(EngineAdoption, AnEngineOfAnotherVersionIsReplacedAMinuteLaterOrAfterPlayback) {
    if (!fuseAvailable()) GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)";
    const pid_t pid = earlierEngine("1.4.0");
    thisRunIs(QStringLiteral("2.0.0"));
    config->setRdKey(QStringLiteral("RDKEY-2")); // changed while the program was closed
    drive(supervisor->reclaimEnginesAtLaunch(false));
    ASSERT_EQ(supervisor->state(), State::running) << logLines().join(u'\n').toStdString();
    EXPECT_FALSE(movie()->launchedRDKey); // the heartbeat restarts it for the new key

    const QString replacing =
        QStringLiteral("[supervisor] replacing the engine — it's dmnfs 1.4.0 and this is Quillmoor 2.0.0");
    setPlaybackActive(true);
    advance(EngineSupervisor::kReplacementPause);
    advance(EngineSupervisor::kReplacementPause);
    EXPECT_FALSE(logged(replacing));
    setPlaybackActive(false);
    advance(EngineSupervisor::kReplacementPause);
    ASSERT_TRUE(pumpUntil([&] { return supervisor->state() == State::running && movie()->process; }))
        << logLines().join(u'\n').toStdString();
    EXPECT_TRUE(logged(replacing));
    EXPECT_TRUE(spinUntil([&] { return !processAlive(pid); }));
    EXPECT_NE(movie()->process->pid(), pid);
    EXPECT_EQ(movie()->launchedRDKey, QStringLiteral("RDKEY-2"));
}

// Something else on the control port that answers like an engine, naming some other process: nothing is
// adopted, watched or signalled, and its pid file is only removed.
TEST_F(EngineAdoption, AProcessSquattingOnTheControlPortIsRefused) {
    FakeHttpServer squatter(&clock);
    QProcess bystander;
    bystander.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(bystander.waitForStarted());
    const auto other = QByteArray::number(bystander.processId());
    squatter.on("POST", QStringLiteral("/control/adopt"))
        .reply(
            FakeHttpServer::Reply::json(R"({"pid":)" + other + R"(,"version":"test","rd_key_sha256":""})"));
    config->setControlURLString(squatter.url(QStringLiteral("/")).toString());
    remake(setup());
    QDir().mkpath(data);
    QFile pid(movie()->pidFileURL);
    ASSERT_TRUE(pid.open(QIODevice::WriteOnly));
    pid.write(other);
    pid.close();

    drive(supervisor->reclaimEnginesAtLaunch(false));
    EXPECT_EQ(squatter.requestsTo(QStringLiteral("/control/adopt")).size(), 1);
    EXPECT_EQ(supervisor->state(), State::stopped);
    EXPECT_FALSE(movie()->adoptedPID);
    EXPECT_TRUE(logged(QStringLiteral(
        "[supervisor] not adopting what answers on the control port: it is not this program's engine")));
    EXPECT_FALSE(QFile::exists(movie()->pidFileURL));
    EXPECT_TRUE(processAlive(pid_t(bystander.processId())));
    bystander.kill();
    bystander.waitForFinished();
}

// The engine takes an owner only with the token its launcher kept in the data folder (readable by its user
// alone): another user's copy on the same ports cannot adopt it. Here the token is no longer the one the
// engine was given: the engine refuses, nothing is adopted, and the engine is ended as an orphan.
TEST_F(EngineAdoption, AnEngineIsAdoptedOnlyWithItsOwnersToken) {
    const pid_t pid = earlierEngine("test");
    const QString token = data + u'/' + EngineSupervisor::kOwnerTokenFile;
    EXPECT_EQ(fileMode(token), 0600);
    EXPECT_EQ(QFile(token).size(), 64);
    {
        QFile f(token);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(64, 'e'));
    }
    remake(setup());
    drive(supervisor->reclaimEnginesAtLaunch(false));
    EXPECT_EQ(supervisor->state(), State::stopped);
    EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] adopted")));
    QFile engineLog(movie()->engineLogPath());
    ASSERT_TRUE(engineLog.open(QIODevice::ReadOnly));
    EXPECT_TRUE(engineLog.readAll().contains("refused an adoption without its owner's token"));
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] cleaned up orphaned engine (pid %1)").arg(pid)));
    EXPECT_TRUE(spinUntil([&] { return !processAlive(pid); }));
}

// In UI-test mode nothing is adopted: the engine named by the pid file is ended and both folders go.
TEST_F(EngineAdoption, InUiTestModeTheOrphanIsEndedAndTheFoldersCleared) {
    const pid_t pid = earlierEngine("test");
    remake(setup());
    QDir().mkpath(movie()->mountpoint);
    QDir().mkpath(data + QStringLiteral("/Library TV"));
    QStringList hooks;
    supervisor->reclaimHooks.legacyMountpoints = [&](bool uiTest) {
        hooks << QStringLiteral("legacy %1").arg(uiTest);
        return QSet<QString>{dir.path() + QStringLiteral("/Movies/Quillmoor")};
    };
    QDir().mkpath(dir.path() + QStringLiteral("/Movies/Quillmoor"));
    supervisor->reclaimHooks.migrateLibraryToFixedPath = [&](bool uiTest) -> QCoro::Task<void> {
        hooks << QStringLiteral("migrate %1").arg(uiTest);
        co_return;
    };

    drive(supervisor->reclaimEnginesAtLaunch(true));
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] cleaned up orphaned engine (pid %1)").arg(pid)));
    EXPECT_TRUE(spinUntil([&] { return !processAlive(pid); }));
    EXPECT_EQ(supervisor->state(), State::stopped);
    EXPECT_FALSE(loggedStart(QStringLiteral("[supervisor] adopted")));
    EXPECT_FALSE(QFileInfo::exists(movie()->mountpoint));
    EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/Library TV")));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/Movies/Quillmoor")));
    EXPECT_EQ(hooks, (QStringList{QStringLiteral("legacy 1"), QStringLiteral("migrate 1")}));
}

// An earlier run left both engines running. Taking back the film engine asks for a Plex pass, whose
// configuration apply must not start a series engine of its own (killing the one still to be taken back):
// both are adopted.
TEST_F(EngineAdoption, BothEnginesAreAdoptedThoughTheFirstAdoptionAsksForAPass) {
    LibraryTitle episode;
    episode.name = QStringLiteral("Harbor (2021) {imdb-tt0300001}/Season 01/Harbor (2021) - s01e01.mkv");
    episode.url = QStringLiteral("http://127.0.0.1:9/harbor"); // never read here
    episode.size = 1234;
    episode.seriesImdbId = QStringLiteral("tt0300001");
    episode.season = 1;
    episode.episode = 1;
    store->upsert(episode);
    auto withSeries = setup();
    withSeries.tvNfsAddress = QStringLiteral("127.0.0.1:%1").arg(freePort());
    // Both engines healthy, launched by an earlier supervisor that is gone now.
    pid_t films = 0;
    pid_t series = 0;
    {
        EngineSupervisor earlier(*config, *store, withSeries);
        earlier.install();
        earlier.setTvInstance(earlier.makeInstance(EngineSupervisor::Kind::tv));
        for (const auto& instance : {earlier.movie(), earlier.tvInstance()}) {
            QFile(instance->configURL).open(QIODevice::WriteOnly);
            earlier.launch(instance);
            auto health = startTask(earlier.waitForHealth(instance));
            ASSERT_TRUE(pumpUntilFor(earlier, [&] { return health.done(); }));
        }
        films = earlier.movie()->process->pid();
        series = earlier.tvInstance()->process->pid();
    }
    remake(withSeries);

    drive(supervisor->reclaimEnginesAtLaunch(false));
    ASSERT_TRUE(pumpUntil([&] { return !supervisor->coordinator().working; }));
    EXPECT_TRUE(loggedStart(QStringLiteral("[supervisor] adopted the running engine (pid %1,").arg(films)))
        << logLines().join(u'\n').toStdString();
    EXPECT_TRUE(
        loggedStart(QStringLiteral("[tv-supervisor] adopted the running engine (pid %1,").arg(series)));
    EXPECT_FALSE(loggedStart(QStringLiteral("[tv-supervisor] launched engine")));
    EXPECT_EQ(supervisor->tvInstance()->adoptedPID, series);
    EXPECT_TRUE(processAlive(series));
}

} // namespace
