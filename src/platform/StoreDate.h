#pragma once

#include <QDateTime>

#include <cmath>

namespace qm {

// Store files keep dates as seconds since 2001-01-01 00:00:00 UTC, as a double.
inline constexpr qint64 kStoreEpochUnixSeconds = 978307200;

inline double toStoreDate(const QDateTime& time) {
    return double(time.toMSecsSinceEpoch()) / 1000.0 - double(kStoreEpochUnixSeconds);
}

inline QDateTime fromStoreDate(double seconds) {
    return QDateTime::fromMSecsSinceEpoch(std::llround((seconds + double(kStoreEpochUnixSeconds)) * 1000.0), Qt::UTC);
}

} // namespace qm
