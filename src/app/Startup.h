#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QApplication;
class QMessageBox;

#include <functional>
#include <memory>
#include <optional>

#include "app/AppServices.h"
#include "platform/FileLock.h"
#include "platform/desktop/SingleInstance.h"

namespace qm::app {

// What a starting copy claims before it touches any store.
struct Launch {
    enum class Outcome {
        Run,           // this is the copy that runs
        HandedOver,    // another copy runs: it was asked to come to the front; end now
        DataFolderBusy,    // another process writes the stores of this data folder; end now
        DataFolderUnusable // the data folder's lock cannot be taken at all: running unlocked could let a
                           // second copy write the same stores; end now, saying `problem`
    };
    Outcome outcome = Outcome::Run;
    // For DataFolderUnusable: the lock's path, why it cannot be taken, and the command that mends it.
    QString problem;
    // The running copy's claim: `instance` hears later copies (none in UI-test mode); the data folder's
    // lock is held for the life of the process.
    std::unique_ptr<SingleInstance> instance;
    std::unique_ptr<FileLock> dataFolderLock;
};

// One copy per user (skipped in UI-test mode, as a UI test starts copies of its own): a second copy asks
// the first to come to the front and ends. Then, in every mode, the lock of the data folder, so that no
// second process ever writes the same stores (two writers split the client identifier and drop titles).
Launch claimLaunch(bool oneCopyPerUser, const QString& instanceName = QStringLiteral("Quillmoor"));
Launch claimLaunch();

// What the launch says when the data folder's lock cannot be taken: its path, the reason, and the
// command that mends it where one does ("sudo rm <path>" for a lock file this user may not open, "sudo rm
// -r" for a folder in its place, "sudo chattr -i" for an immutable file or folder, "sudo chown" for a
// data folder of another user's); the reason alone for the rest (no lock manager, no file handles).
QString dataFolderLockProblem(const FileLockError& error);

// What decides the display a start shows its window on: the platform Qt is told to take (the -platform
// argument, else QT_QPA_PLATFORM; several names, separated by ';', are tried in turn) and the displays the
// environment names.
struct DisplaySetting {
    QString platform;            // empty: Qt's own choice (Wayland in a Wayland session, else X11)
    QString platformFrom;        // where `platform` was named ("QT_QPA_PLATFORM", "The -platform argument")
    QByteArray x11Display;       // the -display argument, else DISPLAY
    QByteArray waylandDisplay;   // WAYLAND_DISPLAY
    bool waylandSocket = false;  // WAYLAND_SOCKET: a connection handed down by the parent
    bool waylandSession = false; // XDG_SESSION_TYPE=wayland
    QString runtimeDir;          // XDG_RUNTIME_DIR, where Wayland displays named by name listen

    // This process's, from its arguments and environment.
    static DisplaySetting ofProcess(int argc, char** argv);
};

// What answers: the platform plugins this installation of Qt has (their keys, lower case), an X server at
// a display name (empty: DISPLAY's default), a Wayland compositor at a socket path.
struct DisplayProbes {
    std::function<QStringList()> platforms;
    std::function<bool(const QByteArray& display)> x11Answers;
    std::function<bool(const QString& socket)> waylandAnswers;

    static DisplayProbes ofSystem();
};

// Why no window can be shown, as the program says it before it ends with status 2; none when one can.
// Qt tries each platform it would take in turn and aborts when none starts: so a window can be shown when
// one of them can, where a platform that shows on X11 needs an X server that answers (a stale DISPLAY
// over SSH names a server that is gone), and one that shows on Wayland needs Qt's Wayland platform and a
// compositor that answers. A platform named on purpose that draws elsewhere (QT_QPA_PLATFORM=offscreen)
// is left to Qt once this Qt has it.
std::optional<QString> displayProblem(const DisplaySetting& setting, const DisplayProbes& probes);
std::optional<QString> displayProblem(int argc, char** argv);

// A start that cannot go on says why where the user looks: once on stderr and, where a window is seen
// (not on the platforms that draw into memory: offscreen, minimal), in a small window of its own that the
// start waits on until it is closed.
void sayStartProblem(const QString& text);
// That window, made but not shown.
std::unique_ptr<QMessageBox> startProblemWindow(const QString& text);

// The application's name, version, desktop entry (so the desktop matches windows to the launcher's
// entry and its icon), window icon and look. Right after the QApplication is made.
void prepareApplication(QApplication& app);

// What the program sets up before it makes its services (AppServices::open): the data folder (0711),
// the process-wide seams (the desktop's notification service and the system's wake reports among them),
// the copy of store failures into the log file, and the start line in the log.
void startServices();

// The services' setup as the program runs them: links open in the user's browser.
AppServices::Setup programSetup();

// Brings every window of this copy to the front (another copy asked for it).
void bringWindowsForward();

} // namespace qm::app
