#include "platform/Http.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSet>
#include <QThread>

#include <limits>
#include <map>
#include <mutex>

#include "platform/HttpConnectionPool.h"
#include "platform/HttpHop.h"
#include "platform/Tasks.h"

Q_LOGGING_CATEGORY(lcHttp, "qm.platform.http", QtInfoMsg)

namespace qm {

HttpError::HttpError(Case kind, QString message, Transport transport)
    : std::runtime_error(message.toStdString()), kind_(kind), message_(std::move(message)), transport_(transport) {}

QByteArray HttpResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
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

bool isWebScheme(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// Scheme, host and port (the scheme's own port when none is written) are the same.
bool sameOrigin(const QUrl& a, const QUrl& b) {
    const QString scheme = a.scheme().toLower();
    if (scheme != b.scheme().toLower() || a.host().compare(b.host(), Qt::CaseInsensitive) != 0) return false;
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    return a.port(defaultPort) == b.port(defaultPort);
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The most body bytes read ahead of the exchange: a request holds at most its cap and this.
constexpr qint64 kReadAhead = 1 << 20;

QString seconds(Millis d) {
    return QString::number(double(d.count()) / 1000.0, 'g', 4);
}

// What one exchange shares between the reply's signal handlers, the watchdog and the awaiting request.
struct Exchange {
    enum class Stop { None, Cancelled, Idle, Deadline, Capped };
    QPointer<HttpReply> reply;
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
        const int status = reply->status();
        if (status <= 0 || (followsRedirects && isRedirect(status))) return;
        headTold = true;
        headSink(status, reply->rawHeaderPairs());
    }

    // A request waits in the pool's queue while the host's connections serve others: neither of its limits
    // counts until it is on a connection of its own (connecting, sent, or anything heard back).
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
            const int status = reply->status();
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

// Sends one request without following redirects.
QCoro::Task<httpdetail::Hop> sendOnce(HttpConnectionPool* pool, Clock* clock, QByteArray method, QUrl url,
                                      HttpHeaders headers, QByteArray body, Millis idle,
                                      std::optional<Millis> deadline,
                                      std::shared_ptr<std::optional<Millis>> deadlineStart,
                                      std::optional<qint64> maxBytes,
                                      std::function<bool(int, const QByteArray&)> sink,
                                      std::function<void(int, const HttpHeaders&)> headSink,
                                      bool followsRedirects, bool logFailure, CancelToken token) {
    QUrl target = url;
    if (auto alias = HostAliases::lookup(url.host())) {
        target.setScheme(QStringLiteral("http"));
        target.setHost(alias->address);
        target.setPort(alias->port);
        QString host = url.host();
        if (url.port() != -1) host += QLatin1Char(':') + QString::number(url.port());
        headers.removeIf([](const auto& h) { return h.first.compare("Host", Qt::CaseInsensitive) == 0; });
        headers.prepend({QByteArrayLiteral("Host"), host.toUtf8()});
    }

    auto exchange = std::make_shared<Exchange>();
    exchange->maxBytes = maxBytes;
    exchange->sink = std::move(sink);
    exchange->headSink = std::move(headSink);
    exchange->followsRedirects = followsRedirects;
    exchange->lastActivity = clock->monotonic();
    exchange->deadlineStart = std::move(deadlineStart);

    // The pool deletes its replies when it goes (with its owner), so the reply is only watched.
    struct ReplyGuard {
        QPointer<HttpReply> reply;
        ~ReplyGuard() {
            if (reply) reply->deleteLater();
        }
        HttpReply* get() const { return reply.data(); }
        HttpReply* operator->() const { return reply.data(); }
    };
    ReplyGuard reply{pool->send(method, target, headers, body)};
    exchange->reply = reply.get();
    // The body is read on this thread as it is taken, never further ahead than this.
    reply->setReadBufferSize(kReadAhead);

    std::weak_ptr<Exchange> weak = exchange;
    auto connected = [weak, clock] {
        if (auto e = weak.lock()) e->onConnection(clock->monotonic());
    };
    QObject::connect(reply.get(), &HttpReply::startedConnecting, reply.get(), connected);
    QObject::connect(reply.get(), &HttpReply::requestSent, reply.get(), connected);
    auto touch = [weak, clock] {
        if (auto e = weak.lock()) {
            e->onConnection(clock->monotonic());
            e->lastActivity = clock->monotonic();
        }
    };
    QObject::connect(reply.get(), &HttpReply::downloadProgress, reply.get(), touch);
    QObject::connect(reply.get(), &HttpReply::metaDataChanged, reply.get(), [weak, clock] {
        auto e = weak.lock();
        if (!e || !e->reply) return;
        e->onConnection(clock->monotonic());
        e->lastActivity = clock->monotonic();
        const int status = e->reply->status();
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
    QObject::connect(reply.get(), &HttpReply::finished, reply.get(), [ended]() mutable { ended.set(); });
    // Deleted unfinished (its pool went away): wake once the deletion is over.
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
            sayUnreachableHost(host,
                               QStringLiteral("it stopped answering (nothing for %1 s)").arg(seconds(idle)));
        throw HttpError(HttpError::Case::IdleTimeout,
                        QStringLiteral("%1 stopped answering (nothing for %2 s).").arg(host, seconds(idle)));
    case Exchange::Stop::Deadline:
        if (logFailure) sayUnreachableHost(host, QStringLiteral("it took too long to answer"));
        throw HttpError(HttpError::Case::Deadline, QStringLiteral("%1 took too long to answer.").arg(host));
    case Exchange::Stop::Capped:
    case Exchange::Stop::None:
        break;
    }

    httpdetail::Hop hop;
    hop.status = reply->status();
    // Transport and protocol failures (refused, reset, a body cut short, TLS) fail the request even
    // after a status line arrived: a body is whole only when its framing says so.
    if (exchange->stop == Exchange::Stop::None && reply->error() != HttpReply::Error::None) {
        const QString reason = reply->errorString();
        if (logFailure) {
            qCInfo(lcHttp).noquote() << method << host << "failed:" << reason;
            sayUnreachableHost(host, reason);
        }
        const HttpError::Transport transport =
            reply->error() == HttpReply::Error::Refused        ? HttpError::Transport::Refused
            : reply->error() == HttpReply::Error::HostNotFound ? HttpError::Transport::NameNotFound
                                                               : HttpError::Transport::Other;
        throw HttpError(HttpError::Case::Network, QStringLiteral("Could not reach %1: %2").arg(host, reason),
                        transport);
    }
    hop.headers = reply->rawHeaderPairs();
    hop.body = std::move(exchange->body);
    if (exchange->stop == Exchange::Stop::Capped) {
        // Stopped at the cap: the body is complete only when its announced length says so.
        bool known = false;
        const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&known);
        hop.truncated = !known || length > exchange->taken;
    }
    qCDebug(lcHttp).noquote() << method << host << hop.status;
    co_return hop;
}

} // namespace

void httpdetail::sayUnreachable(const QString& host, const QString& cause) {
    sayUnreachableHost(host, cause);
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
    if (!isWebScheme(request.url))
        throw HttpError(HttpError::Case::UnsupportedScheme,
                        QStringLiteral("Only web addresses (http, https) can be fetched, not \"%1:\".")
                            .arg(request.url.scheme()));
    token.throwIfCancelled();

    Clock* clock = clock_ ? clock_ : &Clock::shared();
    HttpConnectionPool* pool = sharedPool_ ? HttpConnectionPool::forThread() : pool_.data();
    if (usesManager_) {
        if (!nam_) throw HttpError(HttpError::Case::Network, QStringLiteral("The network is not available."));
        pool = HttpConnectionPool::forThread(); // unused: the manager carries the exchange
    }
    if (!pool) throw HttpError(HttpError::Case::Network, QStringLiteral("The network is not available."));
    QPointer<HttpConnectionPool> guard(pool);
    // Set once the first hop is on a connection: a request queued behind others to the same host does not
    // spend its deadline waiting for its turn.
    const auto deadlineStart = std::make_shared<std::optional<Millis>>();

    QUrl url = request.url;
    for (int redirects = 0;; ++redirects) {
        httpdetail::Hop hop;
        if (nam_) {
            hop = co_await httpdetail::sendOnceQt(
                nam_, clock, request.method, url, request.headers, request.body, request.idleTimeout,
                request.deadline, deadlineStart, request.maxBytes, request.bodySink, request.headSink,
                request.redirects == HttpRequest::Redirects::Follow, request.logFailure, token);
        } else {
            hop = co_await sendOnce(
                pool, clock, request.method, url, request.headers, request.body, request.idleTimeout,
                request.deadline, deadlineStart, request.maxBytes, request.bodySink, request.headSink,
                request.redirects == HttpRequest::Redirects::Follow, request.logFailure, token);
        }
        if (!guard || (usesManager_ && !nam_)) throw Cancelled(); // the pool or manager went with its owner

        const QByteArray location = [&] {
            for (const auto& [key, value] : hop.headers)
                if (key.compare("Location", Qt::CaseInsensitive) == 0) return value;
            return QByteArray();
        }();
        if (request.redirects == HttpRequest::Redirects::Follow && isRedirect(hop.status) &&
            !location.isEmpty()) {
            if (redirects >= request.maxRedirects)
                throw HttpError(HttpError::Case::TooManyRedirects,
                                QStringLiteral("%1 redirected too many times.").arg(describe(request.url)));
            const QUrl next = url.resolved(QUrl::fromEncoded(location));
            if (!isWebScheme(next))
                throw HttpError(
                    HttpError::Case::UnsupportedScheme,
                    QStringLiteral("%1 redirected to an address that is not http or https (\"%2:\").")
                        .arg(describe(url), next.scheme()));
            if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
                next.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0)
                throw HttpError(HttpError::Case::InsecureRedirect,
                                QStringLiteral("%1 redirected from a secure address to an insecure one.")
                                    .arg(describe(url)));
            if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && request.method == "POST")) {
                request.method = "GET";
                request.body.clear();
                request.headers.removeIf(
                    [](const auto& h) { return h.first.compare("Content-Type", Qt::CaseInsensitive) == 0; });
            }
            if (!sameOrigin(next, url)) {
                // Credentials meant for one peer are not handed to another (another host, or the same
                // host on another port or scheme): the standard ones and the keys some services take in
                // a header of their own.
                request.headers.removeIf([](const auto& h) {
                    for (const char* name : {"Authorization", "Cookie", "Api-Key", "X-Plex-Token"})
                        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
                    return false;
                });
            }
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
