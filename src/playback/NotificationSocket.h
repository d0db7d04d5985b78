#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Cancel.h"

namespace qm {

// One websocket connection to the Plex notification endpoint, as the play-intent watcher uses it. The
// watcher tells connections apart by object identity (the shared pointer), so a late answer of an old
// connection never acts on a newer one. Main thread only.
class NotificationSocket {
  public:
    struct Message {
        enum class Kind { text, data };
        Kind kind = Kind::text;
        QByteArray bytes; // a text message as its UTF-8 bytes
    };

    // A receive failed: the handshake was refused, the network failed, the server closed the
    // connection, or the socket was cancelled.
    class Closed : public std::exception {
      public:
        const char* what() const noexcept override { return "notification socket closed"; }
    };

    // Called once: with no error when the pong came back, with one when the connection ended first.
    using PongHandler = std::function<void(std::optional<QString> error)>;

    virtual ~NotificationSocket() = default;

    // Starts connecting.
    virtual void resume() = 0;
    // The next message; throws Closed once the connection has failed or closed, Cancelled when the token
    // ends the wait. One receive at a time.
    virtual QCoro::Task<Message> receive(CancelToken token) = 0;
    virtual void sendPing(PongHandler handler) = 0;
    // Closes with the close code and no reason; a pending receive fails at once.
    virtual void cancel(int closeCode) = 0;
};

// Makes the socket for one connection from its handshake request.
using NotificationSocketFactory = std::function<std::shared_ptr<NotificationSocket>(const QNetworkRequest&)>;

} // namespace qm
