#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <deque>
#include <functional>
#include <memory>

#include "Listener.h"
#include "SocketWriter.h"

namespace qm::dmnfs {

class RpcConnection;

// ONC RPC over TCP (RFC 5531 record marking): gathers fragments into records and hands each whole
// record to the handler; the handler answers through RpcConnection::reply, possibly later and out of
// order (replies carry their call's xid). A record larger than kMaxRecord closes the connection.
//
// A connection has at most kMaxInFlight calls that may wait (a read of a slow stream) in the handler;
// further ones are held, up to kMaxHeldBytes, and then the connection is no longer read. Calls that
// never wait are handed on at once whatever is held, so a client's status query of the root answers
// while its reads queue behind a stalled stream.
class RpcServer : public QObject {
    Q_OBJECT
  public:
    using Handler = std::function<void(QPointer<RpcConnection>, QByteArray record)>;
    // Whether answering a call record may wait.
    using MayWait = std::function<bool(const QByteArray& record)>;
    // Large enough for a 1 MiB write from a client that ignores the read-only export.
    static constexpr qsizetype kMaxRecord = (1 << 20) + (64 << 10);
    static constexpr int kMaxInFlight = 128;
    static constexpr qsizetype kMaxHeldBytes = 4 << 20;

    // At most `maxConnections` connections are open at once; any further one is reset at once.
    RpcServer(Handler handler, MayWait mayWait, std::function<void(const QString&)> log, int maxConnections,
              QObject* parent = nullptr);
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const { return listener_.port(); }
    QString errorString() const { return listener_.errorString(); }

  private:
    std::shared_ptr<SocketWriter> writer_; // outlives the connections, which go with the listener
    Listener listener_;
    Handler handler_;
    MayWait mayWait_;
    std::function<void(const QString&)> log_;
};

class RpcConnection : public QObject {
    Q_OBJECT
  public:
    RpcConnection(QTcpSocket* socket, std::shared_ptr<SocketWriter> writer, RpcServer::Handler handler,
                  RpcServer::MayWait mayWait, std::function<void(const QString&)> log);
    ~RpcConnection() override;
    // Sends one reply record, `opaque` appended to it as the padded bytes of its last field, through the
    // writer's thread without copying either; ends the call it answers.
    void reply(const QByteArray& record, const QByteArray& opaque = {});

  private:
    void process();
    void fail(const QString& why);
    void dispatch(QByteArray record);
    void start(QByteArray record);
    void release();

    QTcpSocket* socket_;
    std::shared_ptr<SocketWriter> writer_;
    SocketWriter::ChannelPtr out_;
    RpcServer::Handler handler_;
    RpcServer::MayWait mayWait_;
    std::function<void(const QString&)> log_;
    QByteArray buffer_;
    QByteArray record_;
    // Calls in the handler that may wait, by xid (a client may reuse one), and such calls past the
    // limit, in arrival order.
    QHash<quint32, int> waiting_;
    int inFlight_ = 0;
    std::deque<QByteArray> held_;
    qsizetype heldBytes_ = 0;
};

} // namespace qm::dmnfs
