#include "platform/Http.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QSet>
#include <QThread>

#include <limits>
#include <map>
#include <mutex>

#include "platform/HttpConnectionPool.h"
#include "platform/HttpHop.h"
#include "platform/HttpRules.h"
#include "platform/Tasks.h"

Q_LOGGING_CATEGORY(lcHttp, "qm.platform.http", QtInfoMsg)

namespace qm {

HttpError::HttpError(Case kind, QString message, Transport transport)
    : std::runtime_error(message.toStdString()), kind_(kind), message_(std::move(message)), transport_(transport) {}

QByteArray HttpResponse::header(const QByteArray& name) const {
    return httpdetail::headerValue(headers, name);
}

// ---- HostAliases

namespace {
std::mutex aliasMutex;
std::map<QString, HostAliases::Target>& aliasTable() {
    static std::map<QString, HostAliases::Target> table;
    return table;
}
} // namespace

void HostAliases::set(const QString& host, quint16 port, const QString& address) {
    std::lock_guard lock(aliasMutex);
    aliasTable()[host.toLower()] = Target{address, port};
}

void HostAliases::remove(const QString& host) {
    std::lock_guard lock(aliasMutex);
    aliasTable().erase(host.toLower());
}

void HostAliases::clear() {
    std::lock_guard lock(aliasMutex);
    aliasTable().clear();
}

std::optional<HostAliases::Target> HostAliases::lookup(const QString& host) {
    std::lock_guard lock(aliasMutex);
    auto& table = aliasTable();
    if (table.empty()) return std::nullopt;
    auto it = table.find(host.toLower());
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// ---- HttpClient

namespace {

using httpdetail::isRedirect;

QString seconds(Millis d) {
    return QString::number(double(d.count()) / 1000.0, 'g', 4);
}

// What one exchange shares between the reply's signal handlers, the watchdog and the awaiting request.
struct Exchange {
    enum class Stop { None, Cancelled, Idle, Deadline, Capped };
    // Goes with the exchange: after the request, once the watchdog has seen it end.
    std::unique_ptr<httpdetail::HopReply> reply;
    Millis lastActivity{0};
    // When the request got a connection to its host; the whole deadline counts from then, across the
    // hops of its redirects.
    std::shared_ptr<std::optional<Millis>> deadlineStart;
    Event connected;
    Event ended;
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
    bool atCap = false; // the body reached the cap; whether it goes on is not yet known

    // The answer's status and headers to the head sink, once, before any of its body.
    void tellHead() {
        if (headTold || !headSink || !reply->device()) return;
        const int status = reply->status();
        if (status <= 0 || (followsRedirects && isRedirect(status))) return;
        headTold = true;
        headSink(status, reply->headers());
    }

    // A request waits in the reader's queue while the host's connections serve others: neither of its
    // limits counts until it is on a connection of its own (connecting, sent, or anything heard back).
    void onConnection(Millis now) {
        if (connected.isSet()) return;
        lastActivity = now;
        if (!*deadlineStart) *deadlineStart = now;
        connected.set();
        queueWait.cancel();
    }

    void onActivity(Millis now) {
        onConnection(now);
        lastActivity = now;
    }

    void halt(Stop why) {
        if (stop != Stop::None || !reply->device() || reply->isFinished()) return;
        stop = why;
        reply->abort();
    }

    // Reads what arrived, keeping at most maxBytes (or handing it to the sink); true when the transfer
    // stops here: the body goes on past the cap, or the sink wants no more.
    bool take() {
        if (sinkStopped) return true;
        QIODevice* device = reply->device();
        if (!device || !device->isOpen()) return false;
        const qint64 room = maxBytes ? *maxBytes - taken : std::numeric_limits<qint64>::max();
        if (room > 0) {
            tellHead();
            // Only what has come: read(n) sets aside n bytes before it reads, and the room left under a
            // large cap is far more than an arrival brings.
            const QByteArray piece = device->read(std::min(room, device->bytesAvailable()));
            taken += piece.size();
            const int status = reply->status();
            if (!sink || (followsRedirects && isRedirect(status)))
                body += piece;
            else if (!piece.isEmpty() && !sink(status, piece))
                sinkStopped = true;
        }
        return sinkStopped || pastCap();
    }

    // At the cap, the transfer stops when more of the body is here, or when the answer's length frames
    // it (which then says whether the body was whole). Otherwise its own end (the last chunk, the close)
    // is awaited within the request's limits: a body that ends exactly at the cap is whole.
    bool pastCap() {
        if (!maxBytes || taken < *maxBytes) return false;
        atCap = true;
        const QIODevice* device = reply->device();
        return (device && device->isOpen() && device->bytesAvailable() > 0) ||
               httpdetail::framedLength(reply->headers()).has_value();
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
                // A body at its cap whose end never came is taken as going on past it.
                exchange->halt(exchange->atCap ? Exchange::Stop::Capped : reason);
                co_return;
            }
            co_await clock->sleepAsTimeout(*wait, stop);
        }
    } catch (const Cancelled&) {
    }
}

// The hosts said unreachable in this run, each with its cause; bounded, as a run may meet many hosts.
struct UnreachableHosts {
    static constexpr qsizetype kMaxSaid = 1024;
    std::mutex mutex;
    std::function<void(const QString&)> log;
    QSet<QString> said;
};
UnreachableHosts& unreachableHosts() {
    static UnreachableHosts hosts;
    return hosts;
}

void sayUnreachableHost(const QString& host, const QString& cause) {
    UnreachableHosts& hosts = unreachableHosts();
    std::function<void(const QString&)> log;
    {
        std::lock_guard lock(hosts.mutex);
        if (!hosts.log || hosts.said.size() >= UnreachableHosts::kMaxSaid) return;
        const QString key = host + u'\n' + cause;
        if (hosts.said.contains(key)) return;
        hosts.said.insert(key);
        log = hosts.log;
    }
    log(QStringLiteral("[net] couldn't reach %1: %2").arg(host, cause));
}

// A hop of the connection pool.
class PoolHop : public httpdetail::HopReply {
  public:
    explicit PoolHop(HttpReply* reply) : reply_(reply) {
        // The body is read on this thread as it is taken, never further ahead than this.
        reply->setReadBufferSize(httpdetail::kReadAhead);
    }
    // The pool deletes its replies when it goes (with its owner), so the reply is only watched.
    ~PoolHop() override {
        if (reply_) reply_->deleteLater();
    }
    QIODevice* device() const override { return reply_.data(); }
    void watch(Events events) override {
        HttpReply* reply = reply_.data();
        QObject::connect(reply, &HttpReply::startedConnecting, reply, events.connecting);
        QObject::connect(reply, &HttpReply::requestSent, reply, events.connecting);
        QObject::connect(reply, &HttpReply::downloadProgress, reply, events.moved);
        QObject::connect(reply, &HttpReply::metaDataChanged, reply, events.headIn);
        QObject::connect(reply, &HttpReply::finished, reply, events.ended);
    }
    int status() const override { return reply_ ? reply_->status() : 0; }
    HttpHeaders headers() const override { return reply_ ? reply_->rawHeaderPairs() : HttpHeaders(); }
    bool isFinished() const override { return !reply_ || reply_->isFinished(); }
    void abort() override {
        if (reply_) reply_->abort();
    }
    std::optional<Failure> failure() const override {
        // Transport and protocol failures (refused, reset, a body cut short, TLS) fail the request even
        // after a status line arrived: a body is whole only when its framing says so.
        if (!reply_ || reply_->error() == HttpReply::Error::None) return std::nullopt;
        const HttpReply::Error error = reply_->error();
        return Failure{reply_->errorString(),
                       error == HttpReply::Error::Refused        ? HttpError::Transport::Refused
                       : error == HttpReply::Error::HostNotFound ? HttpError::Transport::NameNotFound
                                                                 : HttpError::Transport::Other,
                       error == HttpReply::Error::EndedEarly};
    }

  private:
    QPointer<HttpReply> reply_;
};

} // namespace

QUrl httpdetail::hopTarget(const QUrl& url, HttpHeaders& headers) {
    const std::optional<HostAliases::Target> alias = HostAliases::lookup(url.host());
    if (!alias) return url;
    QUrl target = url;
    target.setScheme(QStringLiteral("http"));
    target.setHost(alias->address);
    target.setPort(alias->port);
    QString host = url.host();
    if (url.port() != -1) host += QLatin1Char(':') + QString::number(url.port());
    headers.removeIf([](const auto& h) { return h.first.compare("Host", Qt::CaseInsensitive) == 0; });
    headers.prepend({QByteArrayLiteral("Host"), host.toUtf8()});
    return target;
}

QCoro::Task<httpdetail::Hop> httpdetail::exchangeHop(std::unique_ptr<HopReply> replyStarted,
                                                     HopRequest request, Clock* clock, CancelToken token) {
    auto exchange = std::make_shared<Exchange>();
    exchange->reply = std::move(replyStarted);
    httpdetail::HopReply* reply = exchange->reply.get();
    exchange->maxBytes = request.maxBytes;
    exchange->sink = std::move(request.sink);
    exchange->headSink = std::move(request.headSink);
    exchange->followsRedirects = request.followsRedirects;
    exchange->lastActivity = clock->monotonic();
    exchange->deadlineStart = std::move(request.deadlineStart);

    std::weak_ptr<Exchange> weak = exchange;
    HopReply::Events events;
    events.connecting = [weak, clock] {
        if (auto e = weak.lock()) e->onConnection(clock->monotonic());
    };
    events.moved = [weak, clock] {
        if (auto e = weak.lock()) e->onActivity(clock->monotonic());
    };
    events.headIn = [weak, clock] {
        auto e = weak.lock();
        if (!e) return;
        e->onActivity(clock->monotonic());
        const int status = e->reply->status();
        e->tellHead();
        if (e->maxBytes && *e->maxBytes <= 0 && status > 0 && !isRedirect(status))
            e->halt(Exchange::Stop::Capped);
    };
    events.ended = [weak] {
        if (auto e = weak.lock()) e->ended.set();
    };
    reply->watch(std::move(events));
    QIODevice* device = reply->device();
    QObject::connect(device, &QIODevice::readyRead, device, [weak, clock] {
        auto e = weak.lock();
        if (!e) return;
        e->onActivity(clock->monotonic());
        if (e->take()) e->halt(Exchange::Stop::Capped);
    });
    // Deleted unfinished (its owner went away): wake once the deletion is over.
    QObject::connect(
        device, &QObject::destroyed, QCoreApplication::instance(),
        [weak] {
            if (auto e = weak.lock()) e->ended.set();
        },
        Qt::QueuedConnection);

    QThread* owner = QThread::currentThread();
    auto cancelRegistration = token.onCancel([weak, owner, device = QPointer<QIODevice>(device)] {
        auto e = weak.lock();
        if (!e) return;
        if (QThread::currentThread() == owner) {
            e->halt(Exchange::Stop::Cancelled);
        } else if (device) {
            QMetaObject::invokeMethod(
                device,
                [weak] {
                    if (auto locked = weak.lock()) locked->halt(Exchange::Stop::Cancelled);
                },
                Qt::QueuedConnection);
        }
    });

    CancelToken stopWatchdog;
    auto watch = watchdog(clock, exchange, request.idle, request.deadline, stopWatchdog);
    if (reply->isFinished()) exchange->ended.set();
    co_await exchange->ended.wait();
    stopWatchdog.cancel();
    if (!reply->device()) throw Cancelled(); // the request's owner is gone
    cancelRegistration.reset();
    exchange->take();
    // A reader that had finished before the exchange could stop it may hold more than the cap.
    if (exchange->stop == Exchange::Stop::None && exchange->pastCap())
        exchange->stop = Exchange::Stop::Capped;

    const QString host = HttpClient::describe(request.url);
    const auto fail = [&](const QString& reason, HttpError::Transport transport, bool closed = false) {
        if (request.logFailure) {
            qCInfo(lcHttp).noquote() << request.method << host << "failed:" << reason;
            sayUnreachableHost(host, reason);
        }
        // A host that closed on the request was reached: the message says what it did.
        QString message = QStringLiteral("Could not reach %1: %2").arg(host, reason);
        if (closed && reply->status() == 0)
            message = QStringLiteral("%1 closed the connection before it answered.").arg(host);
        else if (closed)
            message = QStringLiteral("%1 closed the connection before the whole answer came.").arg(host);
        return HttpError(HttpError::Case::Network, message, transport);
    };
    switch (exchange->stop) {
    case Exchange::Stop::Cancelled:
        throw Cancelled();
    case Exchange::Stop::Idle:
        if (request.logFailure)
            sayUnreachableHost(
                host, QStringLiteral("it stopped answering (nothing for %1 s)").arg(seconds(request.idle)));
        throw HttpError(
            HttpError::Case::IdleTimeout,
            QStringLiteral("%1 stopped answering (nothing for %2 s).").arg(host, seconds(request.idle)));
    case Exchange::Stop::Deadline:
        if (request.logFailure) sayUnreachableHost(host, QStringLiteral("it took too long to answer"));
        throw HttpError(HttpError::Case::Deadline, QStringLiteral("%1 took too long to answer.").arg(host));
    case Exchange::Stop::Capped:
    case Exchange::Stop::None:
        break;
    }

    Hop hop;
    hop.status = reply->status();
    hop.headers = reply->headers();
    if (exchange->stop == Exchange::Stop::None) {
        if (const auto failure = reply->failure())
            throw fail(failure->reason, failure->transport, failure->closed);
        // A body that ends short of the length its answer announced was cut off on the way, whatever the
        // reader made of the close: never a whole answer, and kept by no store.
        const std::optional<qint64> length =
            httpdetail::promisedLength(request.method, hop.status, hop.headers);
        if (length && exchange->taken < *length && !(request.followsRedirects && isRedirect(hop.status))) {
            reply->forgetStored();
            throw fail(
                QStringLiteral("the answer ended after %1 of its %2 bytes").arg(exchange->taken).arg(*length),
                HttpError::Transport::Other);
        }
    }
    hop.body = std::move(exchange->body);
    if (exchange->stop == Exchange::Stop::Capped) {
        // Stopped at the cap: the body is complete only when the length that frames it says so.
        const std::optional<qint64> length = httpdetail::framedLength(hop.headers);
        hop.truncated = !length || *length > exchange->taken;
    }
    qCDebug(lcHttp).noquote() << request.method << host << hop.status;
    co_return hop;
}

void setUnreachableLog(std::function<void(const QString& line)> log) {
    UnreachableHosts& hosts = unreachableHosts();
    std::lock_guard lock(hosts.mutex);
    hosts.log = std::move(log);
    hosts.said.clear();
}

QString HttpClient::describe(const QUrl& url) {
    QString text = url.host();
    if (text.isEmpty()) text = QStringLiteral("(no host)");
    return text;
}

HttpClient::HttpClient(HttpConnectionPool* pool, Clock* clock)
    : pool_(pool), sharedPool_(pool == nullptr), clock_(clock) {}

HttpClient HttpClient::overManager(QNetworkAccessManager* nam, Clock* clock) {
    HttpClient client(nullptr, clock);
    client.nam_ = nam;
    client.usesManager_ = true;
    return client;
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request, CancelToken token) {
    if (!request.url.isValid() || request.url.isRelative())
        throw HttpError(HttpError::Case::InvalidUrl, QStringLiteral("The address is not valid."));
    if (!httpdetail::isWebScheme(request.url))
        throw HttpError(HttpError::Case::UnsupportedScheme,
                        QStringLiteral("Only web addresses (http, https) can be fetched, not \"%1:\".")
                            .arg(request.url.scheme()));
    token.throwIfCancelled();

    Clock* clock = clock_ ? clock_ : &Clock::shared();
    const QPointer<HttpConnectionPool> pool = usesManager_  ? nullptr
                                              : sharedPool_ ? HttpConnectionPool::forThread()
                                                            : pool_.data();
    if (usesManager_ ? !nam_ : !pool)
        throw HttpError(HttpError::Case::Network, QStringLiteral("The network is not available."));
    httpdetail::HopRequest hopRequest;
    hopRequest.idle = request.idleTimeout;
    hopRequest.deadline = request.deadline;
    // Set once the first hop is on a connection: a request queued behind others to the same host does not
    // spend its deadline waiting for its turn.
    hopRequest.deadlineStart = std::make_shared<std::optional<Millis>>();
    hopRequest.maxBytes = request.maxBytes;
    hopRequest.sink = request.bodySink;
    hopRequest.headSink = request.headSink;
    hopRequest.followsRedirects = request.redirects == HttpRequest::Redirects::Follow;
    hopRequest.logFailure = request.logFailure;

    QUrl url = request.url;
    for (int redirects = 0;; ++redirects) {
        HttpHeaders headers = request.headers;
        const QUrl target = httpdetail::hopTarget(url, headers);
        std::unique_ptr<httpdetail::HopReply> reply;
        if (usesManager_) {
            reply = httpdetail::startOnManager(nam_, request.method, url, target, headers, request.body);
        } else {
            reply = std::make_unique<PoolHop>(pool->send(request.method, target, headers, request.body));
        }
        hopRequest.method = request.method;
        hopRequest.url = url;
        httpdetail::Hop hop = co_await httpdetail::exchangeHop(std::move(reply), hopRequest, clock, token);
        if (usesManager_ ? !nam_ : !pool) throw Cancelled(); // the pool or manager went with its owner

        const QByteArray location = httpdetail::headerValue(hop.headers, "Location");
        if (hopRequest.followsRedirects && isRedirect(hop.status) && !location.isEmpty()) {
            if (redirects >= request.maxRedirects)
                throw HttpError(HttpError::Case::TooManyRedirects,
                                QStringLiteral("%1 redirected too many times.").arg(describe(request.url)));
            const QUrl next = url.resolved(QUrl::fromEncoded(location));
            switch (httpdetail::redirectFault(url, next)) {
            case httpdetail::RedirectFault::NotWeb:
                throw HttpError(
                    HttpError::Case::UnsupportedScheme,
                    QStringLiteral("%1 redirected to an address that is not http or https (\"%2:\").")
                        .arg(describe(url), next.scheme()));
            case httpdetail::RedirectFault::Insecure:
                throw HttpError(HttpError::Case::InsecureRedirect,
                                QStringLiteral("%1 redirected from a secure address to an insecure one.")
                                    .arg(describe(url)));
            case httpdetail::RedirectFault::None:
                break;
            }
            httpdetail::redirectRequest(hop.status, url, next, request.method, request.body, request.headers);
            url = next;
            continue;
        }

        HttpResponse response;
        response.status = hop.status;
        response.finalUrl = url;
        response.headers = std::move(hop.headers);
        response.body = std::move(hop.body);
        response.truncated = hop.truncated;
        if (response.truncated && request.failWhenLarger)
            throw HttpError(
                HttpError::Case::TooLarge,
                QStringLiteral("The answer from %1 was larger than expected.").arg(describe(url)));
        co_return response;
    }
}

std::optional<QString> urlPathSegment(const QString& text) {
    if (text == QLatin1String(".") || text == QLatin1String("..")) return std::nullopt;
    return QString::fromLatin1(QUrl::toPercentEncoding(text, ":@!$&'()*+,;=-._~"));
}

QCoro::Task<HttpResponse> httpRequest(HttpRequest request, CancelToken token) {
    HttpClient client;
    co_return co_await client.send(std::move(request), std::move(token));
}

} // namespace qm
