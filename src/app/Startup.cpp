#include "app/Startup.h"

#include <QFileInfo>

#include <utility>

#include "core/DataFolder.h"
#include "core/LogFile.h"
#include "platform/StoreHealth.h"
#include "release/QualitySettings.h"
#include "release/ReleaseNameReader.h"
#include "resolve/ProviderPublishing.h"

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
} // namespace

Services startServices() {
    ensureDataFolder();
    copyStoreHealthToTheLogFile();
    installQualityLevels();
    installReleaseNameReader();
    installProviderPublishing();
    Services services;
    services.config = std::make_unique<AppConfig>();
    LogFile::shared().log(QStringLiteral("[App] Quillmoor ") + QStringLiteral(QM_VERSION) +
                          QStringLiteral(" started"));
    return services;
}

} // namespace qm::app
