#pragma once

#include "core/AppConfig.h"
#include "release/QualityLevel.h"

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

} // namespace qm
