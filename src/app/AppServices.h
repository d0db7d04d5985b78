#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "engine/EngineSupervisor.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "session/AuthCoordinator.h"
#include "session/ViewServices.h" // names the services it holds

namespace qm::app {

// The program's long-lived services, made once, in the order they depend on one another, and held for
// the life of the process: the settings, the library, the engine supervisor (which makes the Plex sync
// coordinator and, on first use, the play-intent watcher), the catalog store, the server health model,
// the connect gate, the watch-now service (which goes before the supervisor it holds) and the
// poster-action hub. Back references between them are weak. No widgets: the window hands these to its
// views, and the tests run the program through this object alone.
//
// launch() brings the freshly made services into their working state once; stopForQuit() is what the
// program stops when it quits (the engines keep running and are adopted at the next launch).
class AppServices : public QObject {
    Q_OBJECT
  public:
    struct Setup {
        Clock* clock = nullptr; // Clock::shared()
        // The engines as the program runs them; tests point them at their own engine, ports and clock
        // (a clock left null takes `clock`).
        EngineSetup engine;
        // UI-test mode (QM_UITEST_HOME): nothing is adopted, and quitting ends the engines.
        bool uiTest = false;
        // Opens a web link in the user's browser (the desktop's URL opener, which this layer cannot
        // reach); none: watch-now links are not opened.
        std::function<void(const QUrl&)> openInBrowser;
        // Runs once the launch bootstrap has finished: where a subtitle job the previous run left
        // unfinished is resumed.
        std::function<void(AppServices&)> afterLaunch;
        Setup();
    };

    // The process-wide seams the services rely on: the release names of library records, the quality
    // levels of the settings, the stream providers the settings publish, and the data folder. Idempotent;
    // runs before the first settings store is made.
    static void prepareProcess();

    // The settings first, then the library and catalog files read side by side on worker threads, then
    // the graph.
    static QCoro::Task<std::unique_ptr<AppServices>> open(Setup setup = Setup());
    AppServices(std::unique_ptr<AppConfig> config, std::unique_ptr<LibraryStore> store,
                std::unique_ptr<CatalogStore> catalogStore, Setup setup = Setup(), QObject* parent = nullptr);
    ~AppServices() override;

    AppConfig& config() const { return *config_; }
    LibraryStore& store() const { return *store_; }
    EngineSupervisor& engine() const { return *engine_; }
    CatalogStore& catalogStore() const { return *catalogStore_; }
    QuillmoorViewModel& viewModel() const { return *vm_; }
    ConnectGate& connectGate() const { return *connectGate_; }
    WatchNowService& watchNow() const { return *watchNow_; }
    PosterActions& posterActions() const { return *posterActions_; }
    Clock& clock() const { return *clock_; }
    ViewServices viewServices() const;
    SettingsServices settingsServices() const;

    // The launch bootstrap, run once per process (a second call returns at once): the catalog store
    // joins the supervisor (with it the upkeep heartbeat and the network monitor start), the first catalog
    // refresh waits 120 s, subscriptions are completed, retired Plex collections go, the server health poll
    // starts, engines left running are adopted (or ended), orphaned titles are pruned, the engine starts when
    // it can, and a Plex pass, the Real-Debrid speed check and the resolve of lists that miss titles are
    // asked for. Then Setup::afterLaunch runs. Never throws.
    QCoro::Task<void> launch();
    bool launched() const { return launched_; }
    const TaskHandle& retireGroupingsTask() const { return retireGroupingsTask_; }

    // The connect sheet's "Connect": the sign-in made in the sheet (if any) and the Real-Debrid key
    // (trimmed of blanks and line breaks) go into the settings, the program's Plex section is made sure
    // of, a stopped or failed engine starts, the sheet closes, and the action waiting at the connect gate
    // runs if the user is now connected. Never throws.
    QCoro::Task<void> connect(std::optional<AuthCoordinator::PlexSignInResult> signIn, QString rdKey);

    // The source picker's completion for `target` with the title the picker made: the picker's slot is
    // emptied when it still holds that film, then the title is added at once when the user is connected, or waits at the connect gate
    // (the connect sheet opens) until they are.
    void applyPickedSource(const CatalogMeta& target, const LibraryTitle& picked);
    // Adds the picked title: the target joins the library collection (materialised if need be), the
    // title goes into the library, a Plex pass is asked for, and a subtitle file the title kept from an
    // earlier version is re-imported 4 s later.
    void addPickedTitle(const CatalogMeta& target, const LibraryTitle& picked);

    // What quitting stops: the play-intent watcher and the engine log tails. The engines keep running
    // with their folders mounted, except in UI-test mode, where both are unmounted and ended.
    void stopForQuit();

  private:
    static QCoro::Task<void> retireGroupings(QStringList names, QPointer<AppServices> self);

    Clock* clock_;
    bool uiTest_;
    bool launched_ = false;
    std::unique_ptr<AppConfig> config_;
    std::unique_ptr<LibraryStore> store_;
    std::unique_ptr<EngineSupervisor> engine_;
    std::unique_ptr<CatalogStore> catalogStore_;
    std::unique_ptr<QuillmoorViewModel> vm_;
    std::unique_ptr<ConnectGate> connectGate_;
    std::unique_ptr<WatchNowService> watchNow_; // after the supervisor: it goes first
    std::unique_ptr<PosterActions> posterActions_;
    std::function<void(AppServices&)> afterLaunch_;
    TaskHandle retireGroupingsTask_;
};

} // namespace qm::app
