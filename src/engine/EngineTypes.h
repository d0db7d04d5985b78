#pragma once

#include <QString>

#include <optional>

#include "plex/EngineApplyResult.h"

namespace qm {

// The life state of an engine instance, and of the supervisor's mirror of the film engine.
enum class EngineState { stopped, starting, running, stopping, failed };

QString rawValue(EngineState state);
// Any other text gives nothing.
std::optional<EngineState> engineStateFromRaw(const QString& raw);

} // namespace qm
