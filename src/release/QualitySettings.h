#pragma once

#include "core/AppConfig.h"
#include "core/PickHistory.h"
#include "release/QualityLevel.h"
#include "release/StreamRanker.h"

namespace qm {

// What the quality setting of AppConfig means. The settings store keeps the level as its raw value; the
// preference that ranking uses is derived from it on every read, so it follows each change of the level
// (AppConfig::qualityChanged) and is never stored.

// Gives AppConfig's migration of the earlier quality setting its meaning (QualityLevel::fromLegacyJSON).
// Call once at start, before the first AppConfig is made.
void installQualityLevels();

// The level the settings hold; balanced for a value that is no level.
QualityLevel qualityLevel(const AppConfig& config);
// The stream preference of that level.
StreamPreference streamPreference(const AppConfig& config);
// The ranking in force now: that preference and the release groups the user picked before (the pick
// history's counts, each at most INT_MAX).
StreamRanker currentRanker(const AppConfig& config, const PickHistory& picks = PickHistory::shared());

} // namespace qm
