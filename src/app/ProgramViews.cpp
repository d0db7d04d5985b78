/*
 * Joins the program's views to its services: factories build the connect sheet, the Settings
 * window, the pickers, the walls and the main shell, and hand each the service pointers and
 * callbacks it works with. A finished shell comes about in two ways: makeMainShell(services) wires
 * everything at once, while makeMainShell() builds the shell over empty services and
 * attachMainShell later puts the real ones into it. Views ask for a sheet by setting a target on
 * the poster-action hub, whose change signal makes the root view call the matching factory. Many
 * callbacks hold a QPointer and test it when they run, since they can be called after the object
 * is gone.
 */
#include "app/ProgramViews.h"

#include <QPointer>

#include "session/AuthCoordinator.h"
#include "session/ConnectGate.h"
#include "app/DiagnosticsExport.h"
#include "session/PosterActions.h"
#include "browse/PlaygroundView.h"
#include "catalog/CatalogStore.h"
#include "catalog/CinemetaLists.h"
#include "core/ActivityLog.h"
#include "core/AppConfig.h"
#include "core/CatalogOutage.h"
#include "core/LibraryStore.h"
#include "engine/EngineSupervisor.h"
#include "engine/NetworkReach.h"
#include "pickers/EpisodePickerView.h"
#include "pickers/StreamPickerSheet.h"
#include "platform/StoreHealth.h"
#include "platform/Tasks.h"
#include "platform/desktop/UrlOpener.h"
#include "plex/PlexQuickActions.h"
#include "settings/AddSubtitlesSheet.h"
#include "settings/SettingsView.h"
#include "settings/SharedSubtitleJob.h"
#include "shell/ActivityTab.h"
#include "shell/ConnectSheet.h"
#include "shell/RDTokenField.h"
#include "subtitles/run/SubtitleRun.h"
#include "ui/ExternalUrl.h"
#include "ui/Theme.h"
#include "walls/CollectionsWallView.h"

namespace qm::app {

namespace {
QWidget* makeConnectSheet(AppServices& services) {
    AppConfig& config = services.config();
    QPointer<AppServices> owner(&services);
    // The sign-in opens the Plex page in the browser; "Connect" is the services' connect.
    shell::ConnectSheetModel::SignIn signIn = [&config](std::function<void(const QString&)> status,
                                                        CancelToken token) {
        // The client identifier is read when the user signs in, not when the sheet is made. It
        // comes through a plain reference, so the configuration has to outlive the sheet.
        return AuthCoordinator::signInWithPlex(
            config.clientIdentifier(), std::move(status), [](const QUrl& page) { ui::openExternalURL(page); },
            std::move(token));
    };
    shell::ConnectSheetModel::Connect connect =
        [owner](std::optional<AuthCoordinator::PlexSignInResult> result, QString key) -> QCoro::Task<void> {
        // The services are tested at the moment of connecting, before anything is awaited; if they
        // are gone, the task ends without doing anything.
        if (owner) co_await owner->connect(std::move(result), std::move(key));
    };
    return new shell::ConnectSheet(config, services.connectGate(), std::move(signIn), std::move(connect));
}

// Takes the parts that settingsParts fills and adds the one that needs the services, the
// diagnostics export. The services struct is copied into that callback, which runs long after this
// call has returned.
QWidget* makeSettings(const SettingsServices& services) {
    settings::SettingsParts parts = settingsParts();
    parts.exportDiagnostics = [services] {
        // The snapshot is taken when the user exports, so the report shows the engine as it is
        // then and not as it was when the window opened. Without an engine the fields keep their
        // defaults.
        DiagnosticsExporter::EngineSnapshot engine;
        if (services.engine) {
            engine.state = rawValue(services.engine->state());
            engine.lastError = services.engine->lastError();
            engine.entryCount = services.engine->entryCount();
        }
        exportDiagnostics(nullptr, DiagnosticsExporter::Sources::collect(*services.config, *services.store, engine));
    };
    settings::SettingsModel::Setup setup;
    // Web pages and the feedback mail (mailto) through the desktop.
    setup.openURL = [](const QUrl& url) { return UrlOpener::shared().open(url); };
    return settings::makeSettingsWindow(services, std::move(parts), std::move(setup));
}
} // namespace

// Fills only the parts that can be made without the services. Each is a factory that the Settings
// window calls with its own callback, so the widgets know nothing of the settings model.
settings::SettingsParts settingsParts() {
    settings::SettingsParts parts;
    // The field checks each complete token with the account service; the Settings window's model decides
    // from what the check found whether the key is stored.
    parts.tokenField = [](const QString& key,
                          std::function<void(const QString&, const AuthCoordinator::RealDebridKeyCheck&)> checked)
        -> QWidget* {
        auto* field = new shell::RDTokenField(key);
        // The field is sender and context in one, so the connection and the callback stored in it
        // go when the field is deleted.
        QObject::connect(field, &shell::RDTokenField::keyChecked, field, std::move(checked));
        return field;
    };
    parts.signInButton = [](std::function<void()> action) -> QWidget* {
        auto* button = new shell::PlexSignInButton;
        QObject::connect(button, &shell::PlexSignInButton::clicked, button, std::move(action));
        return button;
    };
    // The day's events and the play sessions, with the banner of an engine that stopped restarting and
    // that of the store files that cannot be saved.
    parts.activityTab = [](EngineSupervisor* engine, std::function<void()> onExportDiagnostics) -> QWidget* {
        auto* tab = shell::ActivityTab::forEngine(ActivityLog::shared(), engine, std::move(onExportDiagnostics));
        tab->followStoreHealth(StoreHealth::shared());
        return tab;
    };
    return parts;
}

// The root view calls the three sheet factories only while the field behind the sheet holds a
// value, and the settings factory only when no Settings window is open. A factory that returns
// null opens nothing.
RootView::Sheets programSheets() {
    RootView::Sheets sheets;
    sheets.connect = &makeConnectSheet;
    sheets.sourcePicker = [](const CatalogMeta& film, std::function<void(const LibraryTitle&)> onPick,
                             const ViewServices& services) -> QWidget* {
        // Both are dereferenced below to build the picker's services, so without either one no
        // sheet opens.
        if (!services.config || !services.engine) return nullptr;
        pickers::StreamPickerModel::Inputs inputs;
        inputs.imdbId = film.id;
        inputs.movieTitle = film.name;
        inputs.movieYear = film.year;
        inputs.onPick = std::move(onPick);
        // Closing empties the slot only while it still holds this film.
        QPointer<PosterActions> hub(services.posterActions);
        // The film's id is copied into the closing callback because the reference ends with this
        // call. If the picker for film A closes after the hub was pointed at film B, the ids
        // differ and the request for B stays; with A still in the slot, it is emptied.
        return new pickers::StreamPickerSheet(
            std::move(inputs),
            pickers::StreamPickerModel::Services::program(*services.config, *services.engine, services.catalogStore),
            [hub, id = film.id] {
                if (hub && hub->sourcePickerTarget() && hub->sourcePickerTarget()->id == id)
                    hub->setSourcePickerTarget(std::nullopt);
            });
    };
    // A window onto the one shared subtitle job: the sheet starts and stops it and never owns it.
    sheets.addSubtitles = [](const LibraryTitle& title, std::function<void()> onClose,
                             const ViewServices& services) -> QWidget* {
        if (!services.config || !services.engine) return nullptr;
        return settings::makeAddSubtitlesSheet(
            title, std::move(onClose),
            new settings::SharedSubtitleJob(SubtitleRun::shared(), services.engine, services.config));
    };
    sheets.settings = &makeSettings;
    return sheets;
}

BrowseServices browseServices(AppServices& services) {
    const ViewServices views = services.viewServices();
    BrowseServices browse;
    browse.catalogStore = views.catalogStore;
    browse.library = views.store;
    browse.watchNow = views.watchNow;
    browse.engine = views.engine;
    // With no engine the process-wide network watcher stands in, so the pointer is never null and
    // can be used on the next line untested.
    browse.network = views.engine ? &views.engine->networkReach() : &NetworkReach::shared();
    browse.network->watch();
    QPointer<PosterActions> hub = views.posterActions;
    // The hub carries the settings and the library the Plex lookups need.
    browse.openInPlex = [hub](const QString& id, bool isShow) {
        if (hub)
            openInPlex(id, isShow, hub->config(), hub->store(), [](const QUrl& page) { ui::openExternalURL(page); });
    };
    browse.chooseSource = [hub](const CatalogMeta& meta) {
        // Setting the target is all that is needed: the root view's source picker follows the
        // hub's signal and opens for this title. The subtitle target below works the same way.
        if (hub) hub->setSourcePickerTarget(meta);
    };
    browse.addSubtitles = [hub](const LibraryTitle& title) {
        if (hub) hub->setSubtitleTarget(title);
    };
    QPointer<AppServices> owner(&services);
    browse.episodePicker = [owner](const CatalogMeta& series, WatchNowService& watchNow, QWidget* parent) -> QWidget* {
        if (!owner) return nullptr;
        // The services are asked for again at each opening rather than taken from the copy made
        // above, so the picker gets the ones that are there at that moment.
        const ViewServices current = owner->viewServices();
        pickers::EpisodePickerModel::Services picker;
        picker.catalogStore = current.catalogStore;
        picker.store = current.store;
        picker.config = current.config;
        picker.engine = current.engine;
        return pickers::makeEpisodePicker(series, watchNow, picker, parent);
    };
    return browse;
}

namespace {
// Needs a catalog store, which is dereferenced for the directory of lists. Both callers test for
// it: programWalls before it offers this wall, attachMainShell before it sets it.
shell::WallView makeCollectionsWall(AppServices& services, const QString& mediaType) {
    const ViewServices views = services.viewServices();
    CollectionsWallServices wall;
    wall.actions.store = views.catalogStore;
    wall.actions.config = views.config;
    QPointer<ConnectGate> gate = views.connectGate;
    QPointer<AppConfig> config = views.config;
    wall.actions.whenConnected = [gate, config](std::function<void()> run) {
        // The action is handed to the connect gate rather than run here. If the gate or the
        // configuration is gone, it is dropped.
        if (gate && config) gate->require(*config, std::move(run));
    };
    // Without an engine the unsubscribe action stays empty. With one, it runs as a task, and the
    // engine is tested again when that task starts.
    if (views.engine) {
        QPointer<EngineSupervisor> engine = views.engine;
        QPointer<CatalogStore> store = views.catalogStore;
        wall.actions.unsubscribe = [engine, store](CatalogCollection collection) {
            TaskHandle::start([engine, store, collection](CancelToken) -> QCoro::Task<void> {
                if (engine) co_await engine->unsubscribe(collection, store);
            });
        };
    }
    // The one directory of subscribable lists, beside the catalog store, kept by the wall.
    auto* lists = new CinemetaLists(*views.catalogStore);
    wall.lists = lists;
    // Lists without previews, and a directory built while Cinemeta was out of reach, are asked again
    // as soon as the network is back.
    NetworkReach& reach = views.engine ? views.engine->networkReach() : NetworkReach::shared();
    reach.watch();
    QObject::connect(&reach, &NetworkReach::restored, lists, &CinemetaLists::networkRestored);
    // The capture replaces the reference with a QPointer, as the wall may ask after the watcher is
    // gone. A missing watcher counts as online; one that is there gives its own answer.
    wall.online = [reach = QPointer<NetworkReach>(&reach)] { return !reach || reach->online(); };
    // A directory that cannot be built is an outage of the catalog service; only an answer to one of the
    // directory's requests ends it (not a flag read while the lists change theirs).
    QObject::connect(lists, &CinemetaLists::catalogFailed, &CatalogOutage::shared(), &CatalogOutage::failed);
    QObject::connect(lists, &CinemetaLists::catalogAnswered, &CatalogOutage::shared(),
                     &CatalogOutage::answered);
    auto* view = new CollectionsWallView(std::move(wall), mediaType);
    // The wall had to carry the pointer before the view existed, so the parent is set only now. As
    // a child, the directory is deleted in the base class's destructor, after the view's own
    // destructor has run, so the view can use it to the end.
    lists->setParent(view);
    QPointer<CollectionsWallView> shown(view);
    return {view,
            [shown](bool active) {
                if (shown) shown->setActive(active);
            },
            [shown](const QString& type) {
                if (shown) shown->setMediaType(type);
            }};
}
} // namespace

shell::WallFactories programWalls(AppServices& services) {
    shell::WallFactories walls;
    QPointer<AppServices> owner(&services);
    walls.browse = [owner](PlaygroundStore& store) {
        // If the services are gone when the shell asks for the wall, it is built over empty ones,
        // as it is before the services are open.
        auto* view = new PlaygroundView(store, owner ? browseServices(*owner) : BrowseServices());
        QPointer<PlaygroundView> shown(view);
        // A browse wall is bound to one store, movies or shows, so it has no media type to switch
        // and the last callback stays empty.
        return shell::WallView{view, [shown](bool active) {
                                   if (shown) shown->setActive(active);
                               },
                               {}};
    };
    // Whether there is a collections wall is settled here, once: without a catalog store the
    // factory is left unset.
    if (services.viewServices().catalogStore)
        walls.collections = [owner](const QString& mediaType) {
            return owner ? makeCollectionsWall(*owner, mediaType) : shell::WallView{};
        };
    return walls;
}

// The jobs model pulls: it gets one function that reads the whole state afresh and one that stops
// the run, and the signals below only tell it to read again. Each call adds another set of
// connections, so a model should follow a run once.
void followSubtitleRun(shell::JobsModel& jobs, SubtitleRun& run) {
    QPointer<SubtitleRun> job(&run);
    jobs.setSubtitleJob(
        [job] {
            shell::SubtitleJobState state;
            // A run that is gone gives the default state rather than the last one seen.
            if (!job) return state;
            state.running = job->running();
            state.stopping = job->stopping();
            state.titleName = job->titleName();
            state.titleId = job->titleId();
            state.percent = job->percent();
            state.phase = job->phase();
            state.startedAt = job->startedAt();
            return state;
        },
        [job] {
            if (job) job->stop();
        });
    // Each field the row shows announces its change.
    QPointer<shell::JobsModel> model(&jobs);
    const auto changed = [model] {
        if (model) model->subtitleJobChanged();
    };
    // A field added to the state above needs its change signal here too, or the row keeps showing
    // the old value until another field changes.
    QObject::connect(&run, &SubtitleRun::runningChanged, &jobs, changed);
    QObject::connect(&run, &SubtitleRun::stoppingChanged, &jobs, changed);
    QObject::connect(&run, &SubtitleRun::titleNameChanged, &jobs, changed);
    QObject::connect(&run, &SubtitleRun::titleIdChanged, &jobs, changed);
    QObject::connect(&run, &SubtitleRun::percentChanged, &jobs, changed);
    QObject::connect(&run, &SubtitleRun::phaseChanged, &jobs, changed);
    QObject::connect(&run, &SubtitleRun::startedAtChanged, &jobs, changed);
}

QWidget* makeMainShell() {
    shell::WallFactories walls;
    walls.browse = [](PlaygroundStore& store) {
        auto* view = new PlaygroundView(store, BrowseServices());
        QPointer<PlaygroundView> shown(view);
        return shell::WallView{view, [shown](bool active) {
                                   if (shown) shown->setActive(active);
                               },
                               {}};
    };
    // The collections wall needs the catalog store: its place stays blank until then.
    walls.collections = [](const QString&) {
        auto* blank = new QWidget;
        // The blank widget paints its own background, so nothing behind it shows through.
        blank->setAutoFillBackground(true);
        return shell::WallView{blank, {}, {}};
    };
    return new shell::MainShellView(std::move(walls));
}

namespace {
// A browse wall's first load that fails is an outage of the catalog service, one tried again that loads
// ends it; a wall that failed before the services were open is told at once.
void reportCatalogOutages(PlaygroundStore& store) {
    const QPointer<PlaygroundStore> watched(&store);
    const auto failed = [watched] {
        if (watched && watched->failed() && watched->sweepTrouble())
            CatalogOutage::shared().failed(*watched->sweepTrouble());
    };
    // A first load that ends without failing but brings no films is reported neither way: it
    // proves no outage and does not end one.
    QObject::connect(&store, &PlaygroundStore::firstSweepEnded, &CatalogOutage::shared(), [watched, failed] {
        if (!watched) return;
        if (watched->failed())
            failed();
        else if (!watched->films().empty())
            CatalogOutage::shared().answered();
    });
    // The first load may have ended before the connection was made, and a signal is not repeated,
    // so the present state is checked once by hand. Only a failure is caught up on this way.
    failed();
}
} // namespace

// Gives a shell made by makeMainShell() what the other overload wires at construction. Any other
// widget is left alone. A second call for the same shell would double the signal connections made
// here.
void attachMainShell(QWidget* shell, AppServices& services) {
    auto* main = qobject_cast<shell::MainShellView*>(shell);
    if (!main) return;
    reportCatalogOutages(main->moviesStore());
    reportCatalogOutages(main->showsStore());
    const ViewServices views = services.viewServices();
    main->attach({views.watchNow, views.engine, views.catalogStore, views.store, views.posterActions,
                  &StoreHealth::shared()},
                 views.catalogStore);
    followSubtitleRun(main->jobs(), SubtitleRun::shared());
    // The browse walls already on show are kept and only their services are exchanged.
    for (const shell::ShellSection section : {shell::ShellSection::movies, shell::ShellSection::shows})
        if (auto* browse = qobject_cast<PlaygroundView*>(main->wall(section)))
            browse->setServices(browseServices(services));
    // Replaces the blank place with the real wall, built for the media type the shell's model
    // holds now, so a type chosen while the place was blank is kept.
    if (views.catalogStore)
        main->setWall(shell::ShellSection::collections,
                      makeCollectionsWall(services, main->model().collectionsType()));
}

QWidget* makeMainShell(AppServices& services) {
    return makeMainShell(services, SubtitleRun::shared());
}

QWidget* makeMainShell(AppServices& services, SubtitleRun& subtitles) {
    const ViewServices views = services.viewServices();
    shell::JobsModel::Sources jobs{views.watchNow, views.engine, views.catalogStore, views.store,
                                   views.posterActions, &StoreHealth::shared()};
    // The jobs model and the two stores are reached through the shell, so they can be wired only
    // after it is made. A load that failed in between is still reported, because
    // reportCatalogOutages also checks the present state.
    auto* shell = new shell::MainShellView(jobs, views.catalogStore, programWalls(services));
    followSubtitleRun(shell->jobs(), subtitles);
    reportCatalogOutages(shell->moviesStore());
    reportCatalogOutages(shell->showsStore());
    return shell;
}

} // namespace qm::app
