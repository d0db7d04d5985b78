#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/Cancel.h"
#include "platform/Clock.h"

class QNetworkAccessManager;

namespace qm {

class HttpConnectionPool;
using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// A failure of the exchange itself. An answer with any status (404, 429, 500) is not an error here:
// it comes back as an HttpResponse for the caller to judge.
class HttpError : public std::runtime_error {
  public:
    enum class Case {
        UnsupportedScheme, // not http or https (also a redirect to such an address)
        InvalidUrl,
        Network,     // refused, unknown host, reset, TLS failure
        IdleTimeout, // no data for the idle time-out
        Deadline,    // the whole request took longer than its deadline
        TooManyRedirects,
        InsecureRedirect, // https redirected to http
        TooLarge,         // the body passed maxBytes with failWhenLarger set
    };
    // A transport failure the peer's address settles: the connection was refused or the host's name
    // could not be looked up. Trying again at once gives the same answer.
    enum class Transport { Other, Refused, NameNotFound };

    HttpError(Case kind, QString message, Transport transport = Transport::Other);
    Case kind() const { return kind_; }
    Transport transport() const { return transport_; }
    // User-facing text; names the host at most, never a path, query or header.
    QString message() const { return message_; }

  private:
    Case kind_;
    QString message_;
    Transport transport_;
};

// The two bounds every request to a peer outside the process carries: the whole deadline (the longest
// wait for the full reply, redirects included, on the client's clock) and the most body bytes accepted
// (a longer body fails the request with TooLarge). Build such requests as HttpRequest(url, limits).
struct HttpLimits {
    Millis deadline;
    qint64 maxBytes;
};

struct HttpRequest {
    enum class Redirects { Follow, Manual };

    QByteArray method = QByteArrayLiteral("GET");
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // No data in either direction for this long fails the request; zero or less: no idle limit.
    Millis idleTimeout{60000};
    // The whole request, redirects included, must end within this.
    std::optional<Millis> deadline;
    Redirects redirects = Redirects::Follow;
    int maxRedirects = 10;
    // Read at most this many body bytes, then abort the transfer (zero: stop after the headers). A body that
    // goes on past them marks the response truncated, or, with failWhenLarger, fails the request with
    // TooLarge; one with no length that reaches them is awaited to its end within the request's limits,
    // and whole when it ends there.
    std::optional<qint64> maxBytes;
    bool failWhenLarger = false;
    // Set: the body is handed over piece by piece as it arrives (with the answer's status) instead of being
    // kept in the response, whose body stays empty; the body of a redirect that is followed is not handed
    // over. Returning false stops the transfer there, as reaching maxBytes does.
    std::function<bool(int status, const QByteArray& piece)> bodySink;
    // Set: told the status and headers of the answer as soon as they are in, before any piece of its body
    // reaches bodySink (not those of a redirect that is followed). For a relay that passes the answer on
    // as it comes.
    std::function<void(int status, const HttpHeaders& headers)> headSink;
    // A transport failure (refused, reset, unknown host) is written to the system log with the host, and
    // a host that cannot be reached is said to the unreachable log (setUnreachableLog); false for a peer
    // whose absence is an expected answer that the caller handles (an engine not running).
    bool logFailure = true;

    HttpRequest() = default;
    explicit HttpRequest(QUrl u, QByteArray m = QByteArrayLiteral("GET"))
        : method(std::move(m)), url(std::move(u)) {}
    // A bounded request: the deadline (also its idle limit) and the byte cap, failing when larger.
    HttpRequest(QUrl u, const HttpLimits& limits, QByteArray m = QByteArrayLiteral("GET"))
        : method(std::move(m)), url(std::move(u)), idleTimeout(limits.deadline), deadline(limits.deadline),
          maxBytes(limits.maxBytes), failWhenLarger(true) {}
    HttpRequest& header(QByteArray name, QByteArray value) {
        headers.append({std::move(name), std::move(value)});
        return *this;
    }
};

struct HttpResponse {
    int status = 0;
    QUrl finalUrl; // after redirects; names the original host when a host alias was used
    HttpHeaders headers;
    QByteArray body;
    bool truncated = false; // stopped at maxBytes

    bool isSuccess() const { return status >= 200 && status < 300; }
    // The first header of that name (case-insensitive); empty when absent.
    QByteArray header(const QByteArray& name) const;
};

// Test-only override of name resolution, like curl's --resolve: a request to an aliased host goes to
// the given address and port over plain HTTP, keeps the original Host header, and reports final URLs
// with the original host. Tests point names such as "comet.example" at a fake server this way.
class HostAliases {
  public:
    struct Target {
        QString address;
        quint16 port = 0;
    };
    static void set(const QString& host, quint16 port, const QString& address = QStringLiteral("127.0.0.1"));
    static void remove(const QString& host);
    static void clear();
    static std::optional<Target> lookup(const QString& host);
};

// Sends requests through one HttpConnectionPool (HTTP/1.1, the body read only as it is taken), with every
// time-out measured on the given clock. Cancelling the token aborts the reply at once and the request
// throws Cancelled.
class HttpClient {
  public:
    // pool null: the pool shared by the calling thread. clock null: Clock::shared() at each request.
    explicit HttpClient(HttpConnectionPool* pool = nullptr, Clock* clock = nullptr);
    // Exchanges through a QNetworkAccessManager of the caller's: only for a caller that needs what the
    // manager adds (the poster loader's disk cache). Its reader takes a chunk of any size whole.
    static HttpClient overManager(QNetworkAccessManager* nam, Clock* clock = nullptr);

    QCoro::Task<HttpResponse> send(HttpRequest request, CancelToken token = CancelToken());

    // The host of a URL, the only part of it that may appear in a log line or a message.
    static QString describe(const QUrl& url);

  private:
    QPointer<HttpConnectionPool> pool_;
    bool sharedPool_ = false;
    QPointer<QNetworkAccessManager> nam_;
    bool usesManager_ = false;
    Clock* clock_;
};

// Text from outside (an id, a name) as one segment of a URL path: percent-encoded except for the
// characters a segment may hold as they are; "/" and "\" are always encoded, so the text never adds a
// segment. Nothing for "." and "..", which the URL layer would take as steps rather than as names.
std::optional<QString> urlPathSegment(const QString& text);

// Where a request that could not reach its host (refused, unknown host, reset, TLS, no answer in time) is
// said besides the system log: once per run for each host and cause, as "[net] couldn't reach <host>:
// <cause>"; the program writes it to its log file, so a service that is away shows there. Setting it
// starts the run afresh. Any thread; unset: nowhere.
void setUnreachableLog(std::function<void(const QString& line)> log);

// One request through the calling thread's shared pool and Clock::shared().
QCoro::Task<HttpResponse> httpRequest(HttpRequest request, CancelToken token = CancelToken());

} // namespace qm
