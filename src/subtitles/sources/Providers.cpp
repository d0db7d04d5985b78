// Requests of the subtitle providers: the plain fetch, the request meter and the OpenSubtitles call.
#include "subtitles/sources/Providers.h"

#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

#include "core/AppConfig.h"
#include "core/JsonEncode.h"
#include "platform/WebUrl.h"
#include "subtitles/sources/EphemeralHttp.h"
#include "subtitles/sources/Relay.h"
#include "subtitles/sources/SubtitleLimits.h"

namespace qm::Providers {

namespace {

using namespace std::chrono_literals;

constexpr Millis kMeterGap = 250ms;
constexpr Millis kRetryAfterCap = 10s;
constexpr Millis kRetryAfterDefault = 2s;

const QByteArray kOpenSubtitlesAgent = QByteArrayLiteral("QuillmoorHarness v0.2");

// Seconds of a Retry-After header: a decimal number, at most 10 s; 2 s when missing or not a number.
Millis retryAfter(const QByteArray& header) {
    // "1.5" gives 1500 ms and "30" is cut to 10,000 ms. A date, a negative number or an empty
    // header does not match and gives the 2 s default.
    static const QRegularExpression decimal(QStringLiteral("^\\s*([0-9]+\\.?[0-9]*|\\.[0-9]+)\\s*$"));
    const QRegularExpressionMatch m = decimal.match(QString::fromLatin1(header));
    if (!m.hasMatch()) return kRetryAfterDefault;
    const double seconds = QLocale::c().toDouble(m.captured(1));
    // A run of digits too long for a double reads as infinity and takes the default, not the cap.
    if (!std::isfinite(seconds)) return kRetryAfterDefault;
    // Capped before it becomes a count, so no value of the header overflows one.
    return Millis(std::llround(std::min(seconds, double(kRetryAfterCap.count()) / 1000.0) * 1000.0));
}

// Builds a new request on each call, because sending one moves it away; the retry after a 429
// calls this again with the same arguments.
HttpRequest openSubtitlesFrame(const QString& path, const QByteArray& method,
                               const std::optional<QMap<QString, qint64>>& body,
                               const QMap<QString, QString>& query, bool relay, const QString& key) {
    // Downloads and searches have separate limits, chosen by the exact path.
    const HttpLimits limits = path == QLatin1String("/download") ? subtitleLimits::openSubtitlesDownload
                                                                 : subtitleLimits::openSubtitlesSearch;
    HttpRequest r;
    // Through the relay the service key is not attached; the Api-Key header belongs to the direct
    // branch alone.
    if (relay) {
        r = Relay::request(QStringLiteral("opensubtitles") + path, query, limits);
        r.header("User-Agent", subtitleHttp::kUserAgent);
    } else {
        QUrl url(AppConfig::subtitleServices().openSubtitlesApi + path);
        if (!query.isEmpty()) {
            QUrlQuery items; // QMap iterates in name order, as the service wants its queries
            for (auto it = query.cbegin(); it != query.cend(); ++it)
                items.addQueryItem(it.key(), it.value());
            url.setQuery(items);
        }
        r = HttpRequest(url, limits);
        r.header("Api-Key", key.toUtf8());
        r.header("User-Agent", kOpenSubtitlesAgent);
        r.header("Accept", "application/json");
    }
    r.method = method;
    // Method and body are set for both routes. A call without a body gets no Content-Type.
    if (body) {
        QJsonObject object;
        for (auto it = body->cbegin(); it != body->cend(); ++it)
            object.insert(it.key(), it.value());
        r.body = encodeJsonCompact(object);
        r.header("Content-Type", "application/json");
    }
    return r;
}

// Serves both the constructor, for what(), and description(), so the two texts agree. A refused
// address, http(0, "bad url"), reads "http 0: bad url".
QString describe(Err::Case c, int code, const QString& body) {
    switch (c) {
    case Err::Case::http:
        return QStringLiteral("http %1: %2").arg(code).arg(body);
    case Err::Case::noKey:
        return QStringLiteral("no OPENSUBTITLES_KEY set");
    case Err::Case::noLink:
        return QStringLiteral("no download link (quota?)");
    case Err::Case::notItsReply:
        return QStringLiteral("the reply was not its subtitle list");
    }
    return QString();
}
} // namespace

// The base class is initialised before the members, so describe() reads body before it is moved
// into body_.
Err::Err(Case c, int code, QString body)
    : std::runtime_error(describe(c, code, body).toStdString()), case_(c), code_(code),
      body_(std::move(body)) {}

Err Err::http(int code, QString body) {
    return Err(Case::http, code, std::move(body));
}
Err Err::noKey() {
    return Err(Case::noKey, 0, QString());
}
Err Err::noLink() {
    return Err(Case::noLink, 0, QString());
}
Err Err::notItsReply() {
    return Err(Case::notItsReply, 0, QString());
}

QString Err::description() const {
    return describe(case_, code_, body_);
}

QCoro::Task<QByteArray> fetch(QString url, HttpLimits limits, CancelToken token) {
    // Checked before a request is built, so a refused address causes no traffic. Code 0 stands for
    // a failure without an HTTP status.
    if (!isWebUrl(url)) throw Err::http(0, QStringLiteral("bad url"));
    HttpRequest request(QUrl(url), limits);
    request.header("User-Agent", subtitleHttp::kUserAgent);
    const HttpResponse response = co_await subtitleHttp::send(std::move(request), token);
    // The error carries an excerpt of the reply instead of the whole body, as it ends up in notes
    // and messages.
    if (!response.isSuccess()) throw Err::http(response.status, subtitleHttp::bodyExcerpt(response.body));
    co_return response.body;
}

Meter& Meter::shared() {
    static Meter meter;
    return meter;
}

QCoro::Task<void> Meter::wait(CancelToken token) {
    Clock& clock = Clock::shared();
    const Millis now = clock.monotonic();
    // The slot is reserved before the coroutine suspends, so callers arriving during the wait
    // queue behind it. Three calls at 1000 ms get 1000, 1250 and 1500, and next_ ends at 1750; a
    // call at 2000 then goes at once. A cancelled wait does not give its slot back.
    const Millis slot = std::max(now, next_.value_or(now));
    next_ = slot + kMeterGap;
    if (slot <= now) co_return;
    try {
        co_await clock.sleep(slot - now, token);
    } catch (const Cancelled&) {
        // a cancelled wait ends early; the request after it fails with the cancellation
    }
}

QCoro::Task<QByteArray> openSubtitlesRequest(QString path, QByteArray method,
                                             std::optional<QMap<QString, qint64>> body,
                                             QMap<QString, QString> query, CancelToken token) {
    // Route and key are read once, so the first request and its retry go the same way even if the
    // settings change during a wait.
    const bool relay = Relay::inUse();
    const QString key = qEnvironmentVariable("OPENSUBTITLES_KEY");
    // These checks come before the meter, so a call that cannot be sent takes no slot from the
    // others.
    if (!relay && key.isEmpty()) throw Err::noKey();
    if (!relay && !isWebUrl(AppConfig::subtitleServices().openSubtitlesApi))
        throw Err::http(0, QStringLiteral("bad url"));

    co_await Meter::shared().wait(token);
    HttpRequest request = openSubtitlesFrame(path, method, body, query, relay, key);
    HttpResponse response = co_await subtitleHttp::send(std::move(request), token);
    // Only a 429 is retried, and only once; any other status, or a second 429, goes to the checks
    // at the end.
    if (response.status == 429) {
        try {
            const Millis wait = retryAfter(response.header("Retry-After"));
            co_await Clock::shared().sleep(wait, token);
        } catch (const Cancelled&) {
            // the retry below fails with the cancellation
        }
        // Other calls may have reserved slots during the sleep, so the retry queues at the meter
        // like a new request.
        co_await Meter::shared().wait(token);
        HttpRequest again = openSubtitlesFrame(path, method, body, query, relay, key);
        response = co_await subtitleHttp::send(std::move(again), token);
    }
    // The relay's check runs before the general one, so that a failure it recognises surfaces as
    // its own error and not as a plain HTTP status.
    if (relay) Relay::check(response);
    if (!response.isSuccess()) throw Err::http(response.status, subtitleHttp::bodyExcerpt(response.body));
    co_return response.body;
}

} // namespace qm::Providers
