#pragma once

#include <QtGlobal>

#include <array>
#include <optional>

namespace qm {

// How often a catalog list is fetched again; the raw value is a number of hours.
enum class CatalogRefreshInterval : int { oneHour = 1, sixHours = 6, twelveHours = 12 };

inline constexpr std::array<CatalogRefreshInterval, 3> kAllCatalogRefreshIntervals = {
    CatalogRefreshInterval::oneHour, CatalogRefreshInterval::sixHours, CatalogRefreshInterval::twelveHours};

inline constexpr int rawValue(CatalogRefreshInterval interval) {
    return static_cast<int>(interval);
}

inline constexpr qint64 refreshPeriodSeconds(CatalogRefreshInterval interval) {
    return qint64(rawValue(interval)) * 3600;
}

// None for any raw value other than 1, 6 or 12.
inline std::optional<CatalogRefreshInterval> catalogRefreshInterval(qint64 raw) {
    for (auto interval : kAllCatalogRefreshIntervals)
        if (rawValue(interval) == raw) return interval;
    return std::nullopt;
}

} // namespace qm
