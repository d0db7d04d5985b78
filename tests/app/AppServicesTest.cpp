#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include "app/AppServices.h"
#include "app/AppWorld.h"
#include "session/PosterActions.h"
#include "session/ConnectGate.h"
#include "session/QuillmoorViewModel.h"
#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/DataFolder.h"
#include "core/LibraryStore.h"
#include "core/LogFile.h"
#include "core/SettingsDefaults.h"
#include "engine/EngineLog.h"
#include "engine/NetworkReach.h"
#include "playback/WatchNowService.h"
#include "plex/LibraryKind.h"
#include "support/ClockDriver.h"
#include "support/FakePlexServer.h"
#include "support/LocalProcesses.h"
#include "support/RunTask.h"

namespace qm::test {
namespace {

// The test runs in UI-test mode (QM_UITEST_HOME set by ctest), so the data folder is that home.
TEST(AppServices, OpenReadsTheStoresOfTheDataFolderAndWiresTheServices) {
    const QString home = appSupportFolder();
    QDir(home).removeRecursively();

    const std::unique_ptr<app::AppServices> services = runTask(app::AppServices::open());
    EXPECT_EQ(settingsDefaults()->stringValue(AppConfig::Keys::clientIdentifier),
              services->config().clientIdentifier());
    EXPECT_FALSE(services->config().clientIdentifier().isEmpty());
    EXPECT_EQ(services->store().fileURL(), home + QStringLiteral("/library.json"));
    EXPECT_EQ(services->catalogStore().directory(), home);
    EXPECT_EQ(services->catalogStore().collections().size(), 2); // the two system collections
    // The back references are there, and weak.
    EXPECT_EQ(services->catalogStore().config(), &services->config());
    EXPECT_EQ(services->viewModel().engine(), &services->engine());
    EXPECT_EQ(services->engine().state(), EngineState::stopped);
    EXPECT_FALSE(services->launched());

    // Watch-now: a request made before the user connected waits at the connect gate, and what Plex plays
    // reaches the service through the supervisor.
    CatalogMeta film;
    film.id = QStringLiteral("tt0000042");
    film.name = QStringLiteral("Harbour Lights");
    services->watchNow().watch(film);
    EXPECT_TRUE(services->connectGate().isPresented());
    EXPECT_TRUE(services->connectGate().hasPending());
    EXPECT_TRUE(services->watchNow().jobs().isEmpty());
    ASSERT_TRUE(services->engine().onWatching);
    services->engine().onWatching(
        {QStringLiteral("Tide (2020) {imdb-tt0000077}/Season 02/Tide (2020) - s02e05.mkv")});
    EXPECT_EQ(services->watchNow().lastStartedEpisode().value(QStringLiteral("tt0000077")),
              (WatchNowService::EpisodeMark{2, 5}));
}

// A signed-in user without a Real-Debrid key, whose catalog queued a Plex collection for removal and
// holds a paused list that is still staged.
TEST(AppServices, TheLaunchRetiresQueuedCollectionsUnstagesPausedListsAndStartsNoEngineWithoutAKey) {
    QTemporaryDir dir;
    RecordingClock& clock = keptClock();
    FakePlexServer plex(&clock.inner);
    const QString section = plex.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"),
                                            {libraryFolderPath(LibraryKind::movie)});
    plex.addCollection(section, QStringLiteral("Old list"), {});

    SecretStore secrets(nullptr, dir.filePath(QStringLiteral("secrets.json")));
    const auto defaults = std::make_shared<DefaultsStore>(dir.filePath(QStringLiteral("settings.json")));
    auto config = std::make_unique<AppConfig>(defaults, secrets);
    config->setToken(plex.token);
    config->setPmsURLString(plex.baseURL().toString());
    auto store = std::make_unique<LibraryStore>(dir.filePath(QStringLiteral("library.json")), clock);
    auto catalog = std::make_unique<CatalogStore>(dir.filePath(QStringLiteral("data")), clock);
    CatalogCollection paused;
    paused.id = QUuid::createUuid();
    paused.name = QStringLiteral("Paused");
    paused.itemImdbIds = {QStringLiteral("tt0000001")};
    catalog->upsertCollection(paused);
    catalog->materialise(paused.id, 0, true);
    catalog->setResolvePaused(true, paused.id);
    ASSERT_TRUE(catalog->stagingIds().contains(paused.id));
    catalog->setRetiredPlexGroupings({QStringLiteral("Old list")});

    NetworkReach network(false);
    app::AppServices::Setup setup;
    setup.clock = &clock;
    setup.engine.dataFolder = dir.filePath(QStringLiteral("data"));
    setup.engine.network = &network;
    setup.engine.defaults = defaults;
    LogFile log(dir.filePath(QStringLiteral("logs")));
    setup.engine.logFile = &log;
    app::AppServices services(std::move(config), std::move(store), std::move(catalog), setup);
    drive(services.launch(), clock, Millis(400));
    EXPECT_TRUE(services.launched());

    EXPECT_TRUE(services.catalogStore().retiredPlexGroupings().isEmpty());
    EXPECT_TRUE(spinUntil([&] { return services.retireGroupingsTask().isFinished(); }));
    EXPECT_TRUE(plex.collections().isEmpty());
    EXPECT_FALSE(services.catalogStore().stagingIds().contains(paused.id));
    EXPECT_EQ(services.engine().state(), EngineState::stopped);
    EXPECT_TRUE(services.viewModel().isPolling());
    EXPECT_EQ(services.catalogStore().refreshDeferredUntil(), clock.now().addSecs(120));
    EXPECT_EQ(services.engine().catalogStore(), &services.catalogStore());
    // The upkeep runs: the one-time library migration asked the server, the heartbeat waits for its
    // first beat, and the network is watched.
    EXPECT_TRUE(services.engine().log()->lines().join(u'\n').contains(
        QStringLiteral("[supervisor] migrated library to fixed location")));
    EXPECT_FALSE(services.engine().heartbeatTask.isFinished());
    EXPECT_TRUE(network.isStarted());

    // A second launch does nothing.
    runTask(services.launch());
}

// The program quits while the launch waits for a running engine to answer its adoption: the supervisor
// going ends that request, and the launch, resumed while the services are being taken down, touches
// none of them. The engine is this data folder's, found listening on its port, and stopped, so it takes
// the request and never answers.
TEST(AppServices, ServicesThatGoWhileTheLaunchAdoptsAnEngineEndItUntouched) {
    QTemporaryDir dir;
    VirtualClock clock;
    const QString data = dir.filePath(QStringLiteral("data"));
    const QString installed = data + QStringLiteral("/dmnfs");
    const QString entries = data + QStringLiteral("/entries.json");
    ASSERT_TRUE(QDir().mkpath(data));
    ASSERT_TRUE(QFile::copy(QStringLiteral(DMNFS_BINARY), installed));
    ASSERT_TRUE(QFile(entries).open(QIODevice::WriteOnly));
    const quint16 control = freePort();
    QProcess engine;
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("DM_RD_KEY"), QString());
    environment.insert(QStringLiteral("DM_CONTROL_TOKEN"), QStringLiteral("owner"));
    engine.setProcessEnvironment(environment);
    engine.start(installed, {QStringLiteral("-config"), entries, QStringLiteral("-nfs"),
                             QStringLiteral("127.0.0.1:%1").arg(freePort()), QStringLiteral("-control"),
                             QStringLiteral("127.0.0.1:%1").arg(control), QStringLiteral("-mount"),
                             data + QStringLiteral("/Library"), QStringLiteral("-log"),
                             data + QStringLiteral("/engine.log")});
    ASSERT_TRUE(engine.waitForStarted());
    const auto pid = pid_t(engine.processId());
    ASSERT_TRUE(spinUntil([&] { return portAccepts(control) || engine.state() != QProcess::Running; }));
    ASSERT_EQ(engine.state(), QProcess::Running) << "the engine did not start";
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    SecretStore secrets(nullptr, dir.filePath(QStringLiteral("secrets.json")));
    auto config = std::make_unique<AppConfig>(
        std::make_shared<DefaultsStore>(dir.filePath(QStringLiteral("settings.json"))), secrets);
    config->setControlURLString(QStringLiteral("http://127.0.0.1:%1").arg(control));
    auto store = std::make_unique<LibraryStore>(dir.filePath(QStringLiteral("library.json")), clock);
    auto catalog = std::make_unique<CatalogStore>(data, clock);

    app::AppServices::Setup setup;
    setup.clock = &clock;
    setup.uiTest = false;
    setup.engine.dataFolder = data;
    auto services =
        std::make_unique<app::AppServices>(std::move(config), std::move(store), std::move(catalog), setup);
    auto launch = startTask(services->launch());
    // The adoption waits for the answer from the moment the engine is found, in a turn of the loop.
    ASSERT_TRUE(spinUntil([&] { return services->engine().state() == EngineState::starting; }));
    EXPECT_FALSE(launch.done());

    services.reset();
    EXPECT_TRUE(launch.done());
    EXPECT_EQ(clock.sleeperCount(), 0);
    engine.kill();
    engine.waitForFinished();
}

TEST(ConnectGate, AnActionWaitsForTheUserToConnectAndIsDroppedWhenTheSheetClosesWithoutIt) {
    QTemporaryDir dir;
    SecretStore secrets(nullptr, dir.filePath(QStringLiteral("secrets.json")));
    AppConfig config(std::make_shared<DefaultsStore>(dir.filePath(QStringLiteral("settings.json"))), secrets);
    ConnectGate gate;
    QStringList ran;

    config.setToken(QStringLiteral("tok"));
    config.setPlexServerName(QStringLiteral("Den")); // signed in, but no Real-Debrid key yet
    gate.require(config, [&] { ran << QStringLiteral("first"); });
    gate.require(config, [&] { ran << QStringLiteral("second"); });
    EXPECT_TRUE(gate.isPresented());
    EXPECT_TRUE(ran.isEmpty());
    // The consumer takes the action before it closes the sheet, then runs it once.
    const ConnectGate::Action action = gate.takePending();
    gate.setPresented(false);
    action();
    EXPECT_EQ(ran, QStringList({QStringLiteral("second")}));
    EXPECT_FALSE(gate.hasPending());

    // Declined: closing drops it, also when the sheet was closed already.
    gate.require(config, [&] { ran << QStringLiteral("declined"); });
    gate.setPresented(false);
    EXPECT_FALSE(gate.hasPending());
    gate.setPresented(false);

    config.setRdKey(QStringLiteral("KEY"));
    gate.require(config, [&] { ran << QStringLiteral("at once"); });
    EXPECT_EQ(ran, QStringList({QStringLiteral("second"), QStringLiteral("at once")}));
    EXPECT_FALSE(gate.isPresented());
}

// A pick that lands after the user opened the picker of another film adds its title but leaves that
// picker open; the film's own picker closes.
TEST(AppServices, ALatePickClosesOnlyItsOwnFilmsPicker) {
    AppWorld world([](AppConfig& config, LibraryStore&, CatalogStore&) { AppWorld::signIn(config, true); });
    PosterActions& hub = world.services->posterActions();
    const CatalogMeta first = film("tt7000001", "Harbour Lights"), second = film("tt7000002", "Low Tide");
    hub.setSourcePickerTarget(second);
    world.services->applyPickedSource(first, libraryTitle("Harbour Lights (2021) {imdb-tt7000001}.mkv"));
    EXPECT_EQ(hub.sourcePickerTarget(), second);
    EXPECT_EQ(world.library().titles().size(), 1);

    world.services->applyPickedSource(second, libraryTitle("Low Tide (2021) {imdb-tt7000002}.mkv"));
    EXPECT_FALSE(hub.sourcePickerTarget());
    EXPECT_EQ(world.library().titles().size(), 2);
}

} // namespace
} // namespace qm::test
