/*
 * Builds a stream ranker from the configured preference and the shared pick history's group
 * counts.
 */
#include "publish/UserRanker.h"

#include <algorithm>
#include <climits>

#include "core/PickHistory.h"
#include "release/QualitySettings.h"

namespace qm {

StreamRanker userRanker(const AppConfig& config) {
    StreamRanker ranker;
    ranker.preference = streamPreference(config);
    const QHash<QString, qint64> counts = PickHistory::shared().groupCounts();
    // Clamped before narrowing: 3,000,000,000 becomes 2,147,483,647 instead of wrapping, and a
    // negative count becomes 0.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        ranker.chosenGroups.insert(it.key(), int(std::clamp<qint64>(it.value(), 0, INT_MAX)));
    return ranker;
}

} // namespace qm
