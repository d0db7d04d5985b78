#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMessageBox>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <unistd.h>

#include "app/MainWindow.h"
#include "app/Startup.h"
#include "core/DataFolder.h"
#include "core/LogFile.h"
#include "core/SettingsDefaults.h"
#include "platform/Http.h"
#include "platform/NotificationSystem.h"
#include "platform/StoreHealth.h"
#include "platform/SystemWake.h"
#include "platform/desktop/DesktopNotificationSystem.h"
#include "platform/desktop/LogindWake.h"
#include "platform/desktop/UrlOpener.h"
#include "support/FileFaults.h"
#include "support/FileMode.h"
#include "support/Printers.h"
#include "support/RunTask.h"
#include "ui/ShownAsItIs.h"

namespace {

struct RecordingOpener final : qm::UrlOpener {
    QList<QUrl> opened;
    bool launch(const QUrl& url) override {
        opened.append(url);
        return true;
    }
};

// The test runs in UI-test mode (QM_UITEST_HOME set by ctest), so the data folder is that home.
TEST(Startup, CreatesTheDataFolderAndOpensTheWindow) {
    const QString home = qEnvironmentVariable("QM_UITEST_HOME");
    ASSERT_FALSE(home.isEmpty());
    QDir(home).removeRecursively();
    // The audio folder a killed run left in the temporary folder goes at the start.
    const QTemporaryDir temp;
    const QByteArray tempBefore = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    const QString leftover = temp.filePath(QStringLiteral("quillmoor-audio-Kill01"));
    ASSERT_TRUE(QDir().mkpath(leftover));
    ASSERT_TRUE(QFile(leftover + QStringLiteral("/_w20_abcdef.wav")).open(QIODevice::WriteOnly));

    qm::app::startServices();
    EXPECT_TRUE(qm::test::spinUntil([&] { return !QFile::exists(leftover); }));
    if (tempBefore.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", tempBefore);
    EXPECT_EQ(qm::appSupportFolder(), home);
    EXPECT_EQ(qm::test::fileMode(home), 0711);
    // Notices reach the desktop's notification service, waking from sleep is heard from logind, and the
    // services open links in the browser.
    EXPECT_TRUE(dynamic_cast<qm::DesktopNotificationSystem*>(&qm::NotificationSystem::shared()));
    EXPECT_TRUE(dynamic_cast<qm::LogindWake*>(&qm::SystemWake::shared()));
    RecordingOpener opener;
    qm::UrlOpener::setShared(&opener);
    const QUrl link(QStringLiteral("https://app.plex.tv/desktop/"));
    qm::app::programSetup().openInBrowser(link);
    qm::UrlOpener::setShared(nullptr);
    EXPECT_EQ(opener.opened, QList<QUrl>({link}));

    // A store that cannot be saved is said in the program's log file too.
    qm::StoreHealth::shared().reportFailure(home + QStringLiteral("/library.json"),
                                            QStringLiteral("No space left on device"));
    QCoreApplication::processEvents();
    qm::LogFile::shared().waitUntilWritten();
    QFile log(qm::LogFile::shared().fileURL());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("[store] couldn't save library.json (No space left on device)"));
    qm::StoreHealth::shared().reportSaved(home + QStringLiteral("/library.json"));

    // So is a service that cannot be reached, with its host and the cause.
    quint16 closedPort = 0;
    {
        QTcpServer gone;
        ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
        closedPort = gone.serverPort();
    }
    EXPECT_THROW(qm::test::runTask(qm::httpRequest(
                     qm::HttpRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort))))),
                 qm::HttpError);
    qm::LogFile::shared().waitUntilWritten();
    log.seek(0);
    EXPECT_TRUE(log.readAll().contains("[net] couldn't reach 127.0.0.1: Connection refused"));

    qm::app::MainWindow window;
    window.show();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quillmoor"));
    EXPECT_EQ(window.minimumSize(), QSize(920, 560));
    EXPECT_EQ(window.size(), QSize(1280, 820));
}

// A lock file this user cannot open (left owned by root by one `sudo quillmoor`) ends the launch: run
// unlocked, a second copy from another session would write the same stores. The message names the file,
// the reason and the command that mends it.
TEST(Startup, ADataFolderLockThatCannotBeTakenEndsTheLaunchSayingHowToMendIt) {
    const QString home = qm::ensureDataFolder();
    const QString lock = home + QStringLiteral("/.quillmoor.lock");
    {
        QFile file(lock);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    qm::app::Launch launch;
    {
        const qm::test::ScopedReadDenied denied(lock, home);
        launch = qm::app::claimLaunch(false);
    }
    EXPECT_EQ(launch.outcome, qm::app::Launch::Outcome::DataFolderUnusable);
    EXPECT_FALSE(launch.dataFolderLock);
    EXPECT_TRUE(launch.problem.contains(lock + QStringLiteral(": Permission denied"))) << launch.problem.toStdString();
    EXPECT_TRUE(launch.problem.endsWith(QStringLiteral("To mend it, run: sudo rm ") + lock))
        << launch.problem.toStdString();

    // Once mended, the launch runs and holds the lock.
    ASSERT_TRUE(QFile::remove(lock));
    launch = qm::app::claimLaunch(false);
    EXPECT_EQ(launch.outcome, qm::app::Launch::Outcome::Run);
    EXPECT_TRUE(launch.dataFolderLock);
}

// The message proposes a command only where it mends: an immutable lock file or data folder is mended by
// lifting the mark (no `rm` removes it, even as root), and a failure no command mends (no lock manager, no
// file handles) is said with its reason alone.
TEST(Startup, TheLockMessageProposesOnlyWhatMends) {
    const QString home = qm::ensureDataFolder();
    const QString lock = home + QStringLiteral("/.quillmoor.lock");
    {
        QFile file(lock);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    for (const auto& [error, reason] :
         {std::pair{ENOLCK, "No locks available"}, std::pair{EMFILE, "Too many open files"}}) {
        const QString said =
            qm::app::dataFolderLockProblem(qm::FileLockError(lock, error, QString::fromLatin1(reason)));
        EXPECT_TRUE(
            said.endsWith(lock + QStringLiteral(": ") + QString::fromLatin1(reason) +
                          QStringLiteral(". Without the lock another copy could change the same files, so "
                                         "this one ends.")))
            << said.toStdString();
    }

    struct Case {
        QString marked;
        bool lockFileThere;
    };
    for (const Case& c : {Case{lock, true}, Case{home, false}}) {
        SCOPED_TRACE(c.marked.toStdString());
        if (!c.lockFileThere) {
            ASSERT_TRUE(QFile::remove(lock));
        }
        const qm::test::ScopedImmutable immutable(c.marked);
        if (!immutable.set()) {
            GTEST_SKIP() << "this process cannot mark a file immutable here";
        }
        const qm::app::Launch launch = qm::app::claimLaunch(false);
        EXPECT_EQ(launch.outcome, qm::app::Launch::Outcome::DataFolderUnusable);
        EXPECT_TRUE(launch.problem.endsWith(QStringLiteral("To mend it, run: sudo chattr -i ") + c.marked))
            << launch.problem.toStdString();
    }
    const qm::app::Launch mended = qm::app::claimLaunch(false);
    EXPECT_EQ(mended.outcome, qm::app::Launch::Outcome::Run);
}

// Qt tries each platform it would take in turn and aborts when none starts: the start says why instead
// unless one of them can show the window. A Wayland display counts only where this Qt has its platform.
TEST(Startup, TheDisplayCheckFollowsThePlatformsQtWouldTry) {
    struct World {
        QStringList platforms{QStringLiteral("xcb"), QStringLiteral("offscreen"), QStringLiteral("minimal")};
        QList<QByteArray> x11;   // the X displays that answer
        QStringList compositors; // the Wayland sockets that answer
    };
    const auto probesOf = [](const World& world) {
        qm::app::DisplayProbes probes;
        probes.platforms = [world] { return world.platforms; };
        probes.x11Answers = [world](const QByteArray& display) { return world.x11.contains(display); };
        probes.waylandAnswers = [world](const QString& socket) { return world.compositors.contains(socket); };
        return probes;
    };
    World x11Only;
    x11Only.x11 = {":0"};
    World waylandOnly;
    waylandOnly.compositors = {QStringLiteral("/run/user/1000/wayland-0")};
    World waylandPlatform = waylandOnly;
    waylandPlatform.platforms << QStringLiteral("wayland");
    World both = x11Only;
    both.compositors = waylandOnly.compositors;
    qm::app::DisplaySetting session;
    session.runtimeDir = QStringLiteral("/run/user/1000");
    session.platformFrom = QStringLiteral("QT_QPA_PLATFORM");
    const auto with = [&](QByteArray x11, QByteArray wayland, QString platform = {}) {
        qm::app::DisplaySetting setting = session;
        setting.x11Display = std::move(x11);
        setting.waylandDisplay = std::move(wayland);
        setting.platform = std::move(platform);
        return setting;
    };
    const char* const installWayland = "sudo apt install qt6-wayland";
    struct Case {
        const char* name;
        qm::app::DisplaySetting setting;
        World world;
        const char* says; // none: the window can be shown
    };
    const Case cases[] = {
        {"X11", with(":0", {}), x11Only, nullptr},
        {"a dead Wayland socket beside a live X server", with(":0", "wayland-9"), x11Only, nullptr},
        {"a live Wayland display beside a live X server, no Wayland platform", with(":0", "wayland-0"), both,
         nullptr},
        {"Wayland with its platform", with({}, "wayland-0"), waylandPlatform, nullptr},
        {"an absolute Wayland socket", with({}, "/run/user/1000/wayland-0"), waylandPlatform, nullptr},
        {"a dead Wayland socket alone", with({}, "wayland-9"), waylandPlatform,
         "The Wayland display that WAYLAND_DISPLAY names (wayland-9): nothing answers there."},
        {"a dead Wayland socket beside a dead X server", with(":7", "wayland-9"), x11Only,
         "nothing answers there, and this installation of Qt has no Wayland platform. No X server answers at "
         "the display that DISPLAY names (:7)"},
        {"a Wayland-only session without Qt's Wayland platform", with({}, "wayland-0"), waylandOnly,
         installWayland},
        {"a Wayland session without WAYLAND_DISPLAY",
         [&] {
             qm::app::DisplaySetting setting = with({}, {});
             setting.waylandSession = true;
             return setting;
         }(),
         waylandPlatform, nullptr},
        {"a platform named on purpose", with({}, {}, QStringLiteral("offscreen")), World{}, nullptr},
        {"a list of platforms, the first not answering", with(":7", {}, QStringLiteral("xcb;offscreen")),
         x11Only, nullptr},
        {"Wayland named on purpose without its platform", with(":0", "wayland-0", QStringLiteral("wayland")),
         both, installWayland},
        {"a platform this Qt does not have", with(":0", {}, QStringLiteral("vulkan-fb")), x11Only,
         "QT_QPA_PLATFORM names the platform \"vulkan-fb\", which this installation of Qt does not have (it "
         "has: minimal, offscreen, xcb)."},
        {"nothing at all", with({}, {}), x11Only, "Quillmoor needs a display"},
        {"a dead X server", with(":7", {}), x11Only,
         "Quillmoor cannot reach the display that DISPLAY names (:7)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QString> problem = qm::app::displayProblem(c.setting, probesOf(c.world));
        if (!c.says) {
            EXPECT_FALSE(problem) << problem->toStdString();
            continue;
        }
        ASSERT_TRUE(problem);
        EXPECT_TRUE(problem->contains(QString::fromUtf8(c.says))) << problem->toStdString();
    }
}

// The platform named by the program's arguments (one dash or two) comes before QT_QPA_PLATFORM, and
// -display before DISPLAY, as Qt reads them.
TEST(Startup, TheArgumentsNameThePlatformAndTheDisplayBeforeTheEnvironment) {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM"), display = qgetenv("DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DISPLAY", ":3");
    char program[] = "quillmoor", platformFlag[] = "--platform", xcb[] = "xcb", displayFlag[] = "-display",
         four[] = ":4";
    char* argv[] = {program, platformFlag, xcb, displayFlag, four, nullptr};
    const qm::app::DisplaySetting named = qm::app::DisplaySetting::ofProcess(5, argv);
    const qm::app::DisplaySetting plain = qm::app::DisplaySetting::ofProcess(1, argv);
    qputenv("QT_QPA_PLATFORM", platform);
    qputenv("DISPLAY", display);
    EXPECT_EQ(named.platform, QStringLiteral("xcb"));
    EXPECT_EQ(named.platformFrom, QStringLiteral("The -platform argument"));
    EXPECT_EQ(named.x11Display, QByteArray(":4"));
    EXPECT_EQ(plain.platform, QStringLiteral("offscreen"));
    EXPECT_EQ(plain.x11Display, QByteArray(":3"));
}

// A start that cannot go on shows its words in a window of its own, as they are (a path is outside text),
// selectable (the command that mends it is copied from there), until Enter closes it.
TEST(Startup, AStartProblemIsShownAsItIsInAWindowThatEnterCloses) {
    const QString text =
        QStringLiteral("Quillmoor can't lock its data folder: /tmp/<b>odd</b>/.quillmoor.lock: "
                       "Permission denied. To mend it, run: sudo rm '/tmp/<b>odd</b>/.quillmoor.lock'");
    const std::unique_ptr<QMessageBox> window = qm::app::startProblemWindow(text);
    qm::test::expectShownAsItIs(*window, text);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillmoor"));
    EXPECT_TRUE(window->textInteractionFlags() & Qt::TextSelectableByMouse);
    QTimer::singleShot(0, window.get(), [&] { QTest::keyClick(window.get(), Qt::Key_Return); });
    QTimer::singleShot(10'000, window.get(), [&] { window->done(-1); }); // a bound against a hang
    window->exec();
    EXPECT_EQ(window->clickedButton(), window->button(QMessageBox::Ok));
}

} // namespace
