#pragma once

// One hop of an HttpClient request, whichever reader carries it: the connection pool (Http.cpp), or a
// QNetworkAccessManager of the caller's (HttpQt.cpp). The reader starts the exchange and reports it
// through a HopReply; exchangeHop holds it to the request's limits, cap, sinks and token.
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "platform/Http.h"

class QNetworkAccessManager;

namespace qm::httpdetail {

// The most body bytes a reader holds ahead of the exchange: a request holds at most its cap and this.
constexpr qint64 kReadAhead = 1 << 20;

// What the exchange of a hop holds it to.
struct HopRequest {
    QByteArray method;
    QUrl url; // as asked: its host names the peer in log lines and messages
    Millis idle{0};
    std::optional<Millis> deadline;
    // When the request got a connection to its host; the whole deadline counts from then, across the
    // hops of its redirects.
    std::shared_ptr<std::optional<Millis>> deadlineStart;
    std::optional<qint64> maxBytes;
    std::function<bool(int, const QByteArray&)> sink;
    std::function<void(int, const HttpHeaders&)> headSink;
    bool followsRedirects = true;
    bool logFailure = true;
};

struct Hop {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    bool truncated = false;
};

// Where a hop goes: to its own host, or for a host alias (HostAliases) to the alias's address over plain
// HTTP, with a Host header that keeps the host asked.
QUrl hopTarget(const QUrl& url, HttpHeaders& headers);

// The reply of one hop as the exchange reads it. Deleting it lets the reader's reply go.
class HopReply {
  public:
    // What the reader reports as it happens.
    struct Events {
        std::function<void()> connecting; // the request is on a connection of its own (connecting or sent)
        std::function<void()> moved;      // bytes went either way
        std::function<void()> headIn;     // the status and headers are in
        std::function<void()> ended;      // the exchange is over (finished, failed or aborted)
    };
    struct Failure {
        QString reason; // names the host at most
        HttpError::Transport transport = HttpError::Transport::Other;
        bool closed = false; // the peer closed the connection before the answer ended
    };

    virtual ~HopReply() = default;
    // The body as it comes; null once the reader deleted the reply (its owner went).
    virtual QIODevice* device() const = 0;
    virtual void watch(Events events) = 0;
    virtual int status() const = 0;
    virtual HttpHeaders headers() const = 0;
    virtual bool isFinished() const = 0;
    virtual void abort() = 0;
    // Once it ended without an abort: how the transport failed, if it did.
    virtual std::optional<Failure> failure() const = 0;
    // The answer turned out cut short: a copy the reader stored of it goes.
    virtual void forgetStored() {}
};

// Holds one started hop to its request's limits (idle, whole deadline, the wait for a connection), cap,
// sinks and token, and returns its answer; a failure throws HttpError, a cancel Cancelled.
QCoro::Task<Hop> exchangeHop(std::unique_ptr<HopReply> reply, HopRequest request, Clock* clock,
                             CancelToken token);

// Starts one hop to `target` (hopTarget of `url`) through a QNetworkAccessManager (the poster loader's,
// with its disk cache).
std::unique_ptr<HopReply> startOnManager(QNetworkAccessManager* nam, const QByteArray& method,
                                         const QUrl& url, const QUrl& target, const HttpHeaders& headers,
                                         const QByteArray& body);

} // namespace qm::httpdetail
