#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "Listener.h"
#include "SocketWriter.h"

namespace qm::dmnfs {

class RpcConnection;

// ONC RPC over TCP (RFC 5531 record marking): gathers fragments into records and hands each whole
// record to the handler; the handler answers through RpcConnection::reply, possibly later and out of
// order (replies carry their call's xid). A record larger than kMaxRecord closes the connection.
//
// A connection holds at most kMaxConnectionBytes, however its client behaves (one that sends reads and
// never reads the answers included): its answers on their way out, each call that may wait (a read of a
// slow stream) counted at the largest answer it may give from the moment it starts, the calls it holds
// and what it has read of its socket. At most kMaxInFlight calls wait in the handler; further ones are
// held while they would not fit, up to kMaxHeldBytes, and then the connection is no longer read, nor
// while its answers fill the bound. Calls that never wait are handed on at once whatever is held, so a
// client's status query of the root answers while its reads queue behind a stalled stream.
class RpcServer : public QObject {
    Q_OBJECT
  public:
    using Handler = std::function<void(QPointer<RpcConnection>, QByteArray record)>;
    // The most bytes answering a call record may hold while it waits, or nothing for a call that is
    // answered at once.
    using WaitingCost = std::function<std::optional<qint64>(const QByteArray& record)>;
    // Large enough for a 1 MiB write from a client that ignores the read-only export.
    static constexpr qsizetype kMaxRecord = (1 << 20) + (64 << 10);
    static constexpr int kMaxInFlight = 128;
    static constexpr qint64 kMaxConnectionBytes = 48LL << 20;
    static constexpr qsizetype kMaxHeldBytes = 2 << 20;
    static constexpr qint64 kSocketBuffer = 4 << 20; // what Qt reads ahead of the socket for us
    // The answers' share: the rest, less a record being gathered and the one read after it.
    static constexpr qint64 kMaxAnswerBytes = kMaxConnectionBytes - kMaxHeldBytes - kSocketBuffer -
                                              2 * (kMaxRecord + (1 << 20));

    // At most `maxConnections` connections are open at once; any further one is reset at once.
    RpcServer(Handler handler, WaitingCost cost, std::function<void(const QString&)> log, int maxConnections,
              QObject* parent = nullptr);
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const { return listener_.port(); }
    QString errorString() const { return listener_.errorString(); }

  private:
    std::shared_ptr<SocketWriter> writer_; // outlives the connections, which go with the listener
    Listener listener_;
    Handler handler_;
    WaitingCost cost_;
    std::function<void(const QString&)> log_;
};

class RpcConnection : public QObject {
    Q_OBJECT
  public:
    RpcConnection(QTcpSocket* socket, std::shared_ptr<SocketWriter> writer, RpcServer::Handler handler,
                  RpcServer::WaitingCost cost, std::function<void(const QString&)> log);
    ~RpcConnection() override;
    // Sends one reply record, `opaque` appended to it as the padded bytes of its last field, through the
    // writer's thread without copying either; ends the call it answers.
    void reply(const QByteArray& record, const QByteArray& opaque = {});

  private:
    // Starts the held calls that fit, then reads and hands on calls while the connection has room.
    void pump();
    void pumpLater();
    void fail(const QString& why);
    void dispatch(QByteArray record);
    bool mayStart(qint64 cost) const;
    void start(QByteArray record, qint64 cost);

    QTcpSocket* socket_;
    std::shared_ptr<SocketWriter> writer_;
    SocketWriter::ChannelPtr out_;
    RpcServer::Handler handler_;
    RpcServer::WaitingCost cost_;
    std::function<void(const QString&)> log_;
    QByteArray buffer_;
    QByteArray record_;
    // Calls in the handler that may wait, by xid (a client may reuse one), each with what it reserved
    // of the bound; and such calls not started yet, in arrival order.
    QHash<quint32, std::deque<qint64>> waiting_;
    int inFlight_ = 0;
    struct Held {
        QByteArray record;
        qint64 cost = 0;
    };
    std::deque<Held> held_;
    qsizetype heldBytes_ = 0;
    bool pumpQueued_ = false;
};

} // namespace qm::dmnfs
