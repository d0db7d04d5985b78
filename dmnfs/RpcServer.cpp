#include "RpcServer.h"

#include <QtEndian>

#include <sys/socket.h>

namespace qm::dmnfs {

RpcServer::RpcServer(Handler handler, WaitingCost cost, std::function<void(const QString&)> log,
                     int maxConnections, QObject* parent)
    : QObject(parent), writer_(std::make_shared<SocketWriter>()),
      listener_(
          QStringLiteral("nfs"), maxConnections,
          [this](QTcpSocket* s) {
              s->setReadBufferSize(kSocketBuffer);
              s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
              new RpcConnection(s, writer_, handler_, cost_, log_);
          },
          log),
      handler_(std::move(handler)), cost_(std::move(cost)), log_(std::move(log)) {}

bool RpcServer::listen(const QHostAddress& address, quint16 port) {
    return listener_.listen(address, port);
}

RpcConnection::RpcConnection(QTcpSocket* socket, std::shared_ptr<SocketWriter> writer,
                             RpcServer::Handler handler, RpcServer::WaitingCost cost,
                             std::function<void(const QString&)> log)
    : QObject(socket), socket_(socket), writer_(std::move(writer)), handler_(std::move(handler)),
      cost_(std::move(cost)), log_(std::move(log)) {
    QPointer<RpcConnection> self(this);
    out_ = writer_->open(int(socket_->socketDescriptor()), RpcServer::kMaxAnswerBytes, [self] {
        if (self) self->pump();
    });
    connect(socket_, &QTcpSocket::readyRead, this, &RpcConnection::pump);
    connect(socket_, &QTcpSocket::disconnected, socket_, &QObject::deleteLater);
    // No descriptor for the writer: its answers could never go out, so the client must not wait on it.
    if (out_->fd < 0) fail(QStringLiteral("no file descriptor left for its answers"));
}

RpcConnection::~RpcConnection() {
    // Whatever it still had to send goes now, not once the client reads (it may never).
    writer_->close(out_);
}

void RpcConnection::fail(const QString& why) {
    log_(QStringLiteral("nfs: closing a connection: ") + why);
    buffer_.clear();
    record_.clear();
    held_.clear();
    heldBytes_ = 0;
    // The writer holds a descriptor of its own: end the connection for both before closing ours.
    ::shutdown(int(socket_->socketDescriptor()), SHUT_RDWR);
    writer_->close(out_);
    socket_->abort();
    socket_->deleteLater();
}

bool RpcConnection::mayStart(qint64 cost) const {
    if (inFlight_ >= RpcServer::kMaxInFlight) return false;
    // The first call may always start once the answers are within the bound (it is the one that ends
    // the wait); every other one only while its answer would fit beside them.
    return inFlight_ == 0 ? !SocketWriter::full(out_) : SocketWriter::fits(out_, cost);
}

void RpcConnection::pump() {
    pumpQueued_ = false;
    if (socket_->state() != QAbstractSocket::ConnectedState) return;
    while (!held_.empty() && mayStart(held_.front().cost)) {
        Held held = std::move(held_.front());
        held_.pop_front();
        heldBytes_ -= held.record.size();
        start(std::move(held.record), held.cost);
        if (socket_->state() != QAbstractSocket::ConnectedState) return;
    }
    for (;;) {
        // Back-pressure: a client that sends calls faster than it reads replies waits in its own
        // socket buffer, not in ours.
        if (heldBytes_ >= RpcServer::kMaxHeldBytes || SocketWriter::full(out_)) return;
        if (buffer_.size() < 4) buffer_.append(socket_->read(4 << 20));
        if (buffer_.size() < 4) return;
        const quint32 header = qFromBigEndian<quint32>(buffer_.constData());
        const qsizetype length = header & 0x7fffffffu;
        const bool last = header & 0x80000000u;
        if (length > RpcServer::kMaxRecord || record_.size() + length > RpcServer::kMaxRecord) {
            fail(QStringLiteral("record of more than %1 bytes").arg(RpcServer::kMaxRecord));
            return;
        }
        if (buffer_.size() < 4 + length) {
            const QByteArray more = socket_->read(4 + length - buffer_.size() + (1 << 20));
            if (more.isEmpty()) return;
            buffer_.append(more);
            continue;
        }
        record_.append(buffer_.constData() + 4, length);
        buffer_.remove(0, 4 + length);
        if (!last) continue;
        QByteArray record = std::move(record_);
        record_ = QByteArray();
        dispatch(std::move(record));
        if (socket_->state() != QAbstractSocket::ConnectedState) return;
    }
}

void RpcConnection::pumpLater() {
    if (std::exchange(pumpQueued_, true)) return;
    QMetaObject::invokeMethod(this, &RpcConnection::pump, Qt::QueuedConnection);
}

void RpcConnection::dispatch(QByteArray record) {
    const std::optional<qint64> cost = cost_(record);
    if (!cost) {
        handler_(QPointer<RpcConnection>(this), std::move(record));
        return;
    }
    // In arrival order: nothing overtakes a held call.
    if (!held_.empty() || !mayStart(*cost)) {
        heldBytes_ += record.size();
        held_.push_back({std::move(record), *cost});
        return;
    }
    start(std::move(record), *cost);
}

void RpcConnection::start(QByteArray record, qint64 cost) {
    ++inFlight_;
    waiting_[qFromBigEndian<quint32>(record.constData())].push_back(cost);
    SocketWriter::reserve(out_, cost);
    handler_(QPointer<RpcConnection>(this), std::move(record));
}

void RpcConnection::reply(const QByteArray& record, const QByteArray& opaque) {
    if (socket_->state() != QAbstractSocket::ConnectedState) return;
    static const QByteArray zeros(3, '\0');
    QByteArray header(4, Qt::Uninitialized);
    const qsizetype pad = (4 - opaque.size() % 4) % 4;
    qToBigEndian<quint32>(quint32(record.size() + opaque.size() + pad) | 0x80000000u, header.data());
    // A call that could wait ends: what it reserved becomes its answer, the next held call may start,
    // and reading may go on.
    const auto it =
        record.size() >= 4 ? waiting_.find(qFromBigEndian<quint32>(record.constData())) : waiting_.end();
    qint64 reserved = 0;
    if (it != waiting_.end()) {
        reserved = it->front();
        it->pop_front();
        if (it->empty()) waiting_.erase(it);
        --inFlight_;
    }
    writer_->send(out_, {header, record, opaque, zeros.left(pad)}, reserved);
    if (reserved > 0) pumpLater();
}

} // namespace qm::dmnfs
