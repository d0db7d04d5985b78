#pragma once

#include <QString>

class QApplication;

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

// Why no window can be shown here, as the program says it before it ends with status 2; none when one
// can. Without DISPLAY and WAYLAND_DISPLAY there is no display at all; a DISPLAY that Qt's X11 platform
// would use must answer (a stale one over SSH names a server that is gone), as Qt aborts otherwise. A
// platform named on purpose other than X11 (QT_QPA_PLATFORM=offscreen) is left to Qt.
std::optional<QString> displayProblem();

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
