#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWebSocket>

#include <deque>

#include "platform/Tasks.h"
#include "playback/NotificationSocket.h"

namespace qm {

// The notification connection over QtWebSockets. Messages are queued as they arrive and handed out one
// receive at a time; a message (or a frame) larger than the cap ends the connection (close code 1009),
// so no reply from the server grows without bound. Pongs are matched to their pings by payload.
class WebNotificationSocket final : public QObject, public NotificationSocket {
    Q_OBJECT
  public:
    // Notices are a few hundred bytes; the largest real ones (a scan's timeline batch) stay far below.
    static constexpr qint64 kMaxMessageBytes = 4 << 20;

    explicit WebNotificationSocket(QNetworkRequest request, qint64 maxMessageBytes = kMaxMessageBytes);
    ~WebNotificationSocket() override;

    void resume() override;
    QCoro::Task<Message> receive(CancelToken token) override;
    void sendPing(PongHandler handler) override;
    void cancel(int closeCode) override;

    // The default factory of the play-intent watcher.
    static std::shared_ptr<NotificationSocket> open(const QNetworkRequest& request);

  private:
    void arrive(Message message);
    void pongArrived(const QByteArray& payload);
    // The connection is over: a waiting receive fails and every ping still out gets an error.
    void end();

    QNetworkRequest request_;
    QPointer<QWebSocket> socket_;
    std::deque<Message> messages_;
    bool ended_ = false;
    Event arrived_;
    QHash<QByteArray, PongHandler> pings_;
    quint64 pingsSent_ = 0;
};

} // namespace qm
