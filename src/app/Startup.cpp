#include "app/Startup.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibrary>
#include <QMessageBox>
#include <QPluginLoader>
#include <QWidget>

#include <QRegularExpression>
#include <QScreen>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <optional>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <xcb/xcb.h>

#include "app/AppServices.h"
#include "core/DataFolder.h"
#include "core/LogFile.h"
#include "platform/Files.h"
#include "platform/Heap.h"
#include "platform/Http.h"
#include "platform/NotificationSystem.h"
#include "platform/StoreHealth.h"
#include "platform/SystemLog.h"
#include "platform/SystemWake.h"
#include "platform/desktop/DesktopNotificationSystem.h"
#include "platform/desktop/IdleSleepInhibitor.h"
#include "platform/desktop/LogindWake.h"
#include "subtitles/judge/ASR.h"
#include "subtitles/run/SubtitleRun.h"
#include "ui/ExternalUrl.h"
#include "ui/Icons.h"
#include "ui/Theme.h"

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
// A path as one word of a shell command.
QString shellWord(const QString& path) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+@%=:,-]+$"));
    if (plain.match(path).hasMatch()) return path;
    return u'\'' + QString(path).replace(QStringLiteral("'"), QStringLiteral("'\\''")) + u'\'';
}

// The attribute that forbids changing the item at `path`, as chattr names it: 'i' (immutable) or 'a'
// (append only); none when neither is set or the flags cannot be read. Neither is lifted by removing or
// owning the item, not even as root.
std::optional<char> lockingAttribute(const QString& path) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int flags = 0;
    const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    if (!read) return std::nullopt;
    if (flags & FS_IMMUTABLE_FL) return 'i';
    if (flags & FS_APPEND_FL) return 'a';
    return std::nullopt;
}

// What puts a lock that cannot be taken right, where a command does: what stands at its path, and why it
// failed, decide. A failure no command mends (no lock manager, no file handles) has none.
std::optional<QString> mendingCommand(const FileLockError& e) {
    if (e.error() == EROFS) return std::nullopt; // nothing to remove: the file system itself is read-only
    const QString path = e.path();
    const QString folder = QFileInfo(path).absolutePath();
    const bool denied = e.error() == EACCES || e.error() == EPERM;
    struct stat st {};
    const bool there = ::lstat(QFile::encodeName(path).constData(), &st) == 0;
    // A file or folder marked unchangeable turns away even root: only lifting the mark mends it.
    if (e.error() == EPERM || (there && S_ISDIR(st.st_mode))) {
        for (const QString& item : there ? QStringList{path, folder} : QStringList{folder})
            if (const auto attribute = lockingAttribute(item))
                return QStringLiteral("sudo chattr -%1 %2")
                    .arg(QChar::fromLatin1(*attribute), shellWord(item));
    }
    if (there) {
        // A folder in its place that could not be moved aside, or a file this user may not open.
        if (S_ISDIR(st.st_mode)) return QStringLiteral("sudo rm -r ") + shellWord(path);
        if (denied) return QStringLiteral("sudo rm ") + shellWord(path);
        return std::nullopt;
    }
    struct stat parent {};
    if (denied && ::stat(QFile::encodeName(folder).constData(), &parent) == 0 &&
        parent.st_uid != ::geteuid()) {
        // Nothing there, and no file may be made: the folder is another user's.
        const passwd* user = ::getpwuid(::geteuid());
        return QStringLiteral("sudo chown %1 %2")
            .arg(user ? QString::fromLocal8Bit(user->pw_name) : QString::number(::geteuid()),
                 shellWord(folder));
    }
    return std::nullopt;
}

} // namespace

QString dataFolderLockProblem(const FileLockError& e) {
    QString text = QStringLiteral("Quillmoor can't lock its data folder: %1: %2. Without the lock another copy "
                                  "could change the same files, so this one ends.")
                       .arg(e.path(), e.reason());
    if (e.error() == EROFS)
        text += QStringLiteral(" Make that file system writable, or start Quillmoor with XDG_DATA_HOME set to "
                               "a folder that is.");
    if (const auto command = mendingCommand(e)) text += QStringLiteral(" To mend it, run: ") + *command;
    return text;
}

DisplaySetting DisplaySetting::ofProcess(int argc, char** argv) {
    DisplaySetting setting;
    setting.platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    setting.platformFrom = QStringLiteral("QT_QPA_PLATFORM");
    setting.x11Display = qgetenv("DISPLAY");
    // Qt reads these arguments with one dash or two, before the environment.
    for (int i = 1; i + 1 < argc; ++i) {
        QByteArray argument(argv[i]);
        if (argument.startsWith("--")) argument.remove(0, 1);
        if (argument == "-platform") {
            setting.platform = QString::fromLocal8Bit(argv[++i]);
            setting.platformFrom = QStringLiteral("The -platform argument");
        } else if (argument == "-display") {
            setting.x11Display = argv[++i];
        }
    }
    setting.waylandDisplay = qgetenv("WAYLAND_DISPLAY");
    setting.waylandSocket = !qEnvironmentVariableIsEmpty("WAYLAND_SOCKET");
    setting.waylandSession = qEnvironmentVariable("XDG_SESSION_TYPE") == u"wayland";
    setting.runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return setting;
}

DisplayProbes DisplayProbes::ofSystem() {
    DisplayProbes probes;
    // The platform plugins where Qt looks for them, by the keys their metadata names (read without
    // loading them).
    probes.platforms = [] {
        QStringList folders;
        if (const QString own = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH"); !own.isEmpty())
            folders << own;
        for (const QString& path : QCoreApplication::libraryPaths())
            folders << path + QStringLiteral("/platforms");
        QStringList keys;
        for (const QString& folder : std::as_const(folders))
            for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files)) {
                if (!QLibrary::isLibrary(file.fileName())) continue;
                const QJsonObject meta = QPluginLoader(file.absoluteFilePath()).metaData();
                if (!meta.value(QStringLiteral("IID"))
                         .toString()
                         .startsWith(
                             QStringLiteral("org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface")))
                    continue;
                for (const QJsonValue key : meta.value(QStringLiteral("MetaData"))
                                                .toObject()
                                                .value(QStringLiteral("Keys"))
                                                .toArray())
                    keys << key.toString().toLower();
            }
        return keys;
    };
    // The connection Qt would make, made first: it fails the same way (no server, a name that reads as no
    // display, a server that turns this program away).
    probes.x11Answers = [](const QByteArray& display) {
        xcb_connection_t* connection =
            xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
        const bool reached = xcb_connection_has_error(connection) == 0;
        xcb_disconnect(connection);
        return reached;
    };
    // A compositor listens on its socket; a connection it has not taken yet (EAGAIN) is one it will.
    probes.waylandAnswers = [](const QString& socket) {
        const QByteArray path = QFile::encodeName(socket);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.isEmpty() || std::size_t(path.size()) >= sizeof(address.sun_path)) return false;
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool answers =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
            errno == EAGAIN || errno == EINPROGRESS;
        ::close(fd);
        return answers;
    };
    return probes;
}

std::optional<QString> displayProblem(const DisplaySetting& setting, const DisplayProbes& probes) {
    const QString cure =
        QStringLiteral("Start it from a desktop session (over SSH: ssh -X, or the machine's own screen).");
    const QString x11Name =
        setting.x11Display.isEmpty() ? QStringLiteral("unset") : QString::fromLocal8Bit(setting.x11Display);
    QStringList names = setting.platform.split(u';', Qt::SkipEmptyParts);
    if (names.isEmpty()) {
        if (setting.x11Display.isEmpty() && setting.waylandDisplay.isEmpty() && !setting.waylandSocket &&
            !setting.waylandSession)
            return QStringLiteral(
                       "Quillmoor needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set. ") +
                   cure;
        // Qt's own choice: Wayland first where the session names it, then X11.
        if (!setting.waylandDisplay.isEmpty() || setting.waylandSocket || setting.waylandSession)
            names << QStringLiteral("wayland");
        names << QStringLiteral("xcb");
    }

    std::optional<QStringList> installed;
    const auto has = [&](const QString& key) {
        if (!installed) installed = probes.platforms();
        return installed->contains(key);
    };
    QStringList reasons;
    bool waylandWithoutPlatform = false, x11Unreached = false;
    for (const QString& name : std::as_const(names)) {
        const QString key = name.section(u':', 0, 0).trimmed().toLower();
        if (key == u"xcb") {
            if (probes.x11Answers(setting.x11Display)) return std::nullopt;
            x11Unreached = !setting.x11Display.isEmpty();
            reasons << (setting.x11Display.isEmpty()
                            ? QStringLiteral("DISPLAY is not set, so there is no X display.")
                            : QStringLiteral(
                                  "No X server answers at the display that DISPLAY names (%1), or it "
                                  "turned this program away.")
                                  .arg(x11Name));
        } else if (key.startsWith(u"wayland")) {
            // As the Wayland client library finds its compositor.
            const QString named = setting.waylandDisplay.isEmpty()
                                      ? QStringLiteral("wayland-0")
                                      : QString::fromLocal8Bit(setting.waylandDisplay);
            const QString socket = named.startsWith(u'/')         ? named
                                   : setting.runtimeDir.isEmpty() ? QString()
                                                                  : setting.runtimeDir + u'/' + named;
            const QString display =
                setting.waylandDisplay.isEmpty()
                    ? QStringLiteral("The Wayland display %1 (WAYLAND_DISPLAY is not set)").arg(named)
                    : QStringLiteral("The Wayland display that WAYLAND_DISPLAY names (%1)").arg(named);
            const bool answers = setting.waylandSocket || probes.waylandAnswers(socket);
            const bool platform = has(key);
            if (answers && platform) return std::nullopt;
            if (!answers)
                reasons << display +
                               (platform ? QStringLiteral(": nothing answers there.")
                                         : QStringLiteral(": nothing answers there, and this installation of "
                                                          "Qt has no Wayland platform."));
            else
                reasons << display + QStringLiteral(
                                         " answers, but this installation of Qt has no Wayland platform to "
                                         "show a window on it.");
            waylandWithoutPlatform = waylandWithoutPlatform || (answers && !platform);
        } else {
            if (has(key)) return std::nullopt;
            QStringList known = *installed;
            known.sort();
            reasons << QStringLiteral(
                           "%1 names the platform \"%2\", which this installation of Qt does not have "
                           "(it has: %3).")
                           .arg(setting.platformFrom, name, known.join(QStringLiteral(", ")));
        }
    }
    // The one display Qt would have tried, an X server that is not there.
    if (names.size() == 1 && x11Unreached)
        return QStringLiteral(
                   "Quillmoor cannot reach the display that DISPLAY names (%1): no X server answers "
                   "there, or it turned this program away. ")
                   .arg(x11Name) +
               cure;
    if (waylandWithoutPlatform)
        return QStringLiteral("Quillmoor cannot show its window here. ") + reasons.join(u' ') +
               QStringLiteral(
                   " Install Qt's Wayland platform (on Debian and Ubuntu: sudo apt install "
                   "qt6-wayland), or start Quillmoor where DISPLAY names an X server that answers.");
    return QStringLiteral("Quillmoor cannot show its window here. ") + reasons.join(u' ') + u' ' + cure;
}

std::optional<QString> displayProblem(int argc, char** argv) {
    return displayProblem(DisplaySetting::ofProcess(argc, argv), DisplayProbes::ofSystem());
}

void sayStartProblem(const QString& text) {
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
    // Started from the desktop's launcher, stderr goes nowhere anyone looks.
    const QString platform = QGuiApplication::platformName();
    if (platform == u"offscreen" || platform.startsWith(u"minimal")) return;
    startProblemWindow(text)->exec();
}

std::unique_ptr<QMessageBox> startProblemWindow(const QString& text) {
    auto window = std::make_unique<QMessageBox>(QMessageBox::Warning, QStringLiteral("Quillmoor"), text,
                                                QMessageBox::Ok);
    // Paths and the system's reasons come from outside; a command to run is copied from here.
    window->setTextFormat(Qt::PlainText);
    window->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return window;
}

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
    } catch (const FileLockError& e) {
        // Never run unlocked: nothing would keep a second copy (another session's, with another runtime
        // folder) off the same stores.
        launch.outcome = Launch::Outcome::DataFolderUnusable;
        launch.problem = dataFolderLockProblem(e);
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
    // A window over a GL view copies its whole image at each repaint that changes another widget: the
    // heap grows ahead of such a copy, as large as the largest screen, onto pages made off this thread.
    std::size_t windowImage = 0;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QSize pixels = screen->size() * screen->devicePixelRatio();
        windowImage = std::max(windowImage, std::size_t(pixels.width()) * std::size_t(pixels.height()) * 4);
    }
    growHeapAheadOfRepaints(windowImage);
}

void startServices() {
    // A failure that keeps coming (a server that stays away) is said once with a count, here as in the
    // log file.
    installSystemLogRepeatFilter();
    AppServices::prepareProcess();
    installDesktopSeams();
    copyStoreHealthToTheLogFile();
    // A service that cannot be reached is said in the log file too, once per run for each host and cause.
    setUnreachableLog([](const QString& line) { LogFile::shared().log(line); });
    LogFile::shared().log(QStringLiteral("[App] Quillmoor ") + QStringLiteral(QM_VERSION) +
                          QStringLiteral(" started"));
    // What runs that were killed left in the temporary folder (their audio windows) goes, off the main
    // thread; a running copy's folder is never touched.
    QThreadPool::globalInstance()->start([] {
        if (const int removed = ASR::removeStaleScratchFolders())
            LogFile::shared().log(
                QStringLiteral("[App] removed %1 audio folder(s) that stopped runs left in %2")
                    .arg(removed)
                    .arg(QDir::tempPath()));
    });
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
