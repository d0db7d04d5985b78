#include "app/Startup.h"

#include <QApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QWidget>

#include <utility>

#include "app/AppServices.h"
#include "core/DataFolder.h"
#include "core/LogFile.h"
#include "platform/Files.h"
#include "platform/NotificationSystem.h"
#include "platform/StoreHealth.h"
#include "platform/SystemLog.h"
#include "platform/SystemWake.h"
#include "platform/desktop/DesktopNotificationSystem.h"
#include "platform/desktop/IdleSleepInhibitor.h"
#include "platform/desktop/LogindWake.h"
#include "subtitles/run/SubtitleRun.h"
#include "ui/ExternalUrl.h"
#include "ui/Icons.h"
#include "ui/Theme.h"

Q_LOGGING_CATEGORY(lcApp, "qm.app")

namespace qm::app {

namespace {
// A save that fails is said in the system log by StoreHealth itself; the program's own log file gets the
// same line while it can be written.
void copyStoreHealthToTheLogFile() {
    static bool connected = false;
    if (std::exchange(connected, true)) return;
    StoreHealth& health = StoreHealth::shared();
    QObject::connect(&health, &StoreHealth::saveFailed, &health,
                     [](const QString& path, const QString& reason) {
                         LogFile::shared().log(
                             QStringLiteral("[store] couldn't save %1 (%2); it keeps its last saved content")
                                 .arg(QFileInfo(path).fileName(), reason));
                     });
    QObject::connect(&health, &StoreHealth::saveRecovered, &health, [](const QString& path) {
        LogFile::shared().log(QStringLiteral("[store] %1 saved again").arg(QFileInfo(path).fileName()));
    });
}
// Notices go to the desktop's notification service, and waking from sleep is heard from logind; both
// live as long as the application. A subtitle job keeps the machine from idle sleep through logind.
void installDesktopSeams() {
    static bool installed = false;
    if (std::exchange(installed, true)) return;
    QObject* owner = QCoreApplication::instance();
    NotificationSystem::setShared(new DesktopNotificationSystem(owner));
    SystemWake::setShared(new LogindWake(owner));
    SubtitleRun::setAwakeHolder([](const QString& why) -> std::shared_ptr<void> {
        static IdleSleepInhibitor inhibitor;
        return inhibitor.hold(why);
    });
}
} // namespace

Launch claimLaunch(bool oneCopyPerUser, const QString& instanceName) {
    Launch launch;
    if (oneCopyPerUser) {
        launch.instance = std::make_unique<SingleInstance>(instanceName);
        if (!launch.instance->claim()) {
            launch.instance.reset();
            launch.outcome = Launch::Outcome::HandedOver;
            return launch;
        }
    }
    const QString folder = ensureDataFolder();
    try {
        launch.dataFolderLock = FileLock::tryLock(folder + QStringLiteral("/.quillmoor.lock"));
    } catch (const FileError& e) {
        // A folder that cannot hold a lock file cannot hold the stores either; they report their own
        // failures. Nothing shows another writer, so this copy runs.
        qCWarning(lcApp) << e.what();
        return launch;
    }
    if (!launch.dataFolderLock) launch.outcome = Launch::Outcome::DataFolderBusy;
    return launch;
}

Launch claimLaunch() {
    return claimLaunch(!uiTestHome());
}

void bringWindowsForward() {
    LogFile::shared().log(QStringLiteral("[App] another copy was started; this one comes to the front"));
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible()) continue;
        if (window->isMinimized()) window->showNormal();
        window->raise();
        window->activateWindow();
    }
}

void prepareApplication(QApplication& app) {
    QApplication::setApplicationName(QStringLiteral("Quillmoor"));
    QApplication::setApplicationVersion(QStringLiteral(QM_VERSION));
    // The desktop entry is installed as quillmoor.desktop.
    QGuiApplication::setDesktopFileName(QStringLiteral("quillmoor"));
    QApplication::setWindowIcon(ui::Icons::appIcon());
    ui::Theme::applyAppearance(app);
}

void startServices() {
    // A failure that keeps coming (a server that stays away) is said once with a count, here as in the
    // log file.
    installSystemLogRepeatFilter();
    AppServices::prepareProcess();
    installDesktopSeams();
    copyStoreHealthToTheLogFile();
    LogFile::shared().log(QStringLiteral("[App] Quillmoor ") + QStringLiteral(QM_VERSION) +
                          QStringLiteral(" started"));
}

AppServices::Setup programSetup() {
    AppServices::Setup setup;
    setup.openInBrowser = [](const QUrl& link) { ui::openExternalURL(link); };
    // A subtitle job a quit cut short starts again once the library is loaded.
    setup.afterLaunch = [](AppServices& services) {
        SubtitleRun::shared().resumePending(services.store(), services.engine(), services.config());
    };
    return setup;
}

} // namespace qm::app
