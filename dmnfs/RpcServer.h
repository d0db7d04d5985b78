#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

namespace qm::dmnfs {

class RpcConnection;

// ONC RPC over TCP (RFC 5531 record marking): gathers fragments into records and hands each whole
// record to the handler; the handler answers through RpcConnection::reply, possibly later and out of
// order (replies carry their call's xid). A record larger than kMaxRecord closes the connection.
class RpcServer : public QObject {
    Q_OBJECT
  public:
    using Handler = std::function<void(QPointer<RpcConnection>, QByteArray record)>;
    // Large enough for a 1 MiB write from a client that ignores the read-only export.
    static constexpr qsizetype kMaxRecord = (1 << 20) + (64 << 10);
    static constexpr int kMaxInFlight = 128;

    RpcServer(Handler handler, std::function<void(const QString&)> log, QObject* parent = nullptr);
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const { return server_.serverPort(); }
    QString errorString() const { return server_.errorString(); }

  private:
    QTcpServer server_;
    Handler handler_;
    std::function<void(const QString&)> log_;
};

class RpcConnection : public QObject {
    Q_OBJECT
  public:
    RpcConnection(QTcpSocket* socket, RpcServer::Handler handler, std::function<void(const QString&)> log);
    // Sends one reply record; ends one call in flight.
    void reply(const QByteArray& record);
    // Ends a call that gets no reply.
    void dropCall();

  private:
    void process();
    void fail(const QString& why);

    QTcpSocket* socket_;
    RpcServer::Handler handler_;
    std::function<void(const QString&)> log_;
    QByteArray buffer_;
    QByteArray record_;
    int inFlight_ = 0;
};

} // namespace qm::dmnfs
