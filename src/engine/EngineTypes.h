#pragma once

#include <QString>

#include <optional>

namespace qm {

// The life state of an engine instance, and of the supervisor's mirror of the film engine.
enum class EngineState { stopped, starting, running, stopping, failed };

QString rawValue(EngineState state);
// Any other text gives nothing.
std::optional<EngineState> engineStateFromRaw(const QString& raw);

// What a configuration apply reports to the Plex sync.
struct EngineApplyResult {
    bool movieVisibleChanged = false; // the set of film files visible to Plex changed
    bool tvVisibleChanged = false;    // the same for series files
    bool tvActive = false;            // the series engine is in use
    bool operator==(const EngineApplyResult&) const = default;
};

} // namespace qm
