/*
 * Joins the settings store to the quality levels: a callback converts the old JSON to a raw value,
 * and the readers build on one another from stored number to level to preference to ranker.
 */
#include "release/QualitySettings.h"

#include <algorithm>
#include <climits>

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

StreamRanker currentRanker(const AppConfig& config, const PickHistory& picks) {
    StreamRanker ranker;
    ranker.preference = streamPreference(config);
    const QHash<QString, qint64> counts = picks.groupCounts();
    // Clamped while still 64 bits wide, because narrowing first could turn a huge count negative.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        ranker.chosenGroups.insert(it.key(), int(std::clamp<qint64>(it.value(), 0, INT_MAX)));
    return ranker;
}

} // namespace qm
