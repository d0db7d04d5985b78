#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <vector>

#include "platform/Clock.h"

class QTcpSocket;

namespace qm::test {

// An HTTP/1.1 server on 127.0.0.1 (port 0) that answers from scripted routes and records every request,
// for tests of the program's clients. Per-service fakes build on it: add routes, or handlers that compute
// replies from the request.
//
// Nothing here sleeps: a reply's delay waits on the server's Clock (advance a VirtualClock to release
// it), and a stall simply never answers, so the client's own time-out ends it.
class FakeHttpServer : public QObject {
    Q_OBJECT
  public:
    struct Request {
        QByteArray method;
        QString path;    // decoded, without the query
        QString rawPath; // as sent (percent-encoded): for servers that split the path before decoding
        QString rawQuery;
        QUrlQuery query;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;

        QByteArray header(const QByteArray& name) const; // case-insensitive; empty when absent
        QString queryValue(const QString& key) const { return query.queryItemValue(key, QUrl::FullyDecoded); }
    };

    struct Reply {
        enum class Behavior {
            Normal,
            StallBeforeHeaders, // read the request, never answer
            StallAfterHeaders,  // send the headers (and any body given), then stay silent
            CloseWithoutReply,  // drop the connection without a byte
            CloseMidBody,       // announce the full length, send half the body, close
        };

        int status = 200;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        Behavior behavior = Behavior::Normal;
        Millis delay{0};            // waited on the server's clock before answering
        bool announceLength = true; // false: no Content-Length unless one is among the headers
        qint64 pieceBytes = -1;     // a slow link: the body goes out in pieces of this many bytes,
        Millis piecePause{0};       // each after this pause on the server's clock (the first at once)

        static Reply json(const QByteArray& body, int status = 200);
        static Reply json(const QJsonDocument& doc, int status = 200);
        static Reply text(const QByteArray& body, int status = 200);
        static Reply withStatus(int status, const QByteArray& body = {});
        static Reply redirect(const QByteArray& location, int status = 302);
        static Reply stall(Behavior behavior = Behavior::StallBeforeHeaders);

        Reply& header(const QByteArray& name, const QByteArray& value) {
            headers.append({name, value});
            return *this;
        }
        Reply& after(Millis d) {
            delay = d;
            return *this;
        }
        Reply& as(Behavior b) {
            behavior = b;
            return *this;
        }
        // Sends no Content-Length (a HEAD that does not know the length; a body ended by closing).
        Reply& withoutLength() {
            announceLength = false;
            return *this;
        }
        // Sends the body `bytes` at a time, waiting `d` on the server's clock before each piece but the
        // first.
        Reply& trickle(qint64 bytes, Millis d) {
            pieceBytes = bytes;
            piecePause = d;
            return *this;
        }
    };

    using Handler = std::function<Reply(const Request&)>;

    class Route {
      public:
        // One reply for every request.
        Route& reply(Reply r);
        // Replies in turn; the last one repeats.
        Route& replies(QList<Reply> sequence);
        // Computes each reply.
        Route& handle(Handler handler);
        // A file: answers Range requests with 206 and Content-Range (416 when out of bounds), or the whole
        // file with 200; HEAD gives the headers alone.
        Route& file(QByteArray content, QByteArray contentType = "application/octet-stream");
        // A server that ignores Range and always sends the whole file with 200.
        Route& ignoreRange(bool ignore = true);
        // A slow link: every answer's body trickles (see Reply::trickle).
        Route& throttle(qint64 bytes, Millis pause);

        int hits() const { return hits_; }

      private:
        friend class FakeHttpServer;
        enum class Match { Exact, Prefix, Regex };
        QByteArray method; // empty: any
        Match match = Match::Exact;
        QString path;
        QRegularExpression pattern;
        Handler handler;
        QList<Reply> sequence;
        std::optional<QByteArray> fileContent;
        QByteArray fileType;
        bool rangeIgnored = false;
        qint64 throttleAt = -1;
        Millis throttlePause{0};
        int hits_ = 0;

        bool matches(const Request& request) const;
        Reply next(const Request& request);
        Reply answer(const Request& request);
    };

    // clock null: Clock::shared() when a delayed reply is sent.
    explicit FakeHttpServer(Clock* clock = nullptr, QObject* parent = nullptr);
    ~FakeHttpServer() override;

    quint16 port() const { return server_.serverPort(); }
    // Listens on that port of 127.0.0.1 instead (0: any free one); false when it is taken.
    bool listenOn(quint16 port);
    // http://127.0.0.1:<port><path>
    QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;

    // Routes; a later route wins over an earlier one that matches the same request. A method of "GET"
    // also answers HEAD. Requests nobody routes get 404.
    Route& on(const QByteArray& method, const QString& path);
    Route& onPrefix(const QByteArray& method, const QString& prefix);
    Route& onRegex(const QByteArray& method, const QString& pattern);

    // How long every reply without a delay of its own waits (a network's latency, for benchmarks).
    Millis replyDelay{0};

    // Makes requests to this host name reach this server (see qm::HostAliases); undone on destruction.
    void aliasHost(const QString& host);

    QList<Request> requests() const { return requests_; }
    QList<Request> requestsTo(const QString& path) const;
    int requestCount() const { return int(requests_.size()); }
    Request lastRequest() const { return requests_.isEmpty() ? Request() : requests_.last(); }
    void clearRequests() { requests_.clear(); }
    // Connections that are open now (stalled ones included).
    int openConnections() const;

  Q_SIGNALS:
    void requestReceived(const QByteArray& method, const QString& path);

  private:
    struct Connection;
    void accept();
    void readFrom(const std::shared_ptr<Connection>& connection);
    void dispatch(const std::shared_ptr<Connection>& connection, const Request& request);
    void send(const std::shared_ptr<Connection>& connection, const Request& request, const Reply& reply);
    // The next piece of a trickled body from `offset`, after its pause.
    void sendPiece(const std::shared_ptr<Connection>& connection, const Request& request, const Reply& reply,
                   qint64 offset);
    // After the whole reply went out: closes the connection or reads the next request.
    void finish(const std::shared_ptr<Connection>& connection, const Request& request, const Reply& reply);

    QTcpServer server_;
    Clock* clock_;
    CancelToken lifetime_;
    std::vector<std::unique_ptr<Route>> routes_;
    std::vector<std::shared_ptr<Connection>> connections_;
    QList<Request> requests_;
    QStringList aliases_;
};

} // namespace qm::test
