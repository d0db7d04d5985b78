#include "release/QualitySettings.h"

namespace qm {

void installQualityLevels() {
    AppConfig::setLegacyQualityReader([](const QByteArray& data) -> std::optional<int> {
        if (const std::optional<QualityLevel> level = QualityLevel::fromLegacyJSON(data))
            return level->rawValue();
        return std::nullopt;
    });
}

QualityLevel qualityLevel(const AppConfig& config) {
    return QualityLevel::fromRawValue(config.quality()).value_or(QualityLevel::balanced);
}

StreamPreference streamPreference(const AppConfig& config) {
    return qualityLevel(config).preference();
}

} // namespace qm
