#include "app/Startup.h"

#include "core/DataFolder.h"
#include "core/LogFile.h"
#include "release/QualitySettings.h"
#include "release/ReleaseNameReader.h"
#include "resolve/ProviderPublishing.h"

namespace qm::app {

Services startServices() {
    ensureDataFolder();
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
