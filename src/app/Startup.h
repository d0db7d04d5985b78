#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

#include "catalog/CatalogStore.h"
#include "core/AppConfig.h"
#include "core/LibraryStore.h"
#include "platform/FileLock.h"
#include "platform/desktop/SingleInstance.h"

namespace qm::app {

// What a starting copy claims before it touches any store.
struct Launch {
    enum class Outcome {
        Run,           // this is the copy that runs
        HandedOver,    // another copy runs: it was asked to come to the front; end now
        DataFolderBusy // another process writes the stores of this data folder; end now
    };
    Outcome outcome = Outcome::Run;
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

// The long-lived services the program makes at start, before its window opens.
struct Services {
    std::unique_ptr<AppConfig> config;
    // Opened after the window shows (openStores), their files read on worker threads.
    std::unique_ptr<LibraryStore> library;
    std::unique_ptr<CatalogStore> catalog;
};

// Creates the data folder (0711) and the settings store, with the seams of the settings wired to the
// subsystems that give them meaning.
Services startServices();

// The library and catalog stores of the data folder, read and decoded on worker threads side by side, so
// a large library never holds up the window.
struct Stores {
    std::unique_ptr<LibraryStore> library;
    std::unique_ptr<CatalogStore> catalog;
};
QCoro::Task<Stores> openStores();

// Brings every window of this copy to the front (another copy asked for it).
void bringWindowsForward();

} // namespace qm::app
