#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocketServer>

#include <memory>
#include <vector>

class QTcpSocket;
class QWebSocket;

namespace qm::test {

// The Plex Media Server's notification websocket on 127.0.0.1 (port 0), at "/:/websockets/notifications"
// (and "/:/websocket/notifications"). A handshake without the token (query "X-Plex-Token" or the header)
// gets HTTP 401 and no upgrade, as the server answers.
//
// Accepted connections are served by QWebSocketServer, which answers pings by itself; with
// `answerPings` false they are served by a plain socket speaking the framing by hand, which never sends
// a pong (a server gone quiet). Either way the fake sends text frames, binary frames and closes to every
// open connection, and records handshakes, pings and the close codes its clients sent.
class FakePlexNotifications : public QObject {
    Q_OBJECT
  public:
    struct Handshake {
        QString path;
        QUrlQuery query;
        QList<std::pair<QByteArray, QByteArray>> headers;
        bool accepted = false;
        QByteArray header(const QByteArray& name) const; // case-insensitive; empty when absent
    };

    explicit FakePlexNotifications(QObject* parent = nullptr);
    ~FakePlexNotifications() override;

    QString token = QStringLiteral("PMSTESTTOKEN");
    // False: new connections get no pong for their pings.
    bool answerPings = true;
    // True: every handshake is refused with 401.
    bool refuseAll = false;
    // True: upgrade requests are read and never answered.
    bool stallHandshakes = false;

    // Plain HTTP requests on the same port go to this server (the fake media server), so one address
    // serves the API and the websocket as a real server does.
    void forwardHttpTo(quint16 port) { backendPort_ = port; }

    quint16 port() const { return server_.serverPort(); }
    // http://127.0.0.1:<port>, the server address the program is given.
    QUrl serverURL() const;

    const QList<Handshake>& handshakes() const { return handshakes_; }
    int acceptedHandshakes() const;
    int openConnections() const;
    int pingsReceived() const { return pings_; }
    // Close codes the clients sent, in order.
    const QList<int>& closeCodes() const { return closeCodes_; }

    // To every open connection.
    void sendText(const QByteArray& text);
    void sendBinary(const QByteArray& bytes);
    // A close frame with the code, then the connection ends.
    void closeAll(int code = 1000);
    // The connections end without a close frame.
    void dropAll();

    // Notices as the server writes them.
    static QByteArray playing(const QString& ratingKey, const QString& state, const QString& sessionKey = {});
    static QByteArray activity(const QString& ratingKey);
    static QByteArray timeline(int entries);

  Q_SIGNALS:
    void connectionOpened();

  private:
    struct RawPeer;
    void accept();
    void inspect(QTcpSocket* socket);
    void serveRaw(QTcpSocket* socket, const QByteArray& key);
    void relay(QTcpSocket* socket);
    void readRaw(const std::shared_ptr<RawPeer>& peer);
    static QByteArray frame(int opcode, const QByteArray& payload);

    QTcpServer server_;
    QWebSocketServer webSockets_;
    QList<QPointer<QWebSocket>> sockets_;
    std::vector<std::shared_ptr<RawPeer>> raw_;
    QList<Handshake> handshakes_;
    QList<int> closeCodes_;
    int pings_ = 0;
    quint16 backendPort_ = 0;
};

} // namespace qm::test
