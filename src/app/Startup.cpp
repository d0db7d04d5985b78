#include "app/Startup.h"

#include "core/DataFolder.h"
#include "core/LogFile.h"
#include "release/QualityLevel.h"

namespace qm::app {

Services startServices() {
    ensureDataFolder();
    AppConfig::setLegacyQualityReader([](const QByteArray& data) -> std::optional<int> {
        if (const auto level = QualityLevel::fromLegacyJSON(data)) return level->rawValue();
        return std::nullopt;
    });
    Services services;
    services.config = std::make_unique<AppConfig>();
    LogFile::shared().log(QStringLiteral("[App] Quillmoor ") + QStringLiteral(QM_VERSION) +
                          QStringLiteral(" started"));
    return services;
}

} // namespace qm::app
