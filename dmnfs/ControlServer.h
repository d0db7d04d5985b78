#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QUrlQuery>

#include <chrono>
#include <functional>
#include <optional>

#include "Listener.h"
#include "platform/Cancel.h"

namespace qm::dmnfs {

// How long a control connection may take: its request must be whole within `request`, and it is closed
// `linger` after that whatever its state.
struct ControlLimits {
    std::chrono::milliseconds request{5000};
    std::chrono::milliseconds linger{25000};
};

// A small HTTP/1.1 server for the control API: one request per connection, bodies by Content-Length
// only, every answer JSON and "Connection: close". Lines may end in CRLF or a bare LF; a request that
// announces "Expect: 100-continue" gets its interim answer. A request not whole in time is answered
// 408, and every connection is closed a while later whatever its state (ControlLimits), so a client
// that stalls or never reads holds nothing for long.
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
    // The application holds one connection at a time; a client that floods gets its extra ones reset.
    static constexpr int kMaxConnections = 64;

    ControlServer(Screen screen, Handler handler, ControlLimits limits, Listener::Log log,
                  QObject* parent = nullptr);
    ~ControlServer() override; // ends the time limits of its connections
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const { return listener_.port(); }
    QString errorString() const { return listener_.errorString(); }

  private:
    void serve(class QTcpSocket* socket);
    // Whether a Host header names this server by its loopback address and port.
    bool isOwnHost(const QByteArray& host) const;
    Listener listener_;
    Screen screen_;
    Handler handler_;
    ControlLimits limits_;
    CancelToken lifetime_;
};

} // namespace qm::dmnfs
