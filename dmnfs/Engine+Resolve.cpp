#include "Engine.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

#include <QCoro/QCoroNetworkReply>

#include "platform/Clock.h"

namespace qm::dmnfs {

namespace {

constexpr int kResolveTimeoutMs = 20'000;
constexpr qint64 kResolveBackoffMs = 30'000;

bool usableStreamUrl(const QString& url) {
    const QUrl u(url);
    return u.isValid() && (u.scheme() == QLatin1String("http") || u.scheme() == QLatin1String("https")) &&
           !u.host().isEmpty();
}

} // namespace

QCoro::Task<QString> Engine::sourceUrl(FilePtr f, QString failedUrl) {
    QPointer<Engine> self(this);
    if (stopping_) co_return QString();
    if (!usableStreamUrl(f->currentUrl)) f->currentUrl.clear();
    // Copies: QCoro's co_return moves from an lvalue it is handed.
    if (!f->currentUrl.isEmpty() && f->currentUrl != failedUrl) co_return QString(f->currentUrl);
    if (f->resolving) {
        const EventPtr running = f->resolving;
        co_await waitFor(running);
        co_return (self && !stopping_ && f->currentUrl != failedUrl) ? QString(f->currentUrl) : QString();
    }
    // A title whose every route just failed is not asked about again at once: a media server retries
    // a failing read every few seconds, and each attempt would cost Real-Debrid calls.
    const qint64 now = nowMs();
    if (f->resolveFailures > 0 &&
        now - f->lastResolveAttemptMs < kResolveBackoffMs * std::min(f->resolveFailures, 10))
        co_return QString();
    const EventPtr done = makeEvent();
    f->resolving = done;
    f->lastResolveAttemptMs = now;
    const QString url = co_await resolveRoutes(f);
    f->resolving.reset();
    done->set();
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
    QNetworkRequest request{QUrl(options_.rdApiBase + QStringLiteral("/unrestrict/link"))};
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader("Authorization", "Bearer " + options_.rdKey.toUtf8());
    request.setTransferTimeout(kResolveTimeoutMs);
    QNetworkReply* reply = network_.post(request, "link=" + QUrl::toPercentEncoding(link));
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(
        reply, [](QNetworkReply* r) { r->deleteLater(); });
    co_await reply;
    if (!self) co_return QString();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    if (status != 200) {
        log(QStringLiteral("Real-Debrid unrestrict failed: HTTP %1").arg(status));
        co_return QString();
    }
    const QString download =
        QJsonDocument::fromJson(body).object().value(QLatin1String("download")).toString();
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
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Range", "bytes=0-0");
    request.setTransferTimeout(kResolveTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(8);
    QNetworkReply* reply = network_.get(request);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) {
        r->disconnect();
        r->deleteLater();
    });
    QString final;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 300 && status < 400) return;
        if (status == 200 || status == 206) final = reply->url().toString();
        reply->abort(); // only the address is wanted, not the body
    });
    co_await reply;
    if (!self) co_return QString();
    if (final.isEmpty()) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        log(QStringLiteral("resolve through %1 failed: %2")
                .arg(hostOf(url), status ? QStringLiteral("HTTP %1").arg(status) : reply->errorString()));
        co_return QString();
    }
    co_return usableStreamUrl(final) ? final : QString();
}

} // namespace qm::dmnfs
