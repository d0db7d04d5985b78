// Upkeep: the heartbeat's timing and what each beat does for failed engines, a changed Real-Debrid key,
// the recordings re-pick and lists that miss titles; and the handler of a network that comes back.
#include "PublishWorld.h"

#include "publish/Publishing.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using State = EngineState;

class UpkeepTest : public PublishWorld {
  protected:
    UpkeepTest() {
        // A start attempt fails at once, with a line that shows it was made.
        supervisor->setBundledEngine(std::nullopt);
        alsoPauses = {EngineSupervisor::kFirstBeat, EngineSupervisor::kBeatInterval};
        recordBatches();
        installUpkeep(*supervisor);
    }
    ~UpkeepTest() override { setPlaybackActive(false); }

    // A published list one of whose films is not in the library.
    CatalogCollection missing(int n) { return subscribe(n, {filmId(n)}, false); }
    void set(const EngineSupervisor::Instance& instance, State state) {
        supervisor->setState(state, *instance);
    }
    EngineSupervisor::Instance series() {
        if (!supervisor->tvInstance())
            supervisor->setTvInstance(supervisor->makeInstance(EngineSupervisor::Kind::tv));
        return supervisor->tvInstance();
    }
};

const QString kFilmDown = QStringLiteral("[supervisor] engine was down \u2014 starting it again");
const QString kSeriesDown = QStringLiteral("[tv-supervisor] engine was down \u2014 starting it again");
const QString kKeyChanged = QStringLiteral("[supervisor] Real-Debrid key changed \u2014 restarting engine");

TEST_F(UpkeepTest, BeatsAt180sThenEvery900sAndStartsAFailedEngineAgain) {
    missing(1);
    set(supervisor->movie(), State::failed);
    supervisor->movie()->restartAttempts = 5;
    supervisor->attach(catalog.get());
    EXPECT_EQ(supervisor->catalogStore(), catalog.get());
    EXPECT_EQ(supervisor->coordinator().catalogStore, catalog.get());

    ASSERT_TRUE(runUntil([&] { return logged(kFilmDown); }));
    EXPECT_EQ(now(), 180s);
    EXPECT_EQ(supervisor->movie()->restartAttempts, 0);
    // The start was made (and failed for want of an engine); nothing else runs while it is not running.
    ASSERT_TRUE(runUntil([&] {
        return logged(QStringLiteral("[supervisor] start failed: ") +
                      EngineSupervisor::kBundledEngineMissing);
    }));
    EXPECT_FALSE(supervisor->recordingsCheckedAt);
    EXPECT_TRUE(batches.isEmpty());

    ASSERT_TRUE(runUntil([&] { return logCount(kFilmDown) == 2; }));
    EXPECT_EQ(now(), 180s + 900s);

    // A stopped engine is left alone.
    ASSERT_TRUE(runUntil([&] { return supervisor->state() == State::failed; }));
    set(supervisor->movie(), State::stopped);
    ASSERT_TRUE(runUntil([&] { return now() >= 180s + 1800s; }));
    EXPECT_EQ(logCount(kFilmDown), 2);
    EXPECT_TRUE(batches.isEmpty());
}

// The film engine runs (launched with an earlier key) and the series engine has failed: the series
// engine is started again, the film engine restarted for the key, the recordings re-pick started and the
// lists that miss titles retried, but not one whose resolve runs already.
TEST_F(UpkeepTest, ABeatWhileTheFilmEngineRunsDoesEverything) {
    const CatalogCollection a = missing(1);
    const CatalogCollection b = missing(2);
    supervisor->resolvingIds.insert(b.id);
    set(supervisor->movie(), State::running);
    supervisor->movie()->launchedRDKey = QStringLiteral("EARLIERKEY");
    set(series(), State::failed);

    supervisor->heartbeatBeat(catalog.get());
    EXPECT_TRUE(logged(kSeriesDown));
    EXPECT_TRUE(logged(kKeyChanged));
    EXPECT_EQ(supervisor->recordingsCheckedAt, clock.now());
    EXPECT_TRUE(logged(QStringLiteral("[heartbeat] retrying 1 collection(s) with missing titles")));
    ASSERT_TRUE(runUntil([&] { return !batches.isEmpty(); }));
    EXPECT_EQ(batches, QList<QList<QUuid>>{{a.id}});
    // The restart stops the engine, then starts it with the current key.
    ASSERT_TRUE(runUntil([&] { return logCount(QStringLiteral("[supervisor] start failed")) == 1; }));
    EXPECT_LT(logLines().indexOf(QStringLiteral("[supervisor] engine stopped")),
              logLines().indexOf(QStringLiteral("[supervisor] start failed: ") +
                                 EngineSupervisor::kBundledEngineMissing));
}

// The recordings re-pick: at most every 12 hours, only with "Update titles already in Plex" on, and not
// while a re-pick runs.
TEST_F(UpkeepTest, RecordingsAreRepickedAtMostEvery12Hours) {
    set(supervisor->movie(), State::running);
    supervisor->movie()->launchedRDKey = config->rdKey();
    config->setRerankExisting(false);
    supervisor->heartbeatBeat(catalog.get());
    EXPECT_FALSE(supervisor->recordingsCheckedAt);

    config->setRerankExisting(true);
    supervisor->rerankTask = TaskHandle::start([](CancelToken token) -> QCoro::Task<void> {
        const Event never;
        co_await never.wait(token);
    });
    supervisor->heartbeatBeat(catalog.get());
    EXPECT_FALSE(supervisor->recordingsCheckedAt); // the next beat tries again
    supervisor->rerankTask.cancel();
    ASSERT_TRUE(runUntil([&] { return supervisor->rerankTask.isFinished(); }));

    const QDateTime first = clock.now();
    supervisor->heartbeatBeat(catalog.get());
    EXPECT_EQ(supervisor->recordingsCheckedAt, first);
    clock.inner.advance(43'200s);
    supervisor->heartbeatBeat(catalog.get());
    EXPECT_EQ(supervisor->recordingsCheckedAt, first);
    clock.inner.advance(1ms);
    supervisor->heartbeatBeat(catalog.get());
    EXPECT_EQ(supervisor->recordingsCheckedAt, clock.now());
}

TEST_F(UpkeepTest, AKeyRestartNeedsAKeyAnotherKeyAndNothingPlaying) {
    struct Case {
        std::optional<QString> launched;
        QString key;
        bool playing;
        bool restarts;
    };
    const Case cases[] = {
        {std::nullopt, QStringLiteral("RDKEY"), false, true}, // adopted without a matching digest
        {QStringLiteral("OLD"), QStringLiteral("RDKEY"), false, true},
        {QStringLiteral("RDKEY"), QStringLiteral("RDKEY"), false, false},
        {QStringLiteral("OLD"), QStringLiteral("RDKEY"), true, false},
        {QStringLiteral("OLD"), QString(), false, false},
    };
    for (const Case& c : cases) {
        const int before = logCount(kKeyChanged);
        set(supervisor->movie(), State::running);
        supervisor->movie()->launchedRDKey = c.launched;
        config->setRdKey(c.key);
        setPlaybackActive(c.playing);
        run(supervisor->restartIfKeyChanged());
        EXPECT_EQ(logCount(kKeyChanged) - before, c.restarts ? 1 : 0)
            << c.launched.value_or(QStringLiteral("none")).toStdString() << " " << c.key.toStdString() << " "
            << c.playing;
    }
}

TEST_F(UpkeepTest, TheNetworkComingBackRetriesWhatIsMissing) {
    const CatalogCollection list = missing(1);
    supervisor->followUpAttempts.insert(list.id, 3);
    supervisor->attach(catalog.get());
    quint64 check = supervisor->linkCheckTask.id();
    const auto scheduled = [&] { return supervisor->linkCheckTask.id() != check; };

    // The first report of a usable network after the start is no return. (The handler runs from the
    // event loop.)
    network.pathUpdated(true);
    EXPECT_FALSE(spinUntil(scheduled, 100ms));

    // Back while the engine is stopped: the speed check is scheduled, the counts stay, nothing is retried.
    network.pathUpdated(false);
    network.pathUpdated(true);
    ASSERT_TRUE(spinUntil(scheduled));
    EXPECT_EQ(supervisor->followUpAttempts.value(list.id), 3);
    EXPECT_TRUE(batches.isEmpty());

    // Back while it runs: the attempts are forgotten and the list is retried.
    set(supervisor->movie(), State::running);
    network.pathUpdated(false);
    network.pathUpdated(true);
    ASSERT_TRUE(spinUntil([&] { return !batches.isEmpty(); }));
    EXPECT_TRUE(supervisor->followUpAttempts.isEmpty());
    EXPECT_EQ(batches, QList<QList<QUuid>>{{list.id}});
    EXPECT_TRUE(
        logged(QStringLiteral("[supervisor] network back \u2014 retrying 1 collection(s) with missing "
                              "titles")));
}

// What the application installs: the migration for the launch reclaim, and the companion backfill
// following the setting.
TEST_F(UpkeepTest, InstallUpkeepWiresTheMigrationAndTheCompanionSetting) {
    ASSERT_TRUE(supervisor->reclaimHooks.legacyMountpoints);
    EXPECT_TRUE(supervisor->reclaimHooks.legacyMountpoints(false).isEmpty());
    run(supervisor->reclaimHooks.migrateLibraryToFixedPath(false));
    EXPECT_TRUE(defaults->boolValue(EngineSupervisor::kDidMigrateKey).value_or(false));

    const int passes = syncPasses;
    config->setQuality(3); // best: 4K first, companion versions on
    EXPECT_TRUE(config->companionVersions());
    EXPECT_EQ(syncPasses, passes + 2); // the change, and the backfill that finds no film
    EXPECT_TRUE(
        logged(QStringLiteral("[companions] backfill: every movie already carries its companion data")));
}

} // namespace
} // namespace qm::test
