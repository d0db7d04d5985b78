#pragma once

#include <QDateTime>

#include <cmath>
#include <optional>

namespace qm {

// Store files keep dates as seconds since 2001-01-01 00:00:00 UTC, as a double.
inline constexpr qint64 kStoreEpochUnixSeconds = 978307200;

inline double toStoreDate(const QDateTime& time) {
    return double(time.toMSecsSinceEpoch()) / 1000.0 - double(kStoreEpochUnixSeconds);
}

// The date of a stored number, or nothing for one that is no date: not finite, or so far from the epoch
// that its milliseconds leave the 64-bit range (1e300 must not wrap around into the distant past).
inline std::optional<QDateTime> fromStoreDate(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e15) return std::nullopt;
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(
        std::llround((seconds + double(kStoreEpochUnixSeconds)) * 1000.0), Qt::UTC);
    if (!date.isValid()) return std::nullopt;
    return date;
}

} // namespace qm
