#include "publish/LinkSpeed.h"

#include <cmath>
#include <limits>

#include "release/QualityLevel.h"

namespace qm {

namespace {

using namespace std::chrono_literals;

// The time-out of the sample: 20 s without data ends it. The whole download is bounded far above what a
// link worth measuring needs (48 MiB in 600 s is 0.67 Mbps), so a slow link is measured, not failed.
constexpr Millis kSilenceLimit = 20s;
constexpr Millis kSampleDeadline = 600s;

constexpr double kTimedBits = double(kLinkSampleBytes - kLinkWarmUpBytes) * 8;

} // namespace

QCoro::Task<std::optional<double>> sampleLinkSpeed(QUrl url, HttpClient http, Clock* stopwatch,
                                                   CancelToken token) {
    Clock* clock = stopwatch ? stopwatch : &Clock::shared();
    struct Count {
        qint64 bytes = 0;
        std::optional<Millis> start;
        std::optional<Millis> end;
        bool refused = false;
    };
    auto count = std::make_shared<Count>();
    HttpRequest request(std::move(url));
    request.idleTimeout = kSilenceLimit;
    request.deadline = kSampleDeadline;
    request.maxBytes = kLinkSampleBytes;
    request.header("Range", "bytes=0-" + QByteArray::number(kLinkSampleBytes - 1));
    // Bytes are counted and dropped as they arrive; only the times of two of them are kept.
    request.bodySink = [count, clock](int status, const QByteArray& piece) {
        if (status < 200 || status > 299) {
            count->refused = true;
            return false;
        }
        count->bytes += piece.size();
        if (!count->start && count->bytes >= kLinkWarmUpBytes) count->start = clock->monotonic();
        if (count->bytes < kLinkSampleBytes) return true;
        count->end = clock->monotonic();
        return false;
    };
    HttpResponse response;
    try {
        response = co_await http.send(std::move(request), token);
    } catch (const HttpError&) {
        co_return std::nullopt;
    } catch (const Cancelled&) {
        co_return std::nullopt;
    }
    if (!response.isSuccess() || count->refused || !count->start || !count->end) co_return std::nullopt;
    const double seconds = double((*count->end - *count->start).count()) / 1000.0;
    if (seconds <= 0) co_return std::numeric_limits<double>::infinity();
    co_return kTimedBits / seconds / 1e6;
}

QCoro::Task<std::optional<double>> measureLinkSpeed(QList<QUrl> urls, HttpClient http, Clock* stopwatch,
                                                    CancelToken token) {
    for (const QUrl& url : urls) {
        if (token.isCancelled()) co_return std::nullopt;
        const auto speed = co_await sampleLinkSpeed(url, http, stopwatch, token);
        if (speed) co_return speed;
    }
    co_return std::nullopt;
}

QString linkSpeedLine(double mbps) {
    // Rounded as a double, so no speed overflows an integer on its way into the line.
    const QString rounded = std::isfinite(mbps) ? QString::number(std::round(mbps), 'f', 0)
                                                : QString::fromLatin1(mbps > 0 ? "inf" : "nan");
    return QStringLiteral("[quality] Real-Debrid speed %1 Mbps \u2014 %2 fits")
        .arg(rounded, QualityLevel::recommended(mbps).name());
}

} // namespace qm
