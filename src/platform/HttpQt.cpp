// Exchanges through a QNetworkAccessManager: for a caller whose manager keeps a disk cache (the poster
// loader). Every other request goes through HttpConnectionPool, which never reads a body ahead of its
// caller; the toolkit's reader does for a chunk of any size, so only answers of a known small kind come here.
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include <limits>

#include "platform/HttpHop.h"
#include "platform/Tasks.h"

Q_DECLARE_LOGGING_CATEGORY(lcHttp)

namespace qm::httpdetail {

namespace {

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The most body bytes Qt reads ahead of the exchange: a request holds at most its cap and this.
constexpr qint64 kReadAhead = 1 << 20;

QString seconds(Millis d) {
    return QString::number(double(d.count()) / 1000.0, 'g', 4);
}

// What one exchange shares between the reply's signal handlers, the watchdog and the awaiting request.
struct Exchange {
    enum class Stop { None, Cancelled, Idle, Deadline, Capped };
    QPointer<QNetworkReply> reply;
    Millis lastActivity{0};
    // When the request got a connection to its host; the whole deadline counts from then, across the
    // hops of its redirects.
    std::shared_ptr<std::optional<Millis>> deadlineStart;
    Event connected;
    CancelToken queueWait; // the watchdog's wait for the connection; ended by it
    Stop stop = Stop::None;
    QByteArray body;
    std::optional<qint64> maxBytes;
    qint64 taken = 0; // body bytes read so far, kept or handed to the sink
    std::function<bool(int, const QByteArray&)> sink;
    std::function<void(int, const HttpHeaders&)> headSink;
    bool followsRedirects = true;
    bool sinkStopped = false;
    bool headTold = false;

    // The answer's status and headers to the head sink, once, before any of its body.
    void tellHead() {
        if (headTold || !headSink || !reply) return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status <= 0 || (followsRedirects && isRedirect(status))) return;
        headTold = true;
        headSink(status, reply->rawHeaderPairs());
    }

    // A request waits in Qt's queue while the host's connections serve others: neither of its limits counts
    // until it is on a connection of its own (connecting, sent, or anything heard back).
    void onConnection(Millis now) {
        if (connected.isSet()) return;
        lastActivity = now;
        if (!*deadlineStart) *deadlineStart = now;
        connected.set();
        queueWait.cancel();
    }

    void halt(Stop why) {
        if (stop != Stop::None || !reply || !reply->isRunning()) return;
        stop = why;
        reply->abort();
    }

    // Reads what arrived, keeping at most maxBytes (or handing it to the sink); true when the cap was
    // reached or the sink wants no more.
    bool take() {
        if (sinkStopped) return true;
        if (!reply || !reply->isOpen()) return false;
        const qint64 room = maxBytes ? *maxBytes - taken : std::numeric_limits<qint64>::max();
        if (room > 0) {
            tellHead();
            // Only what has come: read(n) sets aside n bytes before it reads, and the room left under a
            // large cap is far more than an arrival brings.
            const QByteArray piece = reply->read(std::min(room, reply->bytesAvailable()));
            taken += piece.size();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (!sink || (followsRedirects && isRedirect(status)))
                body += piece;
            else if (!piece.isEmpty() && !sink(status, piece))
                sinkStopped = true;
        }
        return sinkStopped || (maxBytes && taken >= *maxBytes);
    }
};

// How many of its limits a request may wait for a connection to its host: the host's connections serve
// other requests, each bounded by its own limits, so the wait ends; this bounds it all the same.
constexpr int kQueueWaitLimits = 4;

// Aborts the reply when no data moved for `idle`, or when the whole request passed its deadline, both
// counted once the request is on a connection; and one that waited kQueueWaitLimits of its limit for one.
QCoro::Task<void> watchdog(Clock* clock, std::shared_ptr<Exchange> exchange, Millis idle,
                           std::optional<Millis> deadline, CancelToken stop) {
    try {
        const std::optional<Millis> limit = deadline           ? deadline
                                            : idle > Millis(0) ? std::optional(idle)
                                                               : std::nullopt;
        // The first hop waits for its connection; a later hop of a redirect has its deadline counting.
        if (!limit) {
            co_await exchange->connected.wait(stop);
        } else if (!exchange->connected.isSet() && !*exchange->deadlineStart) {
            exchange->queueWait = stop.child();
            try {
                co_await clock->sleepAsTimeout(*limit * kQueueWaitLimits, exchange->queueWait);
            } catch (const Cancelled&) {
                if (stop.isCancelled()) throw;
            }
            if (!exchange->connected.isSet()) {
                exchange->halt(Exchange::Stop::Deadline);
                co_return;
            }
        }
        for (;;) {
            const Millis now = clock->monotonic();
            std::optional<Millis> wait;
            Exchange::Stop reason = Exchange::Stop::Idle;
            if (idle > Millis(0)) wait = exchange->lastActivity + idle - now;
            std::optional<Millis> deadlineAt;
            if (deadline) deadlineAt = **exchange->deadlineStart + *deadline;
            if (deadlineAt && (!wait || *deadlineAt - now <= *wait)) {
                wait = *deadlineAt - now;
                reason = Exchange::Stop::Deadline;
            }
            if (!wait) co_return;
            if (*wait <= Millis(0)) {
                exchange->halt(reason);
                co_return;
            }
            co_await clock->sleepAsTimeout(*wait, stop);
        }
    } catch (const Cancelled&) {
    }
}

QCoro::Task<Hop> sendOnceImpl(QNetworkAccessManager* nam, Clock* clock, QByteArray method, QUrl url,
                              HttpHeaders headers, QByteArray body, Millis idle,
                              std::optional<Millis> deadline,
                              std::shared_ptr<std::optional<Millis>> deadlineStart,
                              std::optional<qint64> maxBytes,
                              std::function<bool(int, const QByteArray&)> sink,
                              std::function<void(int, const HttpHeaders&)> headSink, bool followsRedirects,
                              bool logFailure, CancelToken token) {
    QUrl target = url;
    QNetworkRequest request;
    if (auto alias = HostAliases::lookup(url.host())) {
        target.setScheme(QStringLiteral("http"));
        target.setHost(alias->address);
        target.setPort(alias->port);
        QString host = url.host();
        if (url.port() != -1) host += QLatin1Char(':') + QString::number(url.port());
        request.setRawHeader("Host", host.toUtf8());
    }
    request.setUrl(target);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);

    auto exchange = std::make_shared<Exchange>();
    exchange->maxBytes = maxBytes;
    exchange->sink = std::move(sink);
    exchange->headSink = std::move(headSink);
    exchange->followsRedirects = followsRedirects;
    exchange->lastActivity = clock->monotonic();
    exchange->deadlineStart = std::move(deadlineStart);

    // The manager deletes its replies when it goes (with its owner), so the reply is only watched.
    struct ReplyGuard {
        QPointer<QNetworkReply> reply;
        ~ReplyGuard() {
            if (reply) reply->deleteLater();
        }
        QNetworkReply* get() const { return reply.data(); }
        QNetworkReply* operator->() const { return reply.data(); }
    };
    ReplyGuard reply{
        // HEAD must go through head(): as a custom verb Qt would wait for the body its length announces.
        method == "HEAD" ? nam->head(request)
        : body.isEmpty() && method != "POST" && method != "PUT" && method != "PATCH"
            ? nam->sendCustomRequest(request, method)
            : nam->sendCustomRequest(request, method, body)};
    exchange->reply = reply.get();
    // Qt reads the body ahead of us on a thread of its own, without a limit unless one is set: a fast
    // peer's body would pile up there while this thread is busy, whatever the cap keeps of it. A request
    // that carries a body is started from the event loop, and the limit set before that never reaches the
    // thread that reads: set it again once the request is under way.
    reply->setReadBufferSize(kReadAhead);
    QMetaObject::invokeMethod(
        reply.get(), [r = reply.get()] { r->setReadBufferSize(kReadAhead); }, Qt::QueuedConnection);

    std::weak_ptr<Exchange> weak = exchange;
    auto connected = [weak, clock] {
        if (auto e = weak.lock()) e->onConnection(clock->monotonic());
    };
    QObject::connect(reply.get(), &QNetworkReply::socketStartedConnecting, reply.get(), connected);
    QObject::connect(reply.get(), &QNetworkReply::requestSent, reply.get(), connected);
    auto touch = [weak, clock] {
        if (auto e = weak.lock()) {
            e->onConnection(clock->monotonic());
            e->lastActivity = clock->monotonic();
        }
    };
    QObject::connect(reply.get(), &QNetworkReply::uploadProgress, reply.get(), touch);
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(), touch);
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [weak, clock] {
        auto e = weak.lock();
        if (!e || !e->reply) return;
        e->onConnection(clock->monotonic());
        e->lastActivity = clock->monotonic();
        const int status = e->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        e->tellHead();
        if (e->maxBytes && *e->maxBytes <= 0 && status > 0 && !isRedirect(status))
            e->halt(Exchange::Stop::Capped);
    });
    QObject::connect(reply.get(), &QIODevice::readyRead, reply.get(), [weak, clock] {
        auto e = weak.lock();
        if (!e) return;
        e->onConnection(clock->monotonic());
        e->lastActivity = clock->monotonic();
        if (e->take()) e->halt(Exchange::Stop::Capped);
    });

    QThread* owner = QThread::currentThread();
    auto cancelRegistration = token.onCancel([weak, owner] {
        auto e = weak.lock();
        if (!e) return;
        if (QThread::currentThread() == owner) {
            e->halt(Exchange::Stop::Cancelled);
        } else if (e->reply) {
            QMetaObject::invokeMethod(
                e->reply,
                [weak] {
                    if (auto locked = weak.lock()) locked->halt(Exchange::Stop::Cancelled);
                },
                Qt::QueuedConnection);
        }
    });

    CancelToken stopWatchdog;
    auto watch = watchdog(clock, exchange, idle, deadline, stopWatchdog);
    Event ended;
    QObject::connect(reply.get(), &QNetworkReply::finished, reply.get(), [ended]() mutable { ended.set(); });
    // Deleted unfinished (its manager went away): wake once the deletion is over.
    QObject::connect(
        reply.get(), &QObject::destroyed, QCoreApplication::instance(), [ended]() mutable { ended.set(); },
        Qt::QueuedConnection);
    if (reply->isFinished()) ended.set();
    co_await ended.wait();
    stopWatchdog.cancel();
    if (!reply.get()) throw Cancelled(); // the request's owner is gone
    cancelRegistration.reset();
    exchange->take();

    const QString host = HttpClient::describe(url);
    switch (exchange->stop) {
    case Exchange::Stop::Cancelled:
        throw Cancelled();
    case Exchange::Stop::Idle:
        if (logFailure)
            sayUnreachable(host,
                           QStringLiteral("it stopped answering (nothing for %1 s)").arg(seconds(idle)));
        throw HttpError(HttpError::Case::IdleTimeout,
                        QStringLiteral("%1 stopped answering (nothing for %2 s).").arg(host, seconds(idle)));
    case Exchange::Stop::Deadline:
        if (logFailure) sayUnreachable(host, QStringLiteral("it took too long to answer"));
        throw HttpError(HttpError::Case::Deadline, QStringLiteral("%1 took too long to answer.").arg(host));
    case Exchange::Stop::Capped:
    case Exchange::Stop::None:
        break;
    }

    Hop hop;
    hop.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Transport and protocol failures (refused, reset, a body cut short, TLS) fail the request even
    // after a status line arrived; Qt's other error codes only restate the HTTP status.
    const int code = int(reply->error());
    // Qt reports a plain 400 answer as ProtocolInvalidOperationError: with a status line it is an answer.
    const bool badRequestAnswer = code == QNetworkReply::ProtocolInvalidOperationError && hop.status != 0;
    const bool transportFailure =
        (code > 0 && code < 200) || (code >= 300 && code < 400 && !badRequestAnswer);
    if (exchange->stop == Exchange::Stop::None && (transportFailure || (code != 0 && hop.status == 0))) {
        // Qt's text may quote the whole address; keep only the host.
        QString reason = reply->errorString();
        reason.replace(target.toString(), host).replace(url.toString(), host);
        if (logFailure) {
            qCInfo(lcHttp).noquote() << method << host << "failed:" << reason;
            sayUnreachable(host, reason);
        }
        const HttpError::Transport transport =
            code == QNetworkReply::ConnectionRefusedError ? HttpError::Transport::Refused
            : code == QNetworkReply::HostNotFoundError    ? HttpError::Transport::NameNotFound
                                                          : HttpError::Transport::Other;
        throw HttpError(HttpError::Case::Network, QStringLiteral("Could not reach %1: %2").arg(host, reason),
                        transport);
    }
    hop.headers = reply->rawHeaderPairs();
    hop.body = std::move(exchange->body);
    if (exchange->stop == Exchange::Stop::Capped) {
        // Stopped at the cap: the body is complete only when its announced length says so.
        bool known = false;
        const qint64 length = reply->rawHeader("Content-Length").toLongLong(&known);
        hop.truncated = !known || length > exchange->taken;
    }
    qCDebug(lcHttp).noquote() << method << host << hop.status;
    co_return hop;
}

} // namespace

QCoro::Task<Hop> sendOnceQt(QNetworkAccessManager* nam, Clock* clock, QByteArray method, QUrl url,
                            HttpHeaders headers, QByteArray body, Millis idle, std::optional<Millis> deadline,
                            std::shared_ptr<std::optional<Millis>> deadlineStart,
                            std::optional<qint64> maxBytes, std::function<bool(int, const QByteArray&)> sink,
                            std::function<void(int, const HttpHeaders&)> headSink, bool followsRedirects,
                            bool logFailure, CancelToken token) {
    co_return co_await sendOnceImpl(nam, clock, std::move(method), std::move(url), std::move(headers),
                                    std::move(body), idle, deadline, std::move(deadlineStart), maxBytes,
                                    std::move(sink), std::move(headSink), followsRedirects, logFailure,
                                    std::move(token));
}

} // namespace qm::httpdetail
