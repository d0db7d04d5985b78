#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "Listener.h"
#include "platform/Cancel.h"

namespace qm::dmnfs {

// How long a control connection may take: its header must be whole within `header` (a program on this
// machine sends it at once), its request within `request`, and it is closed `linger` after that whatever
// its state.
struct ControlLimits {
    std::chrono::milliseconds header{2000};
    std::chrono::milliseconds request{5000};
    std::chrono::milliseconds linger{25000};
};

// A small HTTP/1.1 server for the control API: one request per connection, bodies by Content-Length
// only, every answer JSON and "Connection: close". Lines may end in CRLF or a bare LF; a request that
// announces "Expect: 100-continue" gets its interim answer. A header or request not whole in time is
// answered 408, and every connection is closed a while later whatever its state (ControlLimits), so a
// client that stalls or never reads holds nothing for long. With every connection open, a new one
// takes the place of the oldest whose request is not whole yet: connections another local user opens
// and holds idle (as many as are allowed, again as fast as they are closed) never keep the owner's
// calls out, which are sent whole as they connect. A connection is taken only once its first bytes came
// (or a second after it was made), so an owner's call is read as it is taken: however fast idle ones come
// back, none takes its place while its request waits to be read.
//
// Only a program on this machine that talks to the server by its loopback address is heard. A web page
// the user has open can reach 127.0.0.1 too: its requests carry an Origin header, or (after a DNS
// rebinding) a Host of the page's own name, and both are refused (403) as soon as the header is whole,
// before the body is read. So is a body that is not JSON, which a page could send without asking first.
class ControlServer : public QObject {
    Q_OBJECT
  public:
    struct Request {
        QByteArray method;
        QString path; // as sent, without the query and its leading slash; not percent-decoded
        QUrlQuery query;
        QByteArray body;
        QByteArray bearer; // the token of "Authorization: Bearer <token>", empty without one
    };
    struct Response {
        int status = 200;
        QByteArray body = "{}";
    };
    using Handler = std::function<Response(const Request&)>;
    // Looks at a request whose header is whole, before its body is read (its `body` is empty): a
    // response refuses it, nothing lets it through to the handler.
    using Screen = std::function<std::optional<Response>(const Request&)>;

    static constexpr qsizetype kMaxHeader = 16 << 10;
    static constexpr qsizetype kMaxBody = 4 << 20;
    // The application holds one connection at a time; past these, a connection still to send its
    // request is let go for each new one.
    static constexpr int kMaxConnections = 64;

    ControlServer(Screen screen, Handler handler, ControlLimits limits, Listener::Log log,
                  QObject* parent = nullptr);
    ~ControlServer() override; // ends the time limits of its connections
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const { return listener_.port(); }
    QString errorString() const { return listener_.errorString(); }

  private:
    struct Incoming;
    void serve(class QTcpSocket* socket);
    // Ends a connection's wait for its request (answered, or out of time).
    void settle(Incoming& in);
    // Answers 408 when the connection has not sent what it had to by now; closes it once its time is up.
    QCoro::Task<void> guard(QPointer<QTcpSocket> socket, std::shared_ptr<Incoming> in);
    // The oldest connection whose request is not whole yet, or none.
    QTcpSocket* oldestUnheard();
    // Whether a Host header names this server by its loopback address and port.
    bool isOwnHost(const QByteArray& host) const;
    Listener listener_;
    Screen screen_;
    Handler handler_;
    ControlLimits limits_;
    CancelToken lifetime_;
    // The connections whose request is not whole yet, by arrival (a count of connections).
    std::map<quint64, QPointer<QTcpSocket>> unheard_;
    quint64 arrivals_ = 0;
};

} // namespace qm::dmnfs
