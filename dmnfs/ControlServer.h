#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QUrlQuery>

#include <chrono>
#include <functional>

#include "platform/Cancel.h"

namespace qm::dmnfs {

// A small HTTP/1.1 server for the control API: one request per connection, bodies by Content-Length
// only, every answer JSON and "Connection: close". Lines may end in CRLF or a bare LF; a request that
// announces "Expect: 100-continue" gets its interim answer. A request not whole within
// kRequestTimeout is answered 408, and a connection is closed kLinger after that whatever its state,
// so a client that stalls or never reads holds nothing for long.
class ControlServer : public QObject {
    Q_OBJECT
  public:
    struct Request {
        QByteArray method;
        QString path; // without the query, no leading slash
        QUrlQuery query;
        QByteArray body;
    };
    struct Response {
        int status = 200;
        QByteArray body = "{}";
    };
    using Handler = std::function<Response(const Request&)>;

    static constexpr qsizetype kMaxHeader = 16 << 10;
    static constexpr qsizetype kMaxBody = 4 << 20;
    static constexpr std::chrono::milliseconds kRequestTimeout{5000};
    static constexpr std::chrono::milliseconds kLinger{25000};

    explicit ControlServer(Handler handler, QObject* parent = nullptr);
    ~ControlServer() override; // ends the time limits of its connections
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const { return server_.serverPort(); }
    QString errorString() const { return server_.errorString(); }

  private:
    void serve(class QTcpSocket* socket);
    QTcpServer server_;
    Handler handler_;
    CancelToken lifetime_;
};

} // namespace qm::dmnfs
