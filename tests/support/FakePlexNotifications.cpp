/*
 * Accepts TCP connections on a loopback port and decides from the request head how each one is
 * served: relayed to an HTTP backend, left unanswered, refused with 401, upgraded by
 * QWebSocketServer, or upgraded and framed by hand. inspect() makes that choice once per
 * connection, reading the public switches at that moment, so they must be set before the client's
 * request arrives. Upgraded connections end up in sockets_ or raw_, and the send, close and drop
 * methods walk both. Everything is driven by socket signals, so an event loop has to run.
 */
#include "support/FakePlexNotifications.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QWebSocket>

namespace qm::test {

namespace {

QString text(const char* s) {
    return QString::fromLatin1(s);
}

QByteArray compact(const QJsonObject& container) {
    return QJsonDocument(QJsonObject{{text("NotificationContainer"), container}})
        .toJson(QJsonDocument::Compact);
}

// WebSocket opcodes, carried in the low four bits of a frame's first byte.
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;

} // namespace

// State of one connection framed by hand. The buffer keeps received bytes that do not yet form a
// whole frame. Once closing is set, the peer gets no more messages and no longer counts as open,
// even if its TCP connection still exists.
struct FakePlexNotifications::RawPeer {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    bool closing = false;
};

QByteArray FakePlexNotifications::Handshake::header(const QByteArray& name) const {
    // With a repeated header the first one wins.
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

FakePlexNotifications::FakePlexNotifications(QObject* parent)
    : QObject(parent), webSockets_(QStringLiteral("fake Plex"), QWebSocketServer::NonSecureMode) {
    connect(&server_, &QTcpServer::newConnection, this, &FakePlexNotifications::accept);
    // Port 0 lets the system pick a free port, which port() then reports.
    if (!server_.listen(QHostAddress::LocalHost, 0)) qFatal("fake Plex notifications cannot listen");
    // webSockets_ never listens itself; its connections come from inspect() through
    // handleConnection().
    connect(&webSockets_, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = webSockets_.nextPendingConnection()) {
            socket->setParent(this);
            sockets_.append(socket);
            connect(socket, &QWebSocket::disconnected, this, [this, socket] {
                closeCodes_.append(int(socket->closeCode()));
                sockets_.removeAll(socket);
                // Deferred because this runs inside a signal of the same socket.
                socket->deleteLater();
            });
            Q_EMIT connectionOpened();
        }
    });
}

FakePlexNotifications::~FakePlexNotifications() {
    for (const auto& socket : std::as_const(sockets_))
        if (socket) socket->abort();
    for (const auto& peer : raw_)
        if (peer->socket) peer->socket->abort();
}

QUrl FakePlexNotifications::serverURL() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

int FakePlexNotifications::acceptedHandshakes() const {
    return int(std::count_if(handshakes_.cbegin(), handshakes_.cend(),
                             [](const Handshake& h) { return h.accepted; }));
}

// Relayed HTTP, refused and stalled connections are in neither list, so they are not counted.
int FakePlexNotifications::openConnections() const {
    int open = 0;
    for (const auto& socket : sockets_)
        if (socket && socket->state() == QAbstractSocket::ConnectedState) ++open;
    for (const auto& peer : raw_)
        if (peer->socket && !peer->closing) ++open;
    return open;
}

void FakePlexNotifications::accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { inspect(socket); });
        // The receiver is the socket itself, so this link survives the disconnect(this) in
        // inspect() and still frees refused, stalled and relayed sockets.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

// Reads the upgrade request without consuming it, so QWebSocketServer can take it from the socket.
void FakePlexNotifications::inspect(QTcpSocket* socket) {
    // Peeking leaves the bytes in place, so a head that arrives in pieces is seen from its start
    // again on the next readyRead.
    const QByteArray head = socket->peek(64 * 1024);
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) return;
    // Stops inspect() from running again on this connection; otherwise later frames or HTTP bodies
    // would be taken for a new request head. Whoever serves the socket next connects its own
    // handlers.
    socket->disconnect(this);

    Handshake handshake;
    const QList<QByteArray> lines = head.left(end).split('\n');
    // value() yields an empty array when a part is missing, so a malformed request line gives an
    // empty path rather than an out-of-range access.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QUrl target(QString::fromLatin1(requestLine.value(1)));
    handshake.path = target.path();
    handshake.query = QUrlQuery(target.query());
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) handshake.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    // Relayed requests leave before the recording below, so handshakes() does not list them. With
    // no backend port set, a plain HTTP request goes through the handshake checks instead.
    if (handshake.header("Upgrade").compare("websocket", Qt::CaseInsensitive) != 0 && backendPort_ != 0) {
        relay(socket);
        return;
    }
    const bool knownPath = handshake.path == QLatin1String("/:/websockets/notifications") ||
                           handshake.path == QLatin1String("/:/websocket/notifications");
    // A token in the query decides even when it is empty; the header is read only if the query
    // item is absent. Full decoding makes "a%2Fb" compare as "a/b".
    const QString given =
        handshake.query.hasQueryItem(QStringLiteral("X-Plex-Token"))
            ? handshake.query.queryItemValue(QStringLiteral("X-Plex-Token"), QUrl::FullyDecoded)
            : QString::fromUtf8(handshake.header("X-Plex-Token"));
    handshake.accepted = !refuseAll && knownPath && given == token;
    handshakes_.append(handshake);
    // Comes after the recording, so a test can see a stalled handshake. Its accepted flag tells
    // how it would have been judged.
    if (stallHandshakes) return;

    if (!handshake.accepted) {
        socket->read(end + 4);
        const QByteArray body =
            "<html><head><title>Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>";
        socket->write("HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        // Closes only after the pending reply has been written.
        socket->disconnectFromHost();
        return;
    }
    if (answerPings) {
        // Also removes the deleteLater link made in accept().
        socket->disconnect(socket); // the web socket server owns it from here
        webSockets_.handleConnection(socket);
        return;
    }
    // Drops the head and its four-byte blank line, so that readRaw() starts at a frame boundary.
    // Frames sent right behind the head stay in the socket.
    socket->read(end + 4);
    serveRaw(socket, handshake.header("Sec-WebSocket-Key"));
}

// Copies bytes both ways without parsing them. The backend socket is a child of the client socket,
// so it is freed along with it.
void FakePlexNotifications::relay(QTcpSocket* client) {
    auto* backend = new QTcpSocket(client);
    // The request was only peeked at, so this first write passes on the complete head.
    connect(backend, &QTcpSocket::connected, client,
            [client, backend] { backend->write(client->readAll()); });
    connect(client, &QTcpSocket::readyRead, backend, [client, backend] {
        // Until the backend is connected, data waits in the client socket and goes out with the
        // first write above.
        if (backend->state() == QAbstractSocket::ConnectedState) backend->write(client->readAll());
    });
    connect(backend, &QTcpSocket::readyRead, client,
            [client, backend] { client->write(backend->readAll()); });
    connect(backend, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
    connect(client, &QTcpSocket::disconnected, backend, [backend] { backend->disconnectFromHost(); });
    backend->connectToHost(QHostAddress::LocalHost, backendPort_);
}

void FakePlexNotifications::serveRaw(QTcpSocket* socket, const QByteArray& key) {
    // The handshake proof: the client's key as sent, joined to the protocol's fixed GUID, hashed
    // with SHA-1 and base64 encoded. A client rejects the upgrade if it does not match.
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
            .toBase64();
    socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " +
                  accept + "\r\n\r\n");
    // Shared with the handlers below, so the state outlives its removal from raw_.
    auto peer = std::make_shared<RawPeer>();
    peer->socket = socket;
    raw_.push_back(peer);
    connect(socket, &QTcpSocket::readyRead, this, [this, peer] { readRaw(peer); });
    connect(socket, &QTcpSocket::disconnected, this, [this, peer] {
        std::erase(raw_, peer);
        if (peer->socket) peer->socket->deleteLater();
    });
    Q_EMIT connectionOpened();
    // Bytes that came with the handshake may raise no further readyRead, so they are handled now.
    if (socket->bytesAvailable() > 0) readRaw(peer);
}

// Client frames are masked; only pings and closes matter here.
void FakePlexNotifications::readRaw(const std::shared_ptr<RawPeer>& peer) {
    if (!peer->socket) return;
    peer->buffer += peer->socket->readAll();
    // One read can bring several frames, so they are taken in turn; what is left in the buffer
    // waits for the next call.
    for (;;) {
        const QByteArray& b = peer->buffer;
        if (b.size() < 2) return;
        const int opcode = quint8(b[0]) & 0x0f;
        quint64 length = quint8(b[1]) & 0x7f;
        qsizetype at = 2;
        // Lengths up to 125 sit in the second byte itself. 126 means the next two bytes hold the
        // length and 127 the next eight, high byte first. Bytes 0xFE 0x01 0x00 mean masked, length
        // 256, with the mask at offset 4 and the payload at 8.
        if (length == 126) {
            if (b.size() < 4) return;
            length = (quint64(quint8(b[2])) << 8) | quint8(b[3]);
            at = 4;
        } else if (length == 127) {
            if (b.size() < 10) return;
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | quint8(b[2 + i]);
            at = 10;
        }
        const bool masked = quint8(b[1]) & 0x80;
        const qsizetype maskAt = at;
        if (masked) at += 4;
        if (quint64(b.size() - at) < length) return;
        QByteArray payload = b.mid(at, qsizetype(length));
        if (masked)
            for (qsizetype i = 0; i < payload.size(); ++i)
                payload[i] = char(payload[i] ^ b[maskAt + (i % 4)]);
        // b refers to this same buffer, so the frame may be removed only after its payload has
        // been copied and unmasked.
        peer->buffer.remove(0, at + qsizetype(length));

        if (opcode == kOpPing) ++pings_;
        if (opcode == kOpClose) {
            // The code is two bytes, high byte first: 0x03 0xE8 is 3 * 256 + 232 = 1000. A close
            // without a code is recorded as 1005, the protocol's value for no status.
            closeCodes_.append(payload.size() >= 2 ? (quint8(payload[0]) << 8) | quint8(payload[1]) : 1005);
            // Echoes the client's code unless closeAll() already sent a close; then the client's
            // frame is itself the answer.
            if (!peer->closing) peer->socket->write(frame(kOpClose, payload.left(2)));
            peer->closing = true;
            peer->socket->disconnectFromHost();
            return;
        }
    }
}

QByteArray FakePlexNotifications::frame(int opcode, const QByteArray& payload) {
    QByteArray out;
    // The top bit marks a complete message, so nothing is fragmented. The mask bit stays clear
    // because servers send unmasked frames.
    out.append(char(0x80 | opcode));
    const quint64 size = quint64(payload.size());
    // The shortest length form that fits is used: 5 bytes of text start with 0x81 0x05, while 300
    // bytes start with 0x81 0x7E 0x01 0x2C.
    if (size < 126) {
        out.append(char(size));
    } else if (size <= 0xffff) {
        out.append(char(126));
        out.append(char((size >> 8) & 0xff));
        out.append(char(size & 0xff));
    } else {
        out.append(char(127));
        for (int i = 7; i >= 0; --i)
            out.append(char((size >> (8 * i)) & 0xff));
    }
    return out + payload;
}

// Hand-framed peers get the bytes untouched, while the QWebSocket path decodes them as UTF-8
// first, so invalid sequences reach the two kinds of client differently.
void FakePlexNotifications::sendText(const QByteArray& text) {
    for (const auto& socket : std::as_const(sockets_))
        if (socket) socket->sendTextMessage(QString::fromUtf8(text));
    for (const auto& peer : raw_)
        if (peer->socket && !peer->closing) peer->socket->write(frame(kOpText, text));
}

void FakePlexNotifications::sendBinary(const QByteArray& bytes) {
    for (const auto& socket : std::as_const(sockets_))
        if (socket) socket->sendBinaryMessage(bytes);
    for (const auto& peer : raw_)
        if (peer->socket && !peer->closing) peer->socket->write(frame(kOpBinary, bytes));
}

void FakePlexNotifications::closeAll(int code) {
    for (const auto& socket : std::as_const(sockets_))
        if (socket) socket->close(QWebSocketProtocol::CloseCode(code));
    for (const auto& peer : raw_) {
        if (!peer->socket || peer->closing) continue;
        // Keeps a second closeAll() from sending another close and readRaw() from answering the
        // client's reply.
        peer->closing = true;
        // High byte first, as readRaw() decodes it: 1000 is sent as 0x03 0xE8.
        peer->socket->write(frame(kOpClose, QByteArray(1, char(code >> 8)) + char(code & 0xff)));
        peer->socket->disconnectFromHost();
    }
}

void FakePlexNotifications::dropAll() {
    for (const auto& socket : std::as_const(sockets_))
        if (socket) socket->abort();
    for (const auto& peer : raw_)
        if (peer->socket) peer->socket->abort();
}

// Only builds the message; pass the result to sendText() to deliver it. An empty sessionKey
// becomes "27", and the state is inserted unchecked.
QByteArray FakePlexNotifications::playing(const QString& ratingKey, const QString& state,
                                          const QString& sessionKey) {
    QJsonObject entry{{text("sessionKey"), sessionKey.isEmpty() ? text("27") : sessionKey},
                      {text("clientIdentifier"), text("s7k2m9q4w1x8e5r3t6y0u2ib")},
                      {text("guid"), QString()},
                      {text("ratingKey"), ratingKey},
                      {text("url"), QString()},
                      {text("key"), text("/library/metadata/") + ratingKey},
                      {text("viewOffset"), 0},
                      {text("state"), state}};
    return compact({{text("type"), text("playing")},
                    {text("size"), 1},
                    {text("PlaySessionStateNotification"), QJsonArray{entry}}});
}

// Describes a refresh that has finished: event "ended" at progress 100, with the item named only
// by the key in its Context.
QByteArray FakePlexNotifications::activity(const QString& ratingKey) {
    const QJsonObject activity{
        {text("uuid"), text("d81f0c46-5a3e-4b97-8c21-6e0f9a4b3d72")},
        {text("type"), text("library.refresh.items")},
        {text("title"), text("Refreshing")},
        {text("progress"), 100},
        {text("Context"), QJsonObject{{text("key"), text("/library/metadata/") + ratingKey}}}};
    return compact({{text("type"), text("activity")},
                    {text("size"), 1},
                    {text("ActivityNotification"),
                     QJsonArray{QJsonObject{{text("event"), text("ended")}, {text("Activity"), activity}}}}});
}

QByteArray FakePlexNotifications::timeline(int entries) {
    QJsonArray list;
    // Item ids count up from 4533, so three entries carry 4533, 4534 and 4535. Zero entries give
    // size 0 and an empty array.
    for (int i = 0; i < entries; ++i)
        list.append(QJsonObject{{text("identifier"), text("com.plexapp.plugins.library")},
                                {text("sectionID"), text("1")},
                                {text("itemID"), QString::number(4533 + i)},
                                {text("type"), 1},
                                {text("state"), 5}});
    return compact(
        {{text("type"), text("timeline")}, {text("size"), entries}, {text("TimelineEntry"), list}});
}

} // namespace qm::test
