/*
 * Finds an address to read a file from: a known one is handed back at once, otherwise the routes
 * are tried in turn and the first usable answer wins. sourceUrl is the way in; it lets one
 * resolution run per file, keeps the result in the File and spaces out retries after failures,
 * while resolveRoutes picks among unrestrict and followRedirect. Failure travels as an empty
 * string, not as an exception. The engine may go or stop while a coroutine is suspended, so after
 * each co_await a QPointer is tested before members are used.
 */
#include "Engine.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

#include <QCoro/QCoroNetworkReply>

#include "platform/Clock.h"
#include "platform/Http.h"

namespace qm::dmnfs {

namespace {

// Wait per failure in a row, counted from the start of the last attempt.
constexpr qint64 kResolveBackoffMs = 30'000;
// Far above an unrestrict answer (under a kilobyte), far below what could hurt the engine.
constexpr qint64 kMaxApiReply = 1 << 20;

bool usableStreamUrl(const QString& url) {
    const QUrl u(url);
    return u.isValid() && (u.scheme() == QLatin1String("http") || u.scheme() == QLatin1String("https")) &&
           !u.host().isEmpty();
}

} // namespace

QCoro::Task<QString> Engine::sourceUrl(FilePtr f, QString failedUrl) {
    QPointer<Engine> self(this);
    if (stopping_) co_return QString();
    // An unusable address is dropped here, so that it counts as none known and the routes are
    // tried.
    if (!usableStreamUrl(f->currentUrl)) f->currentUrl.clear();
    // Copies: QCoro's co_return moves from an lvalue it is handed.
    if (!f->currentUrl.isEmpty() && f->currentUrl != failedUrl) co_return QString(f->currentUrl);
    if (f->resolving) {
        // Held by a copy, as f->resolving is reset before the event is set.
        const EventPtr running = f->resolving;
        co_await waitFor(running);
        // When the shared attempt found nothing, currentUrl still equals failedUrl and the waiter
        // gets an empty string too.
        co_return (self && !stopping_ && f->currentUrl != failedUrl) ? QString(f->currentUrl) : QString();
    }
    // A title whose every route just failed is not asked about again at once: a media server retries
    // a failing read every few seconds, and each attempt would cost Real-Debrid calls.
    const qint64 now = nowMs();
    // One failure holds off for 30 s, three for 90 s, ten or more for 300 s.
    if (f->resolveFailures > 0 &&
        now - f->lastResolveAttemptMs < kResolveBackoffMs * std::min(f->resolveFailures, 10))
        co_return QString();
    // No co_await lies between the test of f->resolving and its setting, so a second caller on
    // this thread cannot start another resolution.
    const EventPtr done = makeEvent();
    f->resolving = done;
    f->lastResolveAttemptMs = now;
    const QString url = co_await resolveRoutes(f);
    // Reset before the waiters wake, or a later caller would wait on an event already spent. Both
    // are reached through f and a local, so this holds even if the engine is gone.
    f->resolving.reset();
    done->set();
    // Tested before the failure is counted: an attempt cut short by stop() says nothing of the
    // source.
    if (!self || stopping_) co_return QString();
    if (url.isEmpty()) {
        ++f->resolveFailures;
        log(QStringLiteral("no working source for ") + f->entry.name);
        co_return QString();
    }
    f->currentUrl = url;
    f->resolveFailures = 0;
    co_return url;
}

QCoro::Task<QString> Engine::resolveRoutes(FilePtr f) {
    QPointer<Engine> self(this);
    // A copy, because a reload during a co_await may replace f->entry.
    const Entry e = f->entry;
    if (!e.rdLink.isEmpty()) {
        if (options_.rdKey.isEmpty()) {
            log(QStringLiteral("cannot re-resolve %1 through Real-Debrid: no key").arg(e.name));
        } else {
            const QString url = co_await unrestrict(e.rdLink);
            if (!self) co_return QString();
            if (!url.isEmpty()) {
                log(QStringLiteral("re-resolved %1 through Real-Debrid (%2)").arg(e.name, hostOf(url)));
                co_return url;
            }
        }
    }
    if (!e.resolveUrl.isEmpty()) {
        const QString url = co_await followRedirect(e.resolveUrl);
        if (!self) co_return QString();
        if (!url.isEmpty()) {
            log(QStringLiteral("re-resolved %1 through its resolve address (%2)").arg(e.name, hostOf(url)));
            co_return url;
        }
    }
    for (int i = 0; i < e.altSources.size(); ++i) {
        const QString url = co_await followRedirect(e.altSources[i]);
        if (!self) co_return QString();
        if (!url.isEmpty()) {
            log(QStringLiteral("re-resolved %1 through alternative source %2 (%3)")
                    .arg(e.name)
                    .arg(i + 1)
                    .arg(hostOf(url)));
            co_return url;
        }
    }
    co_return QString();
}

QCoro::Task<QString> Engine::unrestrict(QString link) {
    QPointer<Engine> self(this);
    if (stopping_) co_return QString();
    // Through the program's own HTTP layer: a whole deadline, a capped reply, and redirects followed
    // hop by hop without the key once they leave the API's host.
    HttpRequest request(QUrl(options_.rdApiBase + QStringLiteral("/unrestrict/link")),
                        HttpLimits{Millis(options_.resolveDeadlineMs), kMaxApiReply},
                        QByteArrayLiteral("POST"));
    request.header("Authorization", "Bearer " + options_.rdKey.toUtf8());
    request.header("Content-Type", "application/x-www-form-urlencoded");
    // Percent-encoding keeps the link one form value: an "&" in it becomes %26 instead of starting
    // another field.
    request.body = "link=" + QUrl::toPercentEncoding(link);
    HttpResponse response;
    try {
        response = co_await HttpClient().send(std::move(request), lifetime_);
    } catch (const HttpError& e) {
        if (self) log(QStringLiteral("Real-Debrid unrestrict failed: ") + e.message());
        co_return QString();
    } catch (const Cancelled&) {
        co_return QString();
    }
    if (!self) co_return QString();
    if (response.status != 200) {
        log(QStringLiteral("Real-Debrid unrestrict failed: HTTP %1").arg(response.status));
        co_return QString();
    }
    // A reply that is not JSON, or has no such field, yields an empty string here and is refused
    // below.
    const QString download =
        QJsonDocument::fromJson(response.body).object().value(QLatin1String("download")).toString();
    if (!usableStreamUrl(download)) {
        log(QStringLiteral("Real-Debrid unrestrict gave no usable address"));
        co_return QString();
    }
    co_return download;
}

QCoro::Task<QString> Engine::followRedirect(QString url) {
    QPointer<Engine> self(this);
    if (stopping_) co_return QString();
    if (!usableStreamUrl(url)) co_return QString();
    // Only where the address leads matters: the answer's headers, no body.
    HttpRequest request{QUrl(url)};
    request.header("Range", "bytes=0-0");
    request.deadline = Millis(options_.resolveDeadlineMs);
    // As long as the whole deadline, so a slow resolver is not given up on sooner for its silence.
    request.idleTimeout = Millis(options_.resolveDeadlineMs);
    request.maxRedirects = 8;
    request.maxBytes = 0;
    HttpResponse response;
    try {
        response = co_await HttpClient().send(std::move(request), lifetime_);
    } catch (const HttpError& e) {
        if (self) log(QStringLiteral("resolve through %1 failed: %2").arg(hostOf(url), e.message()));
        co_return QString();
    } catch (const Cancelled&) {
        co_return QString();
    }
    if (!self) co_return QString();
    // A server that honours the Range answers 206, one that ignores it 200; either shows that the
    // address works.
    if (response.status != 200 && response.status != 206) {
        log(QStringLiteral("resolve through %1 failed: HTTP %2").arg(hostOf(url)).arg(response.status));
        co_return QString();
    }
    const QString final = response.finalUrl.toString();
    co_return usableStreamUrl(final) ? final : QString();
}

} // namespace qm::dmnfs
