/*
 * Converts engine states to and from their text through one table, so the two directions can't
 * drift apart.
 */
#include "engine/EngineTypes.h"

#include <array>
#include <utility>

namespace qm {

namespace {
// A state without a row here would turn into a null string; matching is exact, so "Running" finds
// nothing.
const std::array<std::pair<EngineState, const char*>, 5> kRawValues{{
    {EngineState::stopped, "stopped"},
    {EngineState::starting, "starting"},
    {EngineState::running, "running"},
    {EngineState::stopping, "stopping"},
    {EngineState::failed, "failed"},
}};
} // namespace

QString rawValue(EngineState state) {
    for (const auto& [s, raw] : kRawValues)
        if (s == state) return QString::fromLatin1(raw);
    return {};
}

std::optional<EngineState> engineStateFromRaw(const QString& raw) {
    for (const auto& [s, text] : kRawValues)
        if (raw == QLatin1String(text)) return s;
    return std::nullopt;
}

} // namespace qm
