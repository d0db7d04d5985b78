/*
 * Turns the signals of a QWebSocket into a queue that a coroutine reads one message at a time.
 * Each arriving message is queued and sets an event; receive empties the queue first, then waits
 * on the event, and throws Closed once the connection has ended and nothing is left. A disconnect,
 * an error and cancel all meet in end(), which acts only once: it fails the pings still out, then
 * wakes the reader. After that, resume opens nothing.
 */
#include "playback/WebNotificationSocket.h"

namespace qm {

WebNotificationSocket::WebNotificationSocket(QNetworkRequest request, qint64 maxMessageBytes)
    : request_(std::move(request)), socket_(new QWebSocket()) {
    socket_->setMaxAllowedIncomingMessageSize(quint64(maxMessageBytes));
    socket_->setMaxAllowedIncomingFrameSize(quint64(maxMessageBytes));
    connect(socket_, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        arrive({Message::Kind::text, text.toUtf8()});
    });
    connect(socket_, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
        arrive({Message::Kind::data, bytes});
    });
    connect(socket_, &QWebSocket::pong, this,
            [this](quint64, const QByteArray& payload) { pongArrived(payload); });
    connect(socket_, &QWebSocket::disconnected, this, &WebNotificationSocket::end);
    connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &WebNotificationSocket::end);
}

WebNotificationSocket::~WebNotificationSocket() {
    if (!socket_) return;
    // Cut first, so that the close below cannot signal into an object that is being destroyed.
    socket_->disconnect(this);
    // The close frame may still be on its way: the socket goes once it has disconnected.
    if (socket_->state() == QAbstractSocket::UnconnectedState) {
        socket_->deleteLater();
    } else {
        QWebSocket* socket = socket_;
        // The socket is its own context here, so this connection outlives the object that made it.
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->state() != QAbstractSocket::ClosingState)
            socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    }
}

std::shared_ptr<NotificationSocket> WebNotificationSocket::open(const QNetworkRequest& request) {
    return std::make_shared<WebNotificationSocket>(request);
}

void WebNotificationSocket::resume() {
    if (socket_ && !ended_) socket_->open(request_);
}

QCoro::Task<NotificationSocket::Message> WebNotificationSocket::receive(CancelToken token) {
    for (;;) {
        if (!messages_.empty()) {
            Message message = std::move(messages_.front());
            messages_.pop_front();
            co_return message;
        }
        if (ended_) throw Closed();
        // An event that is already set would end the wait at once, and the loop would spin on an
        // empty queue.
        if (arrived_.isSet()) arrived_ = Event();
        const Event arrived = arrived_;
        co_await arrived.wait(token);
    }
}

void WebNotificationSocket::sendPing(PongHandler handler) {
    if (ended_ || !socket_) {
        handler(QStringLiteral("the connection is closed"));
        return;
    }
    // Payloads count up as "1", "2" and so on, so no two pings share a handler.
    const QByteArray payload = QByteArray::number(++pingsSent_);
    pings_.insert(payload, std::move(handler));
    socket_->ping(payload);
}

void WebNotificationSocket::cancel(int closeCode) {
    // Unlike an end from the other side, cancel drops what is queued: the next receive throws
    // Closed.
    messages_.clear();
    if (socket_ && !ended_) {
        socket_->disconnect(this); // its own end comes through end() below, once
        socket_->close(QWebSocketProtocol::CloseCode(closeCode));
    }
    end();
}

void WebNotificationSocket::arrive(Message message) {
    if (ended_) return;
    messages_.push_back(std::move(message));
    arrived_.set();
}

void WebNotificationSocket::pongArrived(const QByteArray& payload) {
    const auto it = pings_.find(payload);
    if (it == pings_.end()) return;
    // The handler leaves the table before it runs, so it may send another ping.
    PongHandler handler = std::move(it.value());
    pings_.erase(it);
    handler(std::nullopt);
}

void WebNotificationSocket::end() {
    if (ended_) return;
    ended_ = true; // messages that came before the end are still handed out
    // Only locals from here on: the reader resumed last may let go of this socket.
    const auto pending = std::exchange(pings_, {});
    Event arrived = arrived_;
    for (const PongHandler& handler : pending)
        handler(QStringLiteral("the connection ended before the pong"));
    arrived.set();
}

} // namespace qm
