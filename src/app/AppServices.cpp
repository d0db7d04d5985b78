#include "app/AppServices.h"

#include <QPointer>

#include "session/ConnectGate.h"
#include "session/PosterActions.h"
#include "session/QuillmoorViewModel.h"
#include "catalog/CatalogStore.h"
#include "catalogfetch/OnlineCatalogNetwork.h"
#include "core/AppConfig.h"
#include "core/DataFolder.h"
#include "core/LibraryStore.h"
#include "playback/OnDemandEpisodes.h"
#include "playback/PlayIntentWatcher.h"
#include "playback/WatchNowService.h"
#include "plex/PlexQuickActions.h"
#include "publish/Publishing.h"
#include "release/QualitySettings.h"
#include "release/ReleaseNameReader.h"
#include "resolve/ProviderPublishing.h"
#include "resolvepasses/ResolvePasses.h"

namespace qm::app {

namespace {
constexpr Millis kFirstRefreshDeferral{120'000};
constexpr double kLinkCheckDelaySeconds = 30;
constexpr double kSubtitleReimportDelaySeconds = 4;
} // namespace

AppServices::Setup::Setup() : uiTest(uiTestHome().has_value()) {}

void AppServices::prepareProcess() {
    ensureDataFolder();
    installQualityLevels();
    installReleaseNameReader();
    installProviderPublishing();
}

QCoro::Task<std::unique_ptr<AppServices>> AppServices::open(Setup setup) {
    prepareProcess();
    Clock& clock = setup.clock ? *setup.clock : Clock::shared();
    auto config = std::make_unique<AppConfig>();
    // Both files are read before either is awaited.
    QCoro::Task<std::unique_ptr<LibraryStore>> library =
        LibraryStore::open(supportFileURL(QStringLiteral("library.json")), clock);
    QCoro::Task<std::unique_ptr<CatalogStore>> catalog = CatalogStore::open(appSupportFolder(), clock);
    std::unique_ptr<LibraryStore> store = co_await std::move(library);
    std::unique_ptr<CatalogStore> catalogStore = co_await std::move(catalog);
    co_return std::make_unique<AppServices>(std::move(config), std::move(store), std::move(catalogStore),
                                            std::move(setup));
}

AppServices::AppServices(std::unique_ptr<AppConfig> config, std::unique_ptr<LibraryStore> store,
                         std::unique_ptr<CatalogStore> catalogStore, Setup setup, QObject* parent)
    : QObject(parent), clock_(setup.clock ? setup.clock : &Clock::shared()), uiTest_(setup.uiTest),
      config_(std::move(config)), store_(std::move(store)), afterLaunch_(std::move(setup.afterLaunch)) {
    EngineSetup engineSetup = std::move(setup.engine);
    if (!engineSetup.clock) engineSetup.clock = clock_;
    if (!engineSetup.makeIntentWatcher)
        engineSetup.makeIntentWatcher = PlayIntentWatcher::factory(&OnDemandEpisodes::forSupervisor);
    engine_ = std::make_unique<EngineSupervisor>(*config_, *store_, std::move(engineSetup));
    // The supervisor cannot link the work that resolves and publishes lists: it joins here.
    installResolvePasses(*engine_);
    installPublishing(*engine_);
    installUpkeep(*engine_);

    catalogStore_ = std::move(catalogStore);
    catalogStore_->setNetwork(std::make_shared<OnlineCatalogNetwork>(clock_));
    catalogStore_->setConfig(config_.get());

    vm_ = std::make_unique<QuillmoorViewModel>(*config_, clock_);
    vm_->setEngine(engine_.get());
    connectGate_ = std::make_unique<ConnectGate>();

    // Watch-now requests made while not connected wait at the connect gate (which, like the settings,
    // outlives the service). The service takes the supervisor's watching callback
    // (EngineSupervisor::onWatching) over, holding itself weakly.
    WatchNowSetup watchNowSetup;
    watchNowSetup.openInBrowser = std::move(setup.openInBrowser);
    watchNowSetup.connectPrompt = [gate = connectGate_.get(),
                                   config = config_.get()](std::function<void()> action) {
        gate->require(*config, std::move(action));
    };
    watchNow_ = std::make_unique<WatchNowService>(*config_, *store_, *catalogStore_, *engine_,
                                                  std::move(watchNowSetup));
    posterActions_ = std::make_unique<PosterActions>(*config_, *store_);
}

ViewServices AppServices::viewServices() const {
    return {vm_.get(),           config_.get(),   store_.get(),         catalogStore_.get(), engine_.get(),
            engine_->runState(), watchNow_.get(), posterActions_.get(), connectGate_.get()};
}

SettingsServices AppServices::settingsServices() const {
    return {vm_.get(), config_.get(), store_.get(), engine_.get(), engine_->runState()};
}

AppServices::~AppServices() {
    retireGroupingsTask_.cancel();
}

QCoro::Task<void> AppServices::launch() {
    if (std::exchange(launched_, true)) co_return;
    QPointer<AppServices> self(this);
    EngineSupervisor& engine = *engine_;
    CatalogStore& catalog = *catalogStore_;
    // The supervisor ends its requests as it goes, which resumes this launch while the services are
    // being taken down and `self` still reads alive: its own pointer says whether anything is left.
    QPointer<EngineSupervisor> engineAlive(&engine);
    const auto gone = [&] { return !self || !engineAlive; };

    // 1. The catalog store joins the supervisor: the upkeep heartbeat and the network monitor start, the
    // play-intent watcher is made and the store's two callbacks (a published list was synced, one lost
    // members) go to the supervisor.
    engine.attach(&catalog);

    // 2. No catalog refresh in the first two minutes.
    catalog.setRefreshDeferredUntil(clock_->now().addMSecs(kFirstRefreshDeferral.count()));

    // 3. Subscriptions the files imply are completed.
    catalog.materialiseAtLaunch();

    // 4. Plex collections queued for removal go in a task of their own. When this run's load set a
    // catalog file aside, the store knows fewer lists than the user has: nothing is retired or pruned.
    const bool catalogComplete = !catalog.didSetAsideStoreFile();
    const QStringList retired = catalog.retiredPlexGroupings();
    catalog.setRetiredPlexGroupings({});
    if (!retired.isEmpty() && catalogComplete)
        retireGroupingsTask_ =
            TaskHandle::start([retired, self](CancelToken) { return retireGroupings(retired, self); });

    // 5. The server health poll.
    vm_->startPolling();

    // 6. Engines left running by the previous run are adopted or ended.
    co_await engine.reclaimEnginesAtLaunch(uiTest_);
    if (gone()) co_return;

    // 7. Library titles no subscribed list holds any more.
    if (catalogComplete) engine.pruneOrphanedTitles(catalog.materialisedImdbIds());

    // 8. The engine starts when it can.
    if (engine.state() == EngineState::stopped && config_->isConfigured() && !config_->rdKey().isEmpty()) {
        co_await engine.start();
        if (gone()) co_return;
    }

    // 9. A Plex pass.
    engine.requestPlexSync();

    // 10. The Real-Debrid speed check 30 s on.
    engine.scheduleLinkCheck(kLinkCheckDelaySeconds);

    // 11. Paused lists are no longer held back.
    for (const CatalogCollection& collection : catalog.materialisedListCollections())
        if (collection.resolvePaused && catalog.stagingIds().contains(collection.id))
            catalog.unstage(collection.id);

    // 12. One resolve batch for the lists that miss titles.
    const QList<CatalogCollection> missing = engine.collectionsMissingTitles(catalog);
    if (!missing.isEmpty()) engine.resolveCollections(missing, &catalog, {}, false, nullptr);

    // Then what waits for the bootstrap: a subtitle job the previous run left unfinished resumes.
    if (afterLaunch_) afterLaunch_(*this);
}

QCoro::Task<void> AppServices::retireGroupings(QStringList names, QPointer<AppServices> self) {
    for (const QString& name : names) {
        if (!self) co_return;
        // One name ends before the next starts; a failure is logged by the retirement itself.
        co_await retireCollectionNow(name, std::nullopt, *self->config_, self->clock_);
    }
}

QCoro::Task<void> AppServices::connect(std::optional<AuthCoordinator::PlexSignInResult> signIn,
                                       QString rdKey) {
    QPointer<AppServices> self(this);
    if (signIn) AuthCoordinator::applySignIn(*signIn, *config_);
    config_->setRdKey(rdKey.trimmed());
    co_await AuthCoordinator::ensurePlexLibrary(*config_, clock_);
    if (!self) co_return;
    const EngineState state = engine_->state();
    if (state == EngineState::stopped || state == EngineState::failed) {
        QPointer<EngineSupervisor> engineAlive(engine_.get()); // as in launch()
        co_await engine_->start();
        if (!self || !engineAlive) co_return;
    }
    // The waiting action is taken before the sheet closes (closing drops it), and runs after, and only
    // when the settings now say the user is connected: a sign-in without a server name, say, is stored
    // but connects nothing, and the action needs both accounts.
    const ConnectGate::Action action = connectGate_->takePending();
    connectGate_->setPresented(false);
    if (action && ConnectGate::isConnected(*config_)) action();
}

void AppServices::applyPickedSource(const CatalogMeta& target, const LibraryTitle& picked) {
    // A pick outlives its sheet: by the time it lands the user may have opened the picker of another
    // film, which stays open.
    if (const auto& open = posterActions_->sourcePickerTarget(); open && open->id == target.id)
        posterActions_->setSourcePickerTarget(std::nullopt);
    QPointer<AppServices> self(this);
    connectGate_->require(*config_, [self, target, picked] {
        if (self) self->addPickedTitle(target, picked);
    });
}

void AppServices::addPickedTitle(const CatalogMeta& target, const LibraryTitle& picked) {
    if (const std::optional<CatalogCollection> library = catalogStore_->materialiseLibraryIfNeeded())
        catalogStore_->addTitles({target}, library->id);
    const LibraryTitle stored = engine_->store().upsert(picked);
    engine_->requestPlexSync();
    if (stored.subtitlePath) engine_->requestSubtitleReimport(stored, kSubtitleReimportDelaySeconds);
}

void AppServices::stopForQuit() {
    if (uiTest_) {
        engine_->prepareForQuit();
        return;
    }
    if (PlayIntentWatching* watcher = engine_->intentWatcher()) watcher->stop();
    for (const EngineSupervisor::Instance& instance : {engine_->movie(), engine_->tvInstance()})
        if (instance) instance->logTask.cancel();
}

} // namespace qm::app
