// The program's own views behind the root view's slots and the walls' services: each slot opens the view
// its folder made, not a stand-in.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTabWidget>
#include <QTemporaryDir>

#include "app/AppWorld.h"
#include "session/PosterActions.h"
#include "app/ProgramViews.h"
#include "core/ActivityLog.h"
#include "core/CatalogOutage.h"
#include "app/RootView.h"
#include "browse/PlaygroundWallGPUView.h"
#include "pickers/EpisodePickerView.h"
#include "platform/StoreHealth.h"
#include "playground/PlaygroundStore.h"
#include "resolve/ResolveEndpoints.h"
#include "settings/AddSubtitlesSheet.h"
#include "settings/SettingsView.h"
#include "shell/ActivityTab.h"
#include "shell/JobsButton.h"
#include "shell/MainShellView.h"
#include "shell/ShellModel.h"
#include "shell/RDTokenField.h"
#include "support/FakeRealDebrid.h"
#include "support/FakeStremioAddon.h"
#include "support/RunTask.h"
#include "subtitles/run/SubtitleRun.h"
#include "ui/SheetHost.h"
#include "walls/CollectionsWallView.h"

namespace qm::test {
namespace {

TEST(ProgramViews, AddSubtitlesOpensTheSheetOverTheSharedJobAndItsCloseEmptiesTheSlot) {
    AppWorld world;
    QWidget window;
    window.resize(900, 600);
    auto* root = new app::RootView(*world.services, app::programSheets(), nullptr, &window);
    window.show();
    PosterActions& hub = world.services->posterActions();

    hub.setSubtitleTarget(libraryTitle("Harbour Lights (2021) {imdb-tt0000007}.mkv"));
    auto* sheet = qobject_cast<settings::AddSubtitlesSheet*>(root->subtitlesSheet().host().content());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->model().displayTitle(), QStringLiteral("Harbour Lights"));
    EXPECT_EQ(sheet->closeButton()->text(), QStringLiteral("Cancel"));
    sheet->closeButton()->click();
    EXPECT_FALSE(hub.subtitleTarget());
    EXPECT_FALSE(root->subtitlesSheet().host().isPresented());
}

// The Settings window places the shell's token field, sign-in button and Activity tab. Its token field
// stores a key only once the key is complete and Real-Debrid took it: the first character typed stores
// nothing and leaves the field in place, a refused key is never stored.
TEST(ProgramViews, TheSettingsWindowPlacesTheShellsTokenFieldSignInButtonAndActivityTab) {
    test::FakeRealDebrid rd;
    resolveEndpoints::setRealDebridBase(rd.base());
    AppWorld world; // signed out, no key: the Plex card offers the sign-in, the Real-Debrid card the field
    QWidget window;
    auto* root = new app::RootView(*world.services, app::programSheets(), nullptr, &window);
    root->showSettings();
    auto* view = qobject_cast<settings::SettingsView*>(root->settingsWindow());
    ASSERT_TRUE(view);
    auto* field = qobject_cast<shell::RDTokenField*>(view->connection().tokenField);
    ASSERT_TRUE(field);
    EXPECT_EQ(view->findChildren<shell::PlexSignInButton*>().size(), 1);
    EXPECT_TRUE(qobject_cast<shell::ActivityTab*>(view->tabs()->widget(2)));

    QTest::keyClicks(field->edit(), rd.token.left(1));
    EXPECT_TRUE(world.config().rdKey().isEmpty());
    EXPECT_EQ(view->connection().tokenField, field);
    QTest::keyClicks(field->edit(), QStringLiteral("WRONG"));
    QTest::keyClick(field->edit(), Qt::Key_Return);
    ASSERT_TRUE(test::spinUntil([&] { return field->statusText() == QStringLiteral("Could not verify — check your token"); }));
    EXPECT_TRUE(world.config().rdKey().isEmpty());

    field->setKey(rd.token); // pasted whole
    ASSERT_TRUE(test::spinUntil([&] { return world.config().rdKey() == rd.token; }));
    EXPECT_FALSE(view->connection().rdStatusRow->isHidden()); // the account's status, in place of the field
    resolveEndpoints::resetToDefaults();
}

// A show's "Pick an episode…" puts it in the wall's picking slot (the verb's own test); the TV Shows
// wall then opens the program's episode picker for it in its popover.
TEST(ProgramViews, APickedShowOnTheTVShowsWallOpensTheEpisodePicker) {
    const QUrl offline(QStringLiteral("http://127.0.0.1:9"));
    resolveEndpoints::setCinemetaBase(offline);
    AppWorld world;
    QTemporaryDir folder;
    PlaygroundStoreSetup setup;
    setup.clock = &world.clock;
    setup.dataFolder = folder.path();
    setup.cinemetaBase = offline;
    PlaygroundStore store(QStringLiteral("series"), setup);
    PlaygroundWallGPUView::Options options;
    options.clock = &world.clock;
    options.bridge.clock = &world.clock;
    options.bridge.startPoll = false;
    PlaygroundWallGPUView wall(store, app::browseServices(*world.services), options);

    PlaygroundFilm::Fields show;
    show.id = QStringLiteral("tt0903747");
    show.name = QStringLiteral("Harbour Watch");
    show.mediaType = QStringLiteral("series");
    wall.bridge().setPicking(MosaicGPUBridge::Hover{PlaygroundFilm(std::move(show)), QRectF(40, 40, 120, 180)});
    ASSERT_TRUE(wall.episodePopover());
    auto* picker = qobject_cast<pickers::EpisodePickerView*>(wall.episodePopover()->content());
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->model().meta().id, QStringLiteral("tt0903747"));
    wall.bridge().setPicking(std::nullopt);
    EXPECT_FALSE(wall.episodePopover());
    resolveEndpoints::resetToDefaults();
}

// The main shell's jobs button follows the subtitle job as the program wires it: while a job runs its
// row is there with "Stop" and, its title being in the library, a name that opens the job's sheet.
TEST(ProgramViews, TheJobsButtonFollowsTheRunningSubtitleJob) {
    resolveEndpoints::setCinemetaBase(QUrl(QStringLiteral("http://127.0.0.1:9")));
    QTcpServer silent; // takes the probe's connection and never answers, so the job runs until stopped
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    LibraryTitle title = libraryTitle("Harbour Lights (2021) {imdb-tt0000007}.mkv");
    title.url = QStringLiteral("http://127.0.0.1:%1/film.mkv").arg(silent.serverPort());
    AppWorld world([&](AppConfig& config, LibraryStore& store, CatalogStore&) {
        AppWorld::signIn(config, true);
        store.upsert(title);
    });
    SubtitleRun::Setup setup;
    setup.settings = world.defaults;
    setup.dataFolder = world.dir.filePath(QStringLiteral("data"));
    setup.clock = &world.clock;
    setup.logFile = &world.log;
    SubtitleRun run(setup);
    std::unique_ptr<QWidget> made(app::makeMainShell(*world.services, run));
    auto* shell = qobject_cast<shell::MainShellView*>(made.get());
    ASSERT_TRUE(shell);
    shell::JobsButton& button = *shell->jobsButton();
    EXPECT_FALSE(button.isEnabled());

    run.start(title, world.engine(), world.config(), false);
    ASSERT_TRUE(run.running());
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(button.toolTip(), QStringLiteral("1 thing on the way to Plex"));
    button.setOpen(true);
    // What the popover shows: its buttons that are not hidden.
    const auto shown = [&](const std::function<bool(QAbstractButton*)>& which) -> QAbstractButton* {
        for (QAbstractButton* b : button.popover()->findChildren<QAbstractButton*>())
            if (b->isVisibleTo(button.popover()) && which(b)) return b;
        return nullptr;
    };
    const auto nameButton = [&] {
        return shown([](QAbstractButton* b) { return b->text() == QStringLiteral("Harbour Lights"); });
    };
    const auto stopButton = [&] {
        return shown([](QAbstractButton* b) { return b->accessibleName() == QStringLiteral("Stop"); });
    };
    ASSERT_TRUE(nameButton());
    EXPECT_TRUE(nameButton()->isEnabled());
    EXPECT_EQ(nameButton()->toolTip(), QStringLiteral("Show progress"));
    nameButton()->click();
    ASSERT_TRUE(world.services->posterActions().subtitleTarget());
    EXPECT_EQ(world.services->posterActions().subtitleTarget()->name, title.name);
    EXPECT_FALSE(button.isOpen());

    button.setOpen(true);
    ASSERT_TRUE(stopButton());
    stopButton()->click();
    EXPECT_TRUE(run.stopping());
    EXPECT_FALSE(stopButton()); // asked once; the row stays while the job stops
    EXPECT_TRUE(nameButton());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !run.running(); }, 20000));
    EXPECT_EQ(run.outcome(), QStringLiteral("stopped"));
    EXPECT_FALSE(button.isEnabled());
    EXPECT_FALSE(nameButton());
    resolveEndpoints::resetToDefaults();
}

// A store file the program cannot save is shown where a person looks: the jobs button of the main shell
// and the Settings window's Activity tab, as the program makes them.
TEST(ProgramViews, AFileThatCannotBeSavedIsShownByTheJobsButtonAndTheActivityTab) {
    resolveEndpoints::setCinemetaBase(QUrl(QStringLiteral("http://127.0.0.1:9")));
    AppWorld world;
    StoreHealth health(&world.clock);
    ScopedSharedStoreHealth installed(health);
    std::unique_ptr<QWidget> made(app::makeMainShell(*world.services));
    auto* shell = qobject_cast<shell::MainShellView*>(made.get());
    ASSERT_TRUE(shell);
    std::unique_ptr<QWidget> tab(app::settingsParts().activityTab(&world.engine(), {}));
    auto* activity = qobject_cast<shell::ActivityTab*>(tab.get());
    ASSERT_TRUE(activity);
    EXPECT_FALSE(shell->jobsButton()->isEnabled());

    const QString library = world.dir.filePath(QStringLiteral("library.json"));
    health.reportFailure(library, QStringLiteral("cannot write ") + library + QStringLiteral(": Read-only file system"));
    EXPECT_TRUE(shell->jobsButton()->isEnabled());
    EXPECT_TRUE(shell->jobsButton()->showsWarning());
    ASSERT_EQ(activity->failingSaves().size(), 1);
    EXPECT_EQ(activity->failingSaves().first().name, QStringLiteral("library.json"));

    health.reportSaved(library);
    EXPECT_FALSE(shell->jobsButton()->showsWarning());
    EXPECT_TRUE(activity->failingSaves().isEmpty());
    resolveEndpoints::resetToDefaults();
}

// The catalog service out of reach is one warning in the Activity tab, naming the cause, however many
// walls find it so: the Movies wall's first load, then the Collections wall's directory. Only an answer
// ends it: the directory built again once the service is back, not one of its flags changing meanwhile.
TEST(ProgramViews, ACatalogOutageIsOneActivityEntryWhenItStartsAndOneWhenItEnds) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    resolveEndpoints::setCinemetaBase(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort())));
    closed.close();
    AppWorld world;
    // The spell is the program's, shared by every test of this run: one that an earlier test's wall began
    // ends here, before this one counts.
    CatalogOutage::shared().answered();
    std::unique_ptr<QWidget> made(app::makeMainShell(*world.services));
    auto* shell = qobject_cast<shell::MainShellView*>(made.get());
    ASSERT_TRUE(shell);
    const qsizetype before = ActivityLog::shared().events().size();
    const auto entries = [&] {
        QStringList titles;
        for (qsizetype i = before; i < ActivityLog::shared().events().size(); ++i)
            titles << ActivityLog::shared().events()[i].title;
        return titles;
    };
    PlaygroundStore& movies = shell->moviesStore();
    runTask(movies.start()); // or already started by the shell, its section being the first on screen
    ASSERT_TRUE(spinUntil([&] { return !movies.isLoading(); }));
    ASSERT_TRUE(movies.failed());
    ASSERT_EQ(entries(), QStringList{QStringLiteral("Can’t reach the catalog service")});
    const ActivityLog::Event started = ActivityLog::shared().events().last();
    EXPECT_EQ(started.kind, ActivityLog::Event::Kind::Warning);
    EXPECT_TRUE(started.detail && started.detail->contains(QStringLiteral("127.0.0.1")))
        << started.detail->toStdString();

    // The Collections tab opened for the first time: its directory cannot be built either.
    auto* collections = qobject_cast<CollectionsWallView*>(shell->wall(shell::ShellSection::collections));
    ASSERT_TRUE(collections);
    shell->resize(1200, 800);
    shell->show();
    shell->model().setSection(shell::ShellSection::collections);
    ASSERT_TRUE(spinUntil([&] { return collections->tryAgainButton()->isVisibleTo(collections); }));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("Can’t reach the catalog service")});

    FakeStremioAddon cinemeta;
    cinemeta.setCatalog(
        QStringLiteral("movie"), QStringLiteral("top"),
        QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("tt0000001")},
                               {QStringLiteral("name"), QStringLiteral("Back")},
                               {QStringLiteral("year"), QStringLiteral("2020")},
                               {QStringLiteral("poster"), QStringLiteral("https://img.example/1.jpg")}}},
        QStringLiteral("Drama"));
    resolveEndpoints::setCinemetaBase(cinemeta.base());
    collections->tryAgainButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !collections->tryAgainButton()->isVisibleTo(collections); }));
    const QStringList spell{QStringLiteral("Can’t reach the catalog service"),
                            QStringLiteral("The catalog service answers again")};
    EXPECT_EQ(entries(), spell);
    EXPECT_EQ(ActivityLog::shared().events().last().kind, ActivityLog::Event::Kind::Finished);
    runTask(movies.tryAgain());
    ASSERT_FALSE(movies.failed());
    EXPECT_EQ(entries(), spell);
    resolveEndpoints::resetToDefaults();
}

} // namespace
} // namespace qm::test
