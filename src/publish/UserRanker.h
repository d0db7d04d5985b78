#pragma once

#include "release/StreamRanker.h"

namespace qm {

class AppConfig;

// The ranking in force now: the stream preference of the user's quality level and the release groups the
// user picked before (the pick history's counts, each at most INT_MAX).
StreamRanker userRanker(const AppConfig& config);

} // namespace qm
