#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>

#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "platform/Http.h"

// How fast a stream link delivers: the first 48 MiB of a file are downloaded and dropped as they arrive;
// the first 16 MiB warm the connection up and the next 32 MiB are timed.
namespace qm {

inline constexpr qint64 kLinkWarmUpBytes = 16 * 1024 * 1024;
inline constexpr qint64 kLinkSampleBytes = 48 * 1024 * 1024;

// One link's speed in megabits per second (10^6 bits), timed on `stopwatch`; infinite when the timed
// span took no measurable time. None when the link fails (transport, 20 s without data, a status outside
// 200…299, a file shorter than 48 MiB) and when the token is cancelled.
QCoro::Task<std::optional<double>> sampleLinkSpeed(QUrl url, HttpClient http, Clock* stopwatch,
                                                   CancelToken token = CancelToken());
// The links in turn until one gives a speed; none when all fail, the list is empty or the token is
// cancelled.
QCoro::Task<std::optional<double>> measureLinkSpeed(QList<QUrl> urls, HttpClient http, Clock* stopwatch,
                                                    CancelToken token = CancelToken());

// The log line of a measured speed: "[quality] Real-Debrid speed 38 Mbps — High fits". The speed is
// rounded half away from zero and written in full (an infinite one as "inf"); the level is the one that
// speed recommends.
QString linkSpeedLine(double mbps);

} // namespace qm
