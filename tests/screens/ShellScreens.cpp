// The application shell's views with fixture state: the main shell, the connect sheet in its three Plex
// steps, the jobs popover, and the Activity tab (also with files that cannot be saved).
#include <gtest/gtest.h>

#include <QLineEdit>

#include "app/AppWorld.h"
#include "core/ActivityLog.h"
#include "platform/Http.h"
#include "playground/PlaygroundStore.h"
#include "screens/ScreenShot.h"
#include "shell/ActivityTab.h"
#include "shell/ConnectSheet.h"
#include "shell/JobsButton.h"
#include "shell/MainShellView.h"
#include "shell/RDTokenField.h"
#include "shell/WallSearchField.h"
#include "ui/Popover.h"

namespace qm::shell {
namespace {

using test::AppWorld;
using Kind = WatchNowService::Phase::Kind;

// Noon today in local time, held as UTC. The jobs' times are offsets from it, so a start 600
// seconds earlier is 11:50 on the local clock at whatever hour the tests run.
const QDateTime kNoon = QDateTime(QDate::currentDate(), QTime(12, 0)).toUTC();

// Each store gets a folder of its own from the caller, so the movie and series stores of one shell
// do not share files.
std::unique_ptr<PlaygroundStore> store(const QString& type, const QString& folder) {
    PlaygroundStore::Setup setup;
    setup.dataFolder = folder;
    return std::make_unique<PlaygroundStore>(type, setup);
}

// Builds the inputs of a busy popover: one film ready, one still being found, one collection being
// worked on and one subtitle job. The models call it through a function, so each call makes a new
// set.
JobsModel::Inputs busyDay() {
    JobsModel::Inputs in;
    WatchNowService::Job ready;
    ready.id = QStringLiteral("tt0111161");
    ready.displayName = QStringLiteral("The Long Harbour");
    ready.phase.kind = Kind::ready;
    ready.startedAt = kNoon.addSecs(-600);
    ready.openURL = QUrl(QStringLiteral("https://app.plex.tv/desktop/"));
    // Starts as a copy of the ready job, so whatever must differ has to be changed below. That
    // includes clearing the open address, as a film still being found has nothing to open.
    WatchNowService::Job finding = ready;
    finding.id = QStringLiteral("tt0068646");
    finding.displayName = QStringLiteral("Fathers and Sons");
    finding.phase.kind = Kind::resolving;
    finding.openURL.reset();
    finding.startedAt = kNoon.addSecs(-60);
    in.watchNow = {ready, finding};
    CatalogCollection list;
    // The id is new on each call. The resolving set further down takes it from this same object,
    // which is what ties the work in progress to this collection.
    list.id = QUuid::createUuid();
    list.name = QStringLiteral("Popular this week");
    list.source = CollectionSource::manual();
    // Forty ids, tt2000 to tt2039. The library count below answers 12 for whatever collection it
    // is asked about, so the collection is only partly in the library.
    for (int i = 0; i < 40; ++i)
        list.itemImdbIds.append(QStringLiteral("tt%1").arg(2000 + i));
    list.lastPublishedAt = kNoon.addSecs(-1800);
    in.collections = {list};
    in.resolving = {list.id};
    in.libraryCount = [](const CatalogCollection&) { return qsizetype(12); };
    // Filled by position, so the values must stay in the order of the struct's fields; two
    // neighbouring flags or texts could be swapped without a compile error.
    in.subtitle = SubtitleJobState{true,
                                   false,
                                   QStringLiteral("Cold Harbour (2021)"),
                                   QStringLiteral("x"),
                                   40,
                                   QStringLiteral("Listening to the film · 3 of 8 windows"),
                                   kNoon.addSecs(-300)};
    in.stopSubtitle = [] {};
    return in;
}

TEST(ShellScreens, MainShell) {
    AppWorld world;
    MainShellView view({}, &world.catalog(), {},
                       store(QStringLiteral("movie"), world.dir.filePath(QStringLiteral("m"))),
                       store(QStringLiteral("series"), world.dir.filePath(QStringLiteral("s"))));
    view.moviesStore().setVisibleDates(QStringLiteral("1994 – 1999"));
    // The size is given outright, so the picture does not depend on the shell's size hint. The
    // second capture uses the same size, which lets the two be compared.
    screens::capture(view, QStringLiteral("main-shell"), {QSize(1280, 780)});

    // Searching TV Shows with the watchlist filter on: the field open, the magnifier and filter lit.
    view.model().setSection(ShellSection::shows);
    view.model().setFilter(WallFilter::Watchlist);
    view.searchField()->model().expand();
    view.searchField()->model().setDraft(QStringLiteral("harbour"));
    // The shell is now on the shows section, so the dates go to the shows store; those set above
    // belong to the movies store.
    view.showsStore().setVisibleDates(QStringLiteral("March 2024"));
    screens::capture(view, QStringLiteral("main-shell-searching"), {QSize(1280, 780)});
}

TEST(ShellScreens, JobsPopover) {
    JobsModel model([] { return busyDay(); });
    QWidget window;
    window.resize(420, 420);
    auto* button = new JobsButton(model, &window);
    button->move(20, 10);
    window.show();
    // An empty size with a padding of 12 renders the button at its own hint, inside a margin of
    // window background.
    screens::capture(*button, QStringLiteral("jobs-button"), {{}, 12});
    // A capture with padding moves the widget into a temporary frame and leaves it hidden and
    // without a parent. The button is put back so that the window owns it again, and shown because
    // a change of parent hides a widget.
    button->setParent(&window);
    button->show();
    // Opened first, since the next line dereferences the popover to capture it.
    button->setOpen(true);
    screens::capture(*button->popover(), QStringLiteral("jobs-popover"));
}

// A store file the disk will not take: the button's orange dot, and the file at the top of the popover.
TEST(ShellScreens, JobsPopoverWithAFailingSave) {
    JobsModel model([] {
        JobsModel::Inputs in = busyDay();
        // The key is the file's path and the value is the message shown for it. Both are fixture
        // text: the test writes nothing to that path.
        in.failingSaves.insert(
            QStringLiteral("/home/ada/.local/share/Quillmoor/library.json"),
            QStringLiteral("cannot write /home/ada/.local/share/Quillmoor/library.json: No "
                           "space left on device"));
        return in;
    });
    QWidget window;
    window.resize(420, 520);
    auto* button = new JobsButton(model, &window);
    button->move(20, 10);
    window.show();
    screens::capture(*button, QStringLiteral("jobs-button-failing-save"), {{}, 12});
    button->setOpen(true);
    screens::capture(*button->popover(), QStringLiteral("jobs-popover-failing-save"));
}

// The sheets share one world and one clock, so the order of the steps matters. The signed-out
// sheets come first, because sheet(true) writes an account into the shared config and it stays
// there until signOut(). The last sheet writes it again.
TEST(ShellScreens, ConnectSheet) {
    AppWorld world;
    // The token field's check answers at once with a premium account.
    bool offline = false;
    // Reads `offline` by reference at each call, so flipping the flag later changes the answer of
    // a checker that was already handed out. A result carries either the account or the name of
    // the host that was not reached.
    const TokenCheck::Check premium = [&offline](QString) -> QCoro::Task<TokenCheck::Result> {
        if (offline) co_return TokenCheck::Result{std::nullopt, QStringLiteral("api.real-debrid.com")};
        co_return TokenCheck::Result{
            RDUserInfo{QStringLiteral("premium"), 2'000'000, QStringLiteral("2027-03-14T09:41:07.000Z")},
            std::nullopt};
    };
    VirtualClock clock;
    const auto sheet = [&](bool signedIn) {
        // Written before the sheet is built, so the sheet starts from a config that already holds
        // the account.
        if (signedIn) {
            world.config().setToken(QStringLiteral("tok"));
            world.config().setPlexServerName(QStringLiteral("Den"));
            world.config().setPlexUsername(QStringLiteral("ada.lowell"));
            world.config().setPmsURLString(QStringLiteral("http://192.168.1.20:32400"));
            world.config().setRdKey(QStringLiteral("RDTOKEN1234"));
        }
        // Waits until the sheet goes (and cancels it), so no suspended sign-in outlives the test.
        auto never = [](std::function<void(const QString&)> status,
                        CancelToken token) -> QCoro::Task<ConnectSheetModel::PlexSignInResult> {
            // Reported before the wait begins, so the text is there for the picture of the waiting
            // sheet.
            status(QStringLiteral("Waiting for browser sign-in\u2026"));
            // Nothing sets this event, so the wait below can end only through the token.
            Event forever;
            co_await forever.wait(token);
            co_return {};
        };
        return std::make_unique<ConnectSheet>(
            world.config(), world.services->connectGate(), never,
            [](std::optional<ConnectSheetModel::PlexSignInResult>, QString) -> QCoro::Task<void> {
                co_return;
            },
            premium, &clock);
    };
    auto offer = sheet(false);
    screens::capture(*offer, QStringLiteral("connect-sheet-offer"));

    auto waiting = sheet(false);
    // Starts the sign-in that never completes, which leaves the sheet in its waiting step while it
    // is captured.
    waiting->model().startSignIn();
    screens::capture(*waiting, QStringLiteral("connect-sheet-waiting"));

    auto account = sheet(true);
    // Moves the virtual clock on, so a delay of up to 400 ms measured on it is over without the
    // test sleeping. The events are then processed to let whatever was due run before the picture
    // is taken.
    clock.advance(Millis(400));
    QCoreApplication::processEvents();
    screens::capture(*account, QStringLiteral("connect-sheet-account"));

    // A sign-in that failed with a message of two lines: the button keeps its height under it.
    ConnectSheet failed(
        world.config(), world.services->connectGate(),
        [](std::function<void(const QString&)>,
           CancelToken) -> QCoro::Task<ConnectSheetModel::PlexSignInResult> {
            throw HttpError(
                HttpError::Case::Network,
                QStringLiteral("Could not reach plex.tv: the connection was reset while the sign-in "
                               "page was asked for; check this computer's connection."));
            // Never reached, but it makes this lambda a coroutine. Without it the throw would
            // leave the call itself instead of being kept in the task until it is awaited.
            co_return {};
        },
        [](std::optional<ConnectSheetModel::PlexSignInResult>, QString) -> QCoro::Task<void> { co_return; },
        premium, &clock);
    // The account written by sheet(true) is still in the config, so it is removed before the
    // sign-in is tried.
    world.config().signOut();
    failed.model().startSignIn();
    // Gives the failure a turn of the event loop to reach the sheet.
    QCoreApplication::processEvents();
    screens::capture(failed, QStringLiteral("connect-sheet-error"));

    // Offline: the token field names the host it cannot reach and keeps the token.
    offline = true;
    auto unreachable = sheet(true);
    clock.advance(Millis(400));
    QCoreApplication::processEvents();
    screens::capture(*unreachable, QStringLiteral("connect-sheet-offline"));
}

TEST(ShellScreens, ActivityTab) {
    // Gets no entries, and is used again at the end, where the failing saves are what sets the tab
    // apart from this quiet one.
    ActivityLog empty(std::nullopt);
    ActivityTab quiet(empty, {});
    screens::capture(quiet, QStringLiteral("activity-tab-empty"), {QSize(640, 360)});

    ActivityLog::Playing film;
    film.session = QStringLiteral("1");
    film.title = QStringLiteral("The Long Harbour");
    film.imdb = QStringLiteral("tt0111161");
    film.player = QStringLiteral("Living Room TV");
    // 12 min 34 s, which is 754,000 ms, into a film of 1 h 48 min 30 s, which is 6,510,000 ms.
    film.offsetMs = (12 * 60 + 34) * 1000;
    film.durationMs = ((1 * 60 + 48) * 60 + 30) * 1000;
    film.direct = true;
    // Leaves the id, position and duration unset, so the list also has an entry with little known
    // about it, under a title long enough to strain the row.
    ActivityLog::Playing show;
    show.session = QStringLiteral("2");
    show.title = QStringLiteral("Tide — S02E05 · The Quiet Hour of a Very Long Episode Title");
    show.player = QStringLiteral("Phone");
    using K = ActivityLog::Event::Kind;
    // Recorded over the last day and a bit, on a clock that ends now.
    VirtualClock day(QDateTime::currentDateTimeUtc().addSecs(-23 * 3600));
    ActivityLog log(std::nullopt, day);
    log.setNowPlaying({film, show});
    log.record(K::Added, QStringLiteral("12 titles added to Plex"), QStringLiteral("Popular this week"));
    day.advance(Millis(2 * 3600 * 1000));
    log.record(K::Quality, QStringLiteral("Better version of Cold Harbour"),
               QStringLiteral("2160p WEB-DL replaces 1080p WEB-DL"));
    // 20.5 makes the product a double, so it is cast back to a whole number of milliseconds:
    // 73,800,000.
    day.advance(Millis(qint64(20.5 * 3600 * 1000)));
    log.record(K::Stopped, QStringLiteral("Stopped Fathers and Sons"));
    day.advance(Millis(10 * 60 * 1000));
    log.record(K::Started, QStringLiteral("Started Tide S02E05"), QStringLiteral("Phone"));
    day.advance(Millis(5 * 60 * 1000));
    log.record(K::Finished, QStringLiteral("Finished The Long Harbour"));
    day.advance(Millis(60 * 1000));
    log.record(K::Warning, QStringLiteral("An addon's configuration is invalid"),
               QStringLiteral("Its notice is not a release; check the addon's settings"));
    ActivityTab tab(log, {});
    tab.setEngineStuck(true);
    screens::capture(tab, QStringLiteral("activity-tab"), {QSize(640, 1000)});

    // A data folder that takes no saves: the files are named, and the quiet day's text is gone.
    ActivityTab failing(empty, {});
    const QString folder = QStringLiteral("/home/ada/.local/share/Quillmoor/");
    // Maps each file's path to its message. A hash keeps no order, so the order of the two entries
    // here does not decide their order in the tab.
    failing.setFailingSaves(FailingSaves::files(QHash<QString, QString>{
        {folder + QStringLiteral("activity.json"),
         QStringLiteral("cannot write ") + folder + QStringLiteral("activity.json: Permission denied")},
        {folder + QStringLiteral("library.json"),
         QStringLiteral("cannot write ") + folder + QStringLiteral("library.json: Permission denied")}}));
    screens::capture(failing, QStringLiteral("activity-tab-failing-saves"), {QSize(640, 420)});
}

} // namespace
} // namespace qm::shell
