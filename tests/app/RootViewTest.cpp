/*
 * Tests the root view, the main window around it, the requests made for artwork and the installed
 * tree. An AppWorld supplies the services and a clock the test moves by hand, and FakeSheets
 * supplies label views in place of the real sheets. The sheet tests set a value on the poster
 * actions or the connect gate, let the root view present the matching sheet, and read the label
 * back; closing the sheet has to clear that value again. Starting is marked once per process, so
 * the tests that count on a launch reset that mark before their root view starts.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QFile>
#include <QLabel>
#include <QMenuBar>
#include <QProcess>
#include <QTest>

#include "app/AppWorld.h"
#include "app/ArtworkRequests.h"
#include "session/ConnectGate.h"
#include "app/MainWindow.h"
#include "session/PosterActions.h"
#include "app/ProgramViews.h"
#include "app/RootView.h"
#include "engine/EngineLog.h"
#include "plex/PMSClient.h"
#include "shell/ActivityTab.h"
#include "support/LogCapture.h"
#include "support/Printers.h"
#include "ui/SheetHost.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// An empty string means that no sheet is up, while "?" means a sheet is up whose content is no
// label, so a failed comparison tells the two apart.
QString shownText(ui::SheetBinding& sheet) {
    if (!sheet.host().isPresented()) return QString();
    auto* label = qobject_cast<QLabel*>(sheet.host().content());
    return label ? label->text() : QStringLiteral("?");
}

// Each sheet's view is a label naming what it shows; the completions are kept for the test to call.
struct FakeSheets {
    // Empty until the picker sheet is built, and replaced each time another one is; calling it
    // plays the user choosing a source.
    std::function<void(const LibraryTitle&)> pick;
    std::function<void()> closeSubtitles;
    // Counts how often the settings view is built, which shows whether a second request reused the
    // window.
    int settingsMade = 0;

    // The factories that record something capture this object by pointer, so it has to be alive
    // whenever one of them is called.
    app::RootView::Sheets sheets() {
        app::RootView::Sheets s;
        s.connect = [](app::AppServices&) { return new QLabel(QStringLiteral("connect")); };
        s.sourcePicker = [this](const CatalogMeta& title, std::function<void(const LibraryTitle&)> onPick,
                                const ViewServices&) {
            pick = std::move(onPick);
            return new QLabel(QStringLiteral("picker ") + title.name);
        };
        s.addSubtitles = [this](const LibraryTitle& title, std::function<void()> onClose,
                                const ViewServices&) {
            closeSubtitles = std::move(onClose);
            return new QLabel(QStringLiteral("subtitles ") + title.name);
        };
        s.settings = [this](const SettingsServices& services) {
            ++settingsMade;
            // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a lambda that
            // has to hand back a widget cannot do.
            EXPECT_TRUE(services.config && services.engine && services.vm && services.store);
            return new QLabel(QStringLiteral("settings"));
        };
        return s;
    }
};

TEST(RootView, EachSheetShowsWhileItsSlotHoldsAValueAndTheUserClosingItEmptiesTheSlot) {
    AppWorld world;
    FakeSheets fakes;
    QWidget window;
    window.resize(900, 600);
    // The window owns the root view as its child. It is declared after the world, so it is
    // destroyed first and the view goes while its services still exist.
    auto* root =
        new app::RootView(*world.services, fakes.sheets(), new QLabel(QStringLiteral("shell")), &window);
    window.show();
    PosterActions& hub = world.services->posterActions();

    hub.setSourcePickerTarget(film("tt0000001", "Harbour Lights"));
    EXPECT_EQ(shownText(root->sourcePickerSheet()), QStringLiteral("picker Harbour Lights"));
    QTest::keyClick(root->sourcePickerSheet().host().dialog(), Qt::Key_Escape);
    // The link runs both ways: setting the target opened the sheet, and Escape in the sheet has to
    // clear the target, not just hide the dialog.
    EXPECT_FALSE(hub.sourcePickerTarget());
    EXPECT_FALSE(root->sourcePickerSheet().host().isPresented());

    // Another title while one sheet is open: the sheet for the new one, made afresh.
    hub.setSubtitleTarget(libraryTitle("A {imdb-tt0000003}.mkv"));
    hub.setSubtitleTarget(libraryTitle("B {imdb-tt0000004}.mkv"));
    EXPECT_EQ(shownText(root->subtitlesSheet()), QStringLiteral("subtitles B {imdb-tt0000004}.mkv"));
    // Here the view's own completion closes the sheet instead of a key, and the target must be
    // emptied all the same.
    fakes.closeSubtitles();
    EXPECT_FALSE(hub.subtitleTarget());
    EXPECT_FALSE(root->subtitlesSheet().host().isPresented());

    // The connect sheet has no close control: it closes through its own actions (Escape among them).
    world.services->connectGate().setPresented(true);
    EXPECT_EQ(shownText(root->connectSheet()), QStringLiteral("connect"));
    EXPECT_FALSE(root->connectSheet().host().dialog()->windowFlags() & Qt::WindowCloseButtonHint);
    QTest::keyClick(root->connectSheet().host().dialog(), Qt::Key_Escape);
    EXPECT_FALSE(world.services->connectGate().isPresented());
}

TEST(RootView, ASheetWhoseViewIsNotBuiltYetShowsNothingAndSaysSo) {
    AppWorld world;
    QWidget window;
    // The empty braces leave all the sheet factories unset. Calling an empty std::function throws,
    // so the root view has to test each one before use and log a line instead.
    auto* root = new app::RootView(*world.services, {}, nullptr, &window);
    window.show();
    LogCapture log;
    world.services->posterActions().setSourcePickerTarget(film("tt0000001", "Harbour Lights"));
    EXPECT_FALSE(root->sourcePickerSheet().host().isPresented());
    root->showSettings();
    EXPECT_FALSE(root->settingsWindow());
    EXPECT_TRUE(log.contains(QStringLiteral("[App] no source picker in this build yet; nothing opens")));
    EXPECT_TRUE(log.contains(QStringLiteral("[App] no Settings window in this build yet; nothing opens")));
}

// A pick made without a connection has to wait behind the connect gate. The three cases add at
// once, add after connecting in the sheet, and drop the pick when the sheet is dismissed.
TEST(RootView, APickedSourceIsAddedOnceTheUserIsConnectedAndNeverAfterNotNow) {
    struct Case {
        const char* name;
        bool connected;
        // Has a meaning only where connected is false: true goes through with the connect, false
        // dismisses the sheet.
        bool connects;
        bool withSubtitles;
    };
    for (const Case& c :
         {Case{"connected", true, false, true}, Case{"connects in the sheet", false, true, false},
          Case{"declines", false, false, false}}) {
        SCOPED_TRACE(c.name);
        AppWorld world([&](AppConfig& config, LibraryStore&, CatalogStore&) {
            // Signed in to Plex; the key only when connected.
            AppWorld::signIn(config, c.connected);
        });
        FakeSheets fakes;
        QWidget window;
        auto* root = new app::RootView(*world.services, fakes.sheets(), nullptr, &window);
        window.show();
        PosterActions& hub = world.services->posterActions();
        const CatalogMeta target = film("tt0000007", "Cold Harbour");
        LibraryTitle picked = libraryTitle("Cold Harbour (2021) {imdb-tt0000007}.mkv");
        if (c.withSubtitles) picked.subtitlePath = QStringLiteral("subs/Cold Harbour.srt");

        hub.setSourcePickerTarget(target);
        // Stops here if the picker was never built, since calling the empty function below would
        // throw.
        ASSERT_TRUE(fakes.pick);
        fakes.pick(picked);
        // The picker closes as soon as a source is picked, connected or not; the connect sheet
        // then takes its place only when the user is not connected.
        EXPECT_FALSE(hub.sourcePickerTarget());
        EXPECT_FALSE(root->sourcePickerSheet().host().isPresented());
        EXPECT_EQ(world.services->connectGate().isPresented(), !c.connected);
        // The key is handed over with a leading space and a trailing newline, as a paste may carry
        // them, and the connect still has to lead to the title being added.
        if (c.connects)
            drive(world.services->connect(std::nullopt, QStringLiteral(" RDKEY\n")), world.clock,
                  Millis(400));
        else if (!c.connected)
            world.services->connectGate().setPresented(false); // "Not now"

        // Works out as true for "connected" (true, false) and "connects in the sheet" (false,
        // true), and as false for "declines" (false, false). The library, the catalog and the sync
        // loop are all held to this one value.
        const bool added = c.connected || c.connects;
        EXPECT_EQ(world.library().titles().size(), added ? 1 : 0);
        const std::optional<CatalogCollection> library = world.catalog().materialiseLibraryIfNeeded();
        ASSERT_TRUE(library);
        EXPECT_EQ(library->itemImdbIds.count(target.id), added ? 1 : 0);
        // The sync may still be at work or may already have completed a pass when this is reached,
        // so either counts as started. For the declined case both have to be absent.
        EXPECT_EQ(world.syncLoop->working || world.syncPasses > 0, added);
        // A title that kept a subtitle file from an earlier version has it imported again 4 s later.
        const bool asked =
            std::any_of(world.clock.sleeps.cbegin(), world.clock.sleeps.cend(),
                        [](const auto& sleep) { return !sleep->done && sleep->duration == 4s; });
        // Just the "connected" case sets a subtitle path, so it alone may leave an unfinished 4 s
        // sleep on the clock.
        EXPECT_EQ(asked, c.withSubtitles);
        if (c.withSubtitles) {
            // Moves the test clock by exactly the length of the pending sleep, so nothing waits 4
            // real seconds. The log line follows asynchronously, hence the spin.
            world.clock.inner.advance(4s);
            EXPECT_TRUE(spinUntil([&] {
                return world.engine().log()->lines().join(u'\n').contains(
                    QStringLiteral("[supervisor] requested subtitle re-import for \"Cold Harbour"));
            }));
        }
    }
}

TEST(RootView, OnlyTheFirstRootViewOfTheProcessBootstrapsAndWhatWaitsForItComesAfterAndAsksToConnect) {
    app::RootView::resetStartedForTests();
    bool launchedBeforeHook = false;
    int hooks = 0;
    app::AppServices::Setup setup;
    setup.afterLaunch = [&](app::AppServices& services) {
        ++hooks;
        // Read inside the hook, because after the launch the flag would be true whichever of the
        // two came first.
        launchedBeforeHook = services.launched();
    };
    // Both worlds share one setup, so the hook count would reach 2 if the second root view
    // launched as well.
    AppWorld first({}, setup);
    AppWorld second({}, setup);
    QWidget window;
    auto* a = new app::RootView(*first.services, {}, nullptr, &window);
    auto* b = new app::RootView(*second.services, {}, nullptr, &window);
    a->start();
    b->start();
    ASSERT_TRUE(spinUntil([&] { return hooks == 1 || first.clock.pendingPause(Millis(400)); }));
    EXPECT_TRUE(spinUntil([&] { return a->startupTask().isFinished(); }));
    EXPECT_EQ(hooks, 1);
    EXPECT_TRUE(launchedBeforeHook);
    EXPECT_TRUE(first.services->launched());
    EXPECT_FALSE(second.services->launched());
    EXPECT_TRUE(b->startupTask().isFinished()); // none was started
    // The launch found the user not connected: the connect sheet asks for the accounts.
    EXPECT_TRUE(first.services->connectGate().isPresented());
    EXPECT_FALSE(second.services->connectGate().isPresented());
}

// The window closes while the launch still runs (the services go after it, and their going ends the
// launch early): what the start does for the window ends with it, and no connect sheet is asked for.
TEST(RootView, AWindowClosedDuringTheLaunchAsksForNothingAfterIt) {
    app::RootView::resetStartedForTests();
    // Declared ahead of the hook that captures it by reference; it gets its value only once the
    // world exists, before the launch is started.
    app::RootView* view = nullptr;
    app::AppServices::Setup setup;
    // The exchange sets the pointer to null before the delete runs, so the deleted view cannot be
    // reached through it, and a null pointer later proves that the hook ran.
    setup.afterLaunch = [&](app::AppServices&) { delete std::exchange(view, nullptr); };
    AppWorld world({}, setup);
    // Made without a parent, so the delete in the hook is the one that destroys it.
    view = new app::RootView(*world.services, {}, nullptr);
    view->start();
    // A handle of the test's own, taken while the view is alive: the hook deletes the view during
    // the wait, after which it can no longer be asked for its task.
    const TaskHandle startup = view->startupTask();
    drive(startup.wait(), world.clock, Millis(400));
    EXPECT_FALSE(view);
    // The launch itself still completes; what falls away with the window is the request to
    // connect.
    EXPECT_TRUE(world.services->launched());
    EXPECT_FALSE(world.services->connectGate().isPresented());
}

// The program's Settings window shows the day's activity, not an empty page.
TEST(ProgramViews, TheSettingsWindowHasTheActivityTab) {
    AppWorld world;
    // The view comes without a parent, so the test owns it and has to delete it.
    std::unique_ptr<QWidget> settings(app::programSheets().settings(world.services->settingsServices()));
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->findChild<shell::ActivityTab*>());
}

TEST(MainWindow, ItsMenuOpensOneSettingsWindowAndQuits) {
    AppWorld world;
    app::MainWindow window;
    window.show();
    EXPECT_EQ(window.minimumSize(), QSize(920, 560));
    EXPECT_EQ(window.size(), QSize(1280, 820));
    EXPECT_EQ(window.settingsAction()->text(), QStringLiteral("Settings…"));
    EXPECT_EQ(window.settingsAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+,")));
    EXPECT_EQ(window.quitAction()->text(), QStringLiteral("Quit"));
    EXPECT_EQ(window.quitAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_FALSE(window.settingsAction()->isEnabled()); // no services yet

    app::RootView::resetStartedForTests();
    FakeSheets fakes;
    window.attach(*world.services, fakes.sheets(), new QLabel(QStringLiteral("shell")));
    EXPECT_EQ(window.centralWidget(), window.rootView());
    // Triggered twice in a row: the second time has to bring back the window already open, so one
    // view is made and not two.
    window.settingsAction()->trigger();
    window.settingsAction()->trigger();
    EXPECT_EQ(fakes.settingsMade, 1);
    ASSERT_TRUE(window.rootView()->settingsWindow());
    EXPECT_TRUE(window.rootView()->settingsWindow()->isVisible());
    EXPECT_TRUE(window.rootView()->settingsWindow()->isWindow());
    // Runs the startup to its end while the world and its clock are still alive, so that no launch
    // is left unfinished when they are destroyed.
    drive(window.rootView()->startupTask().wait(), world.clock, Millis(400));
}

// The connect sheet of a first launch leaves the window its Quit and its close control: the window is
// not blocked, only its content takes no input, and Ctrl+Q in the sheet quits.
TEST(MainWindow, QuitWorksAndTheWindowIsNotBlockedWhileTheConnectSheetIsOpen) {
    AppWorld world;
    app::MainWindow window;
    FakeSheets fakes;
    auto* shell = new QLabel(QStringLiteral("shell"));
    auto* root = new app::RootView(*world.services, fakes.sheets(), shell);
    window.setCentralWidget(root);
    window.show();
    world.services->connectGate().setPresented(true);
    ui::SheetHost& sheet = root->connectSheet().host();
    ASSERT_TRUE(sheet.isPresented());
    EXPECT_EQ(QGuiApplication::modalWindow(), nullptr); // nothing blocks the window's close control
    // Disabling the content is what stops input here, in place of a modal dialog, which would
    // block the menu and the close control too.
    EXPECT_FALSE(shell->isEnabled());
    EXPECT_TRUE(window.menuBar()->isEnabled());

    // A null slot cuts all connections from this signal to the application object; with them in
    // place the key press below would ask the test program itself to quit.
    QObject::disconnect(window.quitAction(), &QAction::triggered, qApp, nullptr); // the test goes on
    int quits = 0;
    QObject::connect(window.quitAction(), &QAction::triggered, [&] { ++quits; });
    // Qt matches a shortcut against the active window, so the key press has to wait until the
    // sheet is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet.dialog()));
    // Sent to the sheet and not to the main window, yet it must reach the main window's Quit
    // action, and exactly once.
    QTest::keyClick(sheet.dialog(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);

    world.services->connectGate().setPresented(false);
    EXPECT_TRUE(shell->isEnabled());
}

TEST(ArtworkRequests, ThePlexTokenGoesOnlyToTheUsersOwnServer) {
    AppWorld world([](AppConfig& config, LibraryStore&, CatalogStore&) { AppWorld::signIn(config, true); });
    // Gives the token header's value, "none" when no request is made at all, "in the address" when
    // the token ended up in the query, and an empty array for a request that carries no token. The
    // header name is compared without case, as HTTP treats it.
    const auto tokenOf = [&](const char* address) -> QByteArray {
        const std::optional<HttpRequest> request =
            app::artworkRequest(world.config(), QUrl(QString::fromLatin1(address)));
        if (!request) return "none";
        for (const auto& [name, value] : request->headers)
            if (name.compare("X-Plex-Token", Qt::CaseInsensitive) == 0) return value;
        return request->url.query().contains(QStringLiteral("plex-token")) ? "in the address" : "";
    };
    const std::optional<AppConfig::PMSAccess> access = world.config().pmsClient();
    ASSERT_TRUE(access);
    const PMSClient client(access->baseURL, access->token, access->clientIdentifier);
    const auto artwork =
        PlexArtworkPath::fromServerPath(QStringLiteral("/library/metadata/12/thumb/1700000000"));
    ASSERT_TRUE(artwork);
    EXPECT_EQ(tokenOf("http://127.0.0.1:9/library/metadata/12/thumb/1700000000"), QByteArray("plex-token"));
    // The address the client builds for a scaled picture must be recognised as artwork too, not
    // just the plain server path above.
    EXPECT_EQ(
        tokenOf(client.artworkAddress(*artwork, 300).toString(QUrl::FullyEncoded).toLatin1().constData()),
        QByteArray("plex-token"));
    // Only artwork is asked for with the token: another path of the same server goes out bare.
    for (const char* elsewhere :
         {"https://images.metahub.space/poster/small/tt0000001/img",
          "http://127.0.0.1:10/library/metadata/12/thumb/1", "https://127.0.0.1:9/library/x",
          "http://127.0.0.1:9/library/sections/1/refresh"})
        EXPECT_EQ(tokenOf(elsewhere), QByteArray()) << elsewhere;
    // Without a token the same address still yields a request, just without the header: the result
    // is empty and not "none".
    world.config().setToken(QString());
    EXPECT_EQ(tokenOf("http://127.0.0.1:9/library/metadata/12/thumb/1700000000"), QByteArray());
}

// The launcher entry starts the installed program also where the prefix holds a space, a dollar sign or a
// percent sign: its Exec is one quoted argument, escaped as the desktop entry format asks.
TEST(Install, PutsTheProgramItsEnginesAndALauncherEntryInPlace) {
    QTemporaryDir tmp;
    // QProcess passes its arguments without a shell, so the dollar sign reaches cmake as it stands
    // and $HOME is not expanded.
    const QString prefix = tmp.filePath(QStringLiteral("My Apps $HOME 100%"));
    QProcess install;
    install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(QM_BUILD_DIR),
                                            QStringLiteral("--prefix"), prefix});
    ASSERT_TRUE(install.waitForFinished(120'000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
    const QDir root(prefix);
    for (const char* file :
         {"bin/quillmoor", "libexec/quillmoor/dmnfs", "libexec/quillmoor/dmnfs-mount",
          "share/applications/quillmoor.desktop", "share/icons/hicolor/scalable/apps/quillmoor.svg"})
        EXPECT_TRUE(QFile::exists(root.filePath(QString::fromLatin1(file)))) << file;
    QFile entry(root.filePath(QStringLiteral("share/applications/quillmoor.desktop")));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    const QString program = root.filePath(QStringLiteral("bin/quillmoor"));
    // Makes sure the awkward characters did reach the path; without them the comparison below
    // would pass with no escaping done.
    ASSERT_TRUE(program.contains(QStringLiteral(" $HOME 100%/")));
    // Replacing works in place, so it is done on a copy. A dollar sign gets two backslashes,
    // because the entry's string value and the quoted argument each take one level off, and a
    // percent sign is doubled, because a single one starts a field code: "$HOME 100%" becomes
    // "\\$HOME 100%%".
    const QString quoted = QString(program)
                               .replace(QStringLiteral("$"), QStringLiteral("\\\\$"))
                               .replace(QStringLiteral("%"), QStringLiteral("%%"));
    // The newlines on both sides pin the whole line, so an Exec with anything before or after the
    // quoted program would fail.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"") + quoted + QStringLiteral("\"\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nIcon=quillmoor\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
}

} // namespace
} // namespace qm::test
