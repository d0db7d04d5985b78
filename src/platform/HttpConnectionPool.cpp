/*
 * Runs HTTP/1.1 exchanges over sockets kept per scheme, host and port. A reply is queued under its
 * host's key, and a dispatch at a later event-loop turn pairs it with an idle or a new connection,
 * which writes the request, parses the answer step by step and hands over body bytes as the reply
 * has room. When an exchange ends, the connection reports back to the pool so that a waiting reply
 * can take it or its place. Reply and connection point at one another while they work together,
 * and both links are cut before finished() goes out. Signal handlers may abort or delete these
 * objects, so code that goes on after a signal checks a QPointer first.
 */
#include "platform/HttpConnectionPool.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/HttpRules.h"

namespace qm {

using namespace httpdetail;

namespace {

// What the socket holds ahead of the parser: the rest waits in the network.
constexpr qint64 kSocketBuffer = 64 * 1024;
// The status line and headers of one answer, and a chunk's size line, at most.
constexpr qsizetype kMaxHead = 64 * 1024;
constexpr qsizetype kMaxChunkLine = 4 * 1024;
// A kept connection nobody used for this long is closed.
constexpr int kIdleCloseMs = 60'000;

bool isHttps(const QUrl& url) {
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

int portOf(const QUrl& url) {
    return url.port(isHttps(url) ? 443 : 80);
}

// The request's status line and headers as they go out; to a proxy, the target is the whole address and
// the proxy's credentials go along.
QByteArray requestHead(const QByteArray& method, const QUrl& url, const HttpHeaders& headers,
                       const QByteArray& body, const std::optional<QUrl>& proxy) {
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty() || target.startsWith('?')) target.prepend('/');
    if (proxy)
        target.prepend(url.toEncoded(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                                     QUrl::RemoveFragment));
    QByteArray out = method + ' ' + target + " HTTP/1.1\r\n";
    if (proxy && !proxy->userName().isEmpty())
        out += "Proxy-Authorization: Basic " +
               (proxy->userName(QUrl::FullyDecoded) + u':' + proxy->password(QUrl::FullyDecoded))
                   .toUtf8()
                   .toBase64() +
               "\r\n";
    // A Host header given by the caller stands in for the one derived from the URL, so a request
    // can name another host than the one it connects to.
    if (headerValue(headers, "Host").isEmpty()) {
        QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
        // QUrl returns an IPv6 address without its brackets; without them its colons would run
        // into the port. "::1" on port 8080 has to go out as "[::1]:8080".
        if (host.contains(':')) host = '[' + host + ']';
        if (url.port() != -1 && url.port() != (isHttps(url) ? 443 : 80))
            host += ':' + QByteArray::number(url.port());
        out += "Host: " + host + "\r\n";
    }
    // A header that isSendable() turns down is left out silently; the request still goes.
    for (const auto& header : headers)
        if (isSendable(header)) out += header.first + ": " + header.second + "\r\n";
    if (headerValue(headers, "User-Agent").isEmpty()) out += "User-Agent: Mozilla/5.0\r\n";
    // A POST, PUT or PATCH with an empty body still announces a length of 0, so that the peer does
    // not have to guess whether one follows.
    const bool sendsBody = !body.isEmpty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (sendsBody && headerValue(headers, "Content-Length").isEmpty())
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return out + "\r\n";
}

} // namespace

// One connection to a host: one exchange at a time, kept for the next when its answer ended cleanly.
class HttpConnection : public QObject {
  public:
    // Connecting begins in the constructor. The first request goes out from onConnected(), later
    // ones straight from start().
    HttpConnection(HttpConnectionPool* pool, QString key, const QUrl& origin);
    ~HttpConnection() override;

    // A connection still being set up is not idle: it already belongs to the reply it was opened
    // for.
    bool isIdle() const { return phase_ == Phase::Idle && !closed_; }
    bool isClosed() const { return closed_; }
    // Expects a connection that is new or idle, as dispatch() picks it; the reply is bound to it
    // until the exchange ends.
    void start(HttpReply* reply);
    // The exchange ends here (aborted, timed out): the connection goes with it.
    void drop();
    // The caller took some of the body: read on at the next turn.
    void resumeSoon();

  private:
    // After Head comes one of three framings: Body (a known length), ChunkSize, ChunkData and
    // ChunkEnd in a cycle that Trailers ends, or UntilClose. An interim 1xx answer leaves the
    // phase at Head, and Idle lasts until start() brings the next reply.
    enum class Phase { Connecting, Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, UntilClose, Idle };

    void onConnected();
    void sendRequest();
    void pump();
    // True when the parser moved on and can be called again at once; false when it waits for bytes
    // or for room in the reply, or when the exchange is over.
    bool step();
    bool readHead();
    bool readBody();
    // The next line the parser holds (trimmed), once it is whole; none while it is not, or when it passes
    // its bound (the exchange then fails, saying `tooLong`).
    std::optional<QByteArray> takeLine(const QString& tooLong);
    bool readChunkSize();
    bool readChunkEnd();
    bool readTrailers();
    void complete();
    void onEof();
    // The peer has closed and nothing more can be read: the exchange ends as its framing says.
    bool starved() const;
    // Decides what the peer's close means for the exchange: a regular end, a second try or a
    // failure.
    void settle();
    void onSocketError(QAbstractSocket::SocketError error);
    void fail(HttpReply::Error error, const QString& why);
    void close();
    qint64 available() const { return carry_.size() + socket_->bytesAvailable(); }
    QByteArray take(qint64 n);
    // Tops carry_ up from the socket until it holds `limit` bytes in total.
    void fillCarry(qsizetype limit);

    QPointer<HttpConnectionPool> pool_;
    QString key_;
    QAbstractSocket* socket_ = nullptr;
    bool tls_ = false;
    std::optional<QUrl> plainProxy_; // the HTTP proxy a plain connection asks in the origin's place
    bool connected_ = false;
    bool closed_ = false;
    // The peer has closed; bytes that came before may still wait in the socket or in carry_.
    bool eof_ = false;
    // This exchange began on a connection that was already up, so the peer may have closed it
    // unnoticed; settle() allows a second try only then.
    bool reused_ = false;
    bool answered_ = false; // the current exchange has had a byte back
    // Set while pump() is looping, so that a signal handler that leads back into it does not parse
    // out of turn.
    bool pumping_ = false;
    // Merges several resumeSoon() calls into one queued pump().
    bool pumpQueued_ = false;
    bool keepAlive_ = true;
    bool bodiless_ = false;
    Phase phase_ = Phase::Connecting;
    QPointer<HttpReply> reply_;
    QByteArray carry_; // read from the socket ahead of a line the parser needs
    // Bytes still due of the body, or of the current chunk; the largest qint64 when only the close
    // ends the body.
    qint64 remaining_ = 0;
    // Bytes of trailer lines read so far, counted against kMaxHead.
    qsizetype trailers_ = 0;
    QTimer idleClose_;
};

// ---- HttpReply

HttpReply::HttpReply(HttpConnectionPool* pool, QByteArray method, QUrl url, HttpHeaders headers,
                     QByteArray body, int priority)
    : QIODevice(pool), pool_(pool), method_(std::move(method)), url_(url), requestUrl_(std::move(url)),
      requestHeaders_(std::move(headers)), body_(std::move(body)), priority_(priority) {
    // Unbuffered keeps QIODevice from holding a second copy, so unread bytes are in buffer_ alone.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    idle_.setSingleShot(true);
    connect(&idle_, &QTimer::timeout, this, [this] {
        if (finished_) return;
        // A reply still waiting in the queue can time out as well; it has no connection then, and
        // dispatch() throws it out later because finished_ is set. An interval of 1500 ms reads
        // "nothing came for 1.5 s".
        if (connection_) connection_->drop();
        finish(Error::TimedOut, QStringLiteral("nothing came for %1 s").arg(double(idle_.interval()) / 1000));
    });
}

// Ends an open exchange without emitting finished(). The connection goes too, since the rest of
// this answer would otherwise be read as the start of the next one.
HttpReply::~HttpReply() {
    if (finished_) return;
    finished_ = true;
    if (connection_) {
        connection_->drop();
    } else if (pool_) {
        pool_->forget(this);
    }
}

QByteArray HttpReply::rawHeader(const QByteArray& name) const {
    return headerValue(headers_, name);
}

qint64 HttpReply::contentLength() const {
    return framedLength(headers_).value_or(-1);
}

// Does nothing once the reply has finished, so a body that came whole stays readable. Before that,
// bytes not yet read are thrown away.
void HttpReply::abort() {
    if (finished_) return;
    if (connection_) {
        connection_->drop();
    } else if (pool_) {
        pool_->forget(this);
    }
    buffer_.clear();
    taken_ = 0;
    finish(Error::Aborted, QStringLiteral("Operation canceled"));
    QIODevice::close();
}

void HttpReply::setReadBufferSize(qint64 bytes) {
    // Zero or less becomes one byte here, not "no limit". A larger buffer may give a stalled
    // connection room again, hence the resume.
    readBufferSize_ = std::max<qint64>(1, bytes);
    if (connection_) connection_->resumeSoon();
}

// The count starts at once, so time spent waiting in the pool's queue is included. With zero or
// less the interval is 0, which also keeps touch() from starting the timer.
void HttpReply::setTransferTimeout(int milliseconds) {
    idle_.setInterval(std::max(0, milliseconds));
    if (milliseconds > 0 && !finished_) {
        idle_.start();
    } else {
        idle_.stop();
    }
}

// Restarts the idle count; called when connecting starts, when the request is written and at each
// piece of body.
void HttpReply::touch() {
    if (idle_.interval() > 0 && !finished_) idle_.start();
}

qint64 HttpReply::readData(char* data, qint64 maxSize) {
    const qint64 held = buffer_.size() - taken_;
    // By QIODevice's rules 0 means "nothing yet" and -1 "no more to come", so -1 has to wait until
    // the reply has finished and its buffer is empty.
    if (held <= 0) return finished_ ? -1 : 0;
    const qint64 n = std::min(held, maxSize);
    std::memcpy(data, buffer_.constData() + taken_, size_t(n));
    taken_ += n;
    if (taken_ == buffer_.size()) {
        buffer_.clear();
        taken_ = 0;
    } else if (taken_ > (1 << 20) && taken_ * 2 > buffer_.size()) {
        // Removing the read part moves the rest, so it is done only once over 1 MiB and more than
        // half of the buffer is read. With 3 MiB held and 1.6 MiB taken, 1.4 MiB is moved; small
        // reads just advance taken_.
        buffer_.remove(0, taken_);
        taken_ = 0;
    }
    // Reading made room, which the connection may be waiting for. The resume is queued, so nothing
    // is appended while the caller is still inside its read.
    if (connection_) connection_->resumeSoon();
    return n;
}

void HttpReply::append(const QByteArray& piece) {
    // taken_ marks how much of buffer_ the caller has read. With nothing unread, the new piece
    // takes the buffer's place and shares its data instead of being copied.
    if (taken_ == buffer_.size()) {
        buffer_ = piece;
        taken_ = 0;
    } else {
        buffer_ += piece;
    }
    received_ += piece.size();
    touch();
    // A readyRead() handler may delete this reply, so members are not touched again until that is
    // ruled out.
    QPointer<HttpReply> self(this);
    Q_EMIT readyRead();
    if (self) Q_EMIT downloadProgress(received_, contentLength());
}

// The first call decides the outcome and later ones are ignored. Bytes already buffered stay
// readable, and the signal comes last because its handlers may delete the reply.
void HttpReply::finish(Error error, const QString& why) {
    if (finished_) return;
    finished_ = true;
    error_ = error;
    errorString_ = why;
    idle_.stop();
    connection_ = nullptr;
    Q_EMIT finished();
}

// ---- HttpConnection

HttpConnection::HttpConnection(HttpConnectionPool* pool, QString key, const QUrl& origin)
    : QObject(pool), pool_(pool), key_(std::move(key)), tls_(isHttps(origin)) {
    // The environment's proxy, as the toolkit's manager used it: plain HTTP is asked of the proxy, HTTPS
    // goes through a tunnel it opens (CONNECT). Either way the proxy looks the origin's name up.
    const std::optional<QUrl> proxy = environmentProxy(origin);
    if (tls_) {
        auto* ssl = new QSslSocket(this);
        QSslConfiguration configuration = pool->sslConfiguration();
        // The parser reads HTTP/1.x only, so no other protocol is offered in the handshake.
        configuration.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
        ssl->setSslConfiguration(configuration);
        ssl->setPeerVerifyName(origin.host());
        // A TLS connection counts as up after the handshake, not after the TCP connect; the
        // request must not be written earlier.
        connect(ssl, &QSslSocket::encrypted, this, &HttpConnection::onConnected);
        socket_ = ssl;
    } else {
        socket_ = new QTcpSocket(this);
        connect(socket_, &QAbstractSocket::connected, this, &HttpConnection::onConnected);
    }
    if (tls_ && proxy) {
        // The socket opens the tunnel itself, so plainProxy_ stays empty and requestHead() writes
        // the request as if it went straight to the origin.
        socket_->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxy->host(), quint16(proxy->port(80)),
                                        proxy->userName(QUrl::FullyDecoded),
                                        proxy->password(QUrl::FullyDecoded)));
    } else {
        // Set explicitly, because a socket would otherwise follow the application-wide proxy. A
        // plain connection then talks to plainProxy_ as an ordinary peer.
        socket_->setProxy(QNetworkProxy::NoProxy);
        plainProxy_ = proxy;
    }
    // A bounded buffer lets a slow reader hold the peer back: once it is full, the socket takes no
    // more from the network.
    socket_->setReadBufferSize(kSocketBuffer);
    connect(socket_, &QAbstractSocket::readyRead, this, &HttpConnection::pump);
    connect(socket_, &QAbstractSocket::disconnected, this, &HttpConnection::onEof);
    connect(socket_, &QAbstractSocket::errorOccurred, this, &HttpConnection::onSocketError);
    idleClose_.setSingleShot(true);
    idleClose_.setInterval(kIdleCloseMs);
    connect(&idleClose_, &QTimer::timeout, this, &HttpConnection::close);
    if (tls_) {
        static_cast<QSslSocket*>(socket_)->connectToHostEncrypted(origin.host(), quint16(portOf(origin)));
    } else if (plainProxy_) {
        socket_->connectToHost(plainProxy_->host(), quint16(plainProxy_->port(80)));
    } else {
        socket_->connectToHost(origin.host(), quint16(portOf(origin)));
    }
}

HttpConnection::~HttpConnection() {
    // Only the link is cut here; the reply is not finished.
    if (reply_ && reply_->connection_ == this) reply_->connection_ = nullptr;
}

void HttpConnection::start(HttpReply* reply) {
    reply_ = reply;
    reply->connection_ = this;
    answered_ = false;
    keepAlive_ = true;
    bodiless_ = false;
    idleClose_.stop();
    if (connected_) {
        reused_ = true;
        sendRequest();
    } else {
        QPointer<HttpConnection> self(this);
        Q_EMIT reply->startedConnecting();
        // The handler may have aborted the reply or deleted the connection. If neither happened,
        // the idle count starts anew for the connecting time.
        if (self && reply_) reply_->touch();
    }
}

void HttpConnection::onConnected() {
    connected_ = true;
    if (reply_) sendRequest();
}

void HttpConnection::sendRequest() {
    HttpReply* reply = reply_;
    socket_->write(
        requestHead(reply->method_, reply->url_, reply->requestHeaders_, reply->body_, plainProxy_) +
        reply->body_);
    phase_ = Phase::Head;
    // The answer to HEAD may announce a length but carries no body; waiting for one would hang
    // until a time-out.
    bodiless_ = reply->method_ == "HEAD";
    reply->touch();
    QPointer<HttpConnection> self(this);
    Q_EMIT reply->requestSent();
    // What came with the connection (a kept one's late bytes are no answer to this request).
    if (self && reply_ && socket_->bytesAvailable() > 0) resumeSoon();
}

void HttpConnection::resumeSoon() {
    if (pumpQueued_ || closed_) return;
    pumpQueued_ = true;
    // Queued, so that parsing never runs inside the caller's own call. With `this` as context, Qt
    // drops the call if the connection is deleted first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            pumpQueued_ = false;
            pump();
        },
        Qt::QueuedConnection);
}

void HttpConnection::pump() {
    if (pumping_ || closed_) return;
    if (phase_ == Phase::Idle) {
        // A kept connection has nothing to say between exchanges.
        if (socket_->bytesAvailable() > 0) close();
        return;
    }
    if (!reply_ || phase_ == Phase::Connecting) return;
    pumping_ = true;
    QPointer<HttpConnection> self(this);
    // Whatever has arrived is parsed before a close is judged, so an answer sent in full just
    // ahead of the close still counts as whole.
    while (self && reply_ && !closed_ && step()) {
    }
    if (!self) return;
    pumping_ = false;
    if (eof_ && reply_ && !closed_ && starved()) settle();
}

bool HttpConnection::starved() const {
    if (socket_->bytesAvailable() > 0) return false;
    // A line the parser holds part of never ends now; body bytes held wait for the reader's room.
    const bool inLine = phase_ == Phase::Head || phase_ == Phase::ChunkSize || phase_ == Phase::ChunkEnd ||
                        phase_ == Phase::Trailers;
    return inLine || carry_.isEmpty();
}

bool HttpConnection::step() {
    switch (phase_) {
    case Phase::Head:
        return readHead();
    case Phase::Body:
    case Phase::ChunkData:
    case Phase::UntilClose:
        return readBody();
    case Phase::ChunkSize:
        return readChunkSize();
    case Phase::ChunkEnd:
        return readChunkEnd();
    case Phase::Trailers:
        return readTrailers();
    case Phase::Connecting:
    case Phase::Idle:
        return false;
    }
    return false;
}

void HttpConnection::fillCarry(qsizetype limit) {
    // carry_ may already hold more than the limit: with 60 KB left over from reading the head, a
    // chunk line that asks for about 4 KB reads nothing more from the socket.
    const qint64 n = std::min<qint64>(socket_->bytesAvailable(), limit - carry_.size());
    if (n > 0) carry_ += socket_->read(n);
}

// Bytes in carry_ came earlier in the stream and have to go out first. The result may be shorter
// than n.
QByteArray HttpConnection::take(qint64 n) {
    QByteArray out;
    if (!carry_.isEmpty()) {
        out = carry_.left(n);
        carry_.remove(0, out.size());
        n -= out.size();
    }
    if (n > 0) out += socket_->read(n);
    return out;
}

bool HttpConnection::readHead() {
    // The 4 extra bytes leave room for the blank line behind a head of exactly the largest size.
    fillCarry(kMaxHead + 4);
    if (carry_.isEmpty()) return false;
    // From the first byte on, a lost connection no longer leads to a second try.
    answered_ = true;
    if (carry_.size() >= 5 && !carry_.startsWith("HTTP/")) {
        fail(HttpReply::Error::Protocol, QStringLiteral("the answer is not HTTP"));
        return false;
    }
    // Lines may end in CRLF or a bare LF. The earlier blank line wins, since a later match may lie
    // inside the body that is already in carry_.
    const qsizetype crlf = carry_.indexOf("\r\n\r\n");
    const qsizetype lf = carry_.indexOf("\n\n");
    qsizetype end = -1;
    qsizetype gap = 0;
    if (crlf >= 0 && (lf < 0 || crlf < lf)) {
        end = crlf;
        gap = 4;
    } else if (lf >= 0) {
        end = lf;
        gap = 2;
    }
    if (end < 0) {
        if (carry_.size() > kMaxHead)
            fail(HttpReply::Error::Protocol, QStringLiteral("the answer's headers are too long"));
        return false;
    }
    const QList<QByteArray> lines = carry_.left(end).split('\n');
    // What stays in carry_ is the start of the body, or the next head after an interim answer.
    carry_.remove(0, end + gap);

    // "HTTP/1.1 404 Not Found" splits into four parts, and the second gives status 404; the reason
    // text is not used.
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    bool ok = false;
    const int status = statusLine.value(1).toInt(&ok);
    if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/1.") || !ok || status < 100 ||
        status > 999) {
        fail(HttpReply::Error::Protocol, QStringLiteral("the answer's status line is not HTTP/1.x"));
        return false;
    }
    HttpHeaders headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // A line without a colon or without a name before it is skipped rather than failing the
        // answer.
        if (colon <= 0) continue;
        headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    if (status < 200) {
        if (status == 101) {
            fail(HttpReply::Error::Protocol, QStringLiteral("the peer switched protocols"));
            return false;
        }
        return true; // an interim answer; the real one follows
    }
    const QByteArray connection = headerValue(headers, "Connection").toLower();
    // HTTP/1.1 keeps a connection unless told to close it; an older version closes it unless told
    // to keep it.
    keepAlive_ =
        statusLine[0] == "HTTP/1.1" ? !connection.contains("close") : connection.contains("keep-alive");
    // A request that asked to close its connection is its connection's last (RFC 9112 §9.6).
    if (headerValue(reply_->requestHeaders_, "Connection").toLower().contains("close")) keepAlive_ = false;
    // The flag may already be set for a HEAD request, so it is added to, not replaced.
    bodiless_ = bodiless_ || status == 204 || status == 304;
    // Chunks frame the body whatever Content-Length says beside them (RFC 9112 §6.3).
    const bool chunked = framedByChunks(headers);
    // Stays -1 when no length is announced, which without chunks means that the body runs until
    // the peer closes.
    qint64 length = -1;
    if (!bodiless_ && !chunked) {
        const QByteArray announced = headerValue(headers, "Content-Length").trimmed();
        if (!announced.isEmpty()) {
            length = announced.toLongLong(&ok);
            if (!ok || length < 0) {
                fail(HttpReply::Error::Protocol, QStringLiteral("the answer's length is not a number"));
                return false;
            }
        }
    }

    HttpReply* reply = reply_;
    const QByteArray location = headerValue(headers, "Location");
    // With maxRedirects_ at 0, or without a Location, the redirect is passed to the caller like
    // any other answer.
    if (reply->maxRedirects_ > 0 && isRedirect(status) && !location.isEmpty()) {
        const QUrl next = reply->url_.resolved(QUrl::fromEncoded(location));
        const RedirectFault fault = redirectFault(reply->url_, next);
        QString refused;
        // redirects_ counts those already followed: with a limit of 10, the eleventh fails.
        if (reply->redirects_ >= reply->maxRedirects_)
            refused = QStringLiteral("too many redirects");
        else if (fault == RedirectFault::NotWeb)
            refused = QStringLiteral("a redirect to an address that is not http or https");
        else if (fault == RedirectFault::Insecure)
            refused = QStringLiteral("a redirect from a secure address to an insecure one");
        if (!refused.isEmpty()) {
            fail(HttpReply::Error::Redirects, refused);
            return false;
        }
        ++reply->redirects_;
        // Needs the old address beside the new one, so it has to run before url_ is replaced.
        redirectRequest(status, reply->url_, next, reply->method_, reply->body_, reply->requestHeaders_);
        reply->url_ = next;
        // The reply is detached first, so that complete() or close() below deals with the
        // connection alone and does not finish a reply that still has a request to send.
        reply->connection_ = nullptr;
        reply_ = nullptr;
        // The redirect's own body is not read: a connection with one still coming goes.
        if (keepAlive_ && (bodiless_ || length == 0)) {
            complete();
        } else {
            close();
        }
        // The reply queues again under its new address, which may belong to another host; its
        // finished() is still to come.
        if (pool_) pool_->enqueue(reply);
        return false;
    }

    reply->status_ = status;
    reply->headers_ = headers;
    QPointer<HttpConnection> self(this);
    Q_EMIT reply->metaDataChanged();
    // A handler that saw the headers may have aborted the reply, which closes this connection.
    if (!self || reply_ != reply || closed_) return false;
    if (bodiless_ || length == 0) {
        complete();
        return false;
    }
    if (chunked) {
        phase_ = Phase::ChunkSize;
    } else if (length > 0) {
        phase_ = Phase::Body;
        remaining_ = length;
    } else {
        phase_ = Phase::UntilClose;
        // Keeps the count from limiting reads in readBody(). The close is what ends this body, so
        // the connection cannot be used again.
        remaining_ = std::numeric_limits<qint64>::max();
        keepAlive_ = false;
    }
    return true;
}

bool HttpConnection::readBody() {
    // The smallest of the three counts: with 10000 bytes due, room for 4096 and 6000 at hand, 4096
    // are taken and 5904 stay due. Without room the loop stops until the caller reads.
    const qint64 n = std::min({remaining_, reply_->room(), available()});
    if (n <= 0) return false;
    const QByteArray piece = take(n);
    if (piece.isEmpty()) return false;
    // Left alone in UntilClose, so that the check for 0 below cannot end such a body.
    if (phase_ != Phase::UntilClose) remaining_ -= piece.size();
    const Phase phase = phase_;
    QPointer<HttpConnection> self(this);
    reply_->append(piece);
    if (!self || !reply_ || closed_) return false;
    if (remaining_ == 0) {
        if (phase == Phase::ChunkData) {
            phase_ = Phase::ChunkEnd;
        } else {
            complete();
            return false;
        }
    }
    return true;
}

// After a failure reply_ is already gone, so callers just return false for both kinds of empty
// result.
std::optional<QByteArray> HttpConnection::takeLine(const QString& tooLong) {
    fillCarry(kMaxChunkLine + 2);
    const qsizetype end = carry_.indexOf('\n');
    if (end < 0) {
        if (carry_.size() > kMaxChunkLine) fail(HttpReply::Error::Protocol, tooLong);
        return std::nullopt;
    }
    QByteArray line = carry_.left(end).trimmed();
    carry_.remove(0, end + 1);
    return line;
}

bool HttpConnection::readChunkSize() {
    std::optional<QByteArray> read = takeLine(QStringLiteral("a chunk's size line is too long"));
    if (!read) return false;
    QByteArray line = std::move(*read);
    // Extensions after the size are ignored: "1a;x=y" is read as 1a, a chunk of 26 bytes.
    if (const qsizetype semicolon = line.indexOf(';'); semicolon >= 0) line = line.left(semicolon).trimmed();
    bool ok = false;
    // 15 hex digits are at most 60 bits, which fits a qint64 without overflow; a longer line is
    // refused, even if it is padded with zeros.
    const qint64 size = line.size() <= 15 ? line.toLongLong(&ok, 16) : -1;
    if (line.isEmpty() || !ok || size < 0) {
        fail(HttpReply::Error::Protocol, QStringLiteral("a chunk's size is not a number"));
        return false;
    }
    if (size == 0) {
        // A chunk of size 0 ends the body, but trailer lines up to a blank one still have to be
        // read before the connection can be reused.
        phase_ = Phase::Trailers;
        trailers_ = 0;
    } else {
        phase_ = Phase::ChunkData;
        remaining_ = size;
    }
    return true;
}

bool HttpConnection::readChunkEnd() {
    fillCarry(2);
    if (carry_.startsWith("\r\n")) {
        carry_.remove(0, 2);
    } else if (carry_.startsWith('\n')) {
        carry_.remove(0, 1);
    } else if (carry_.isEmpty() || carry_ == "\r") {
        return false;
    } else {
        fail(HttpReply::Error::Protocol, QStringLiteral("a chunk did not end where its size said"));
        return false;
    }
    phase_ = Phase::ChunkSize;
    return true;
}

bool HttpConnection::readTrailers() {
    const std::optional<QByteArray> line = takeLine(QStringLiteral("a trailer is too long"));
    if (!line) return false;
    const bool last = line->isEmpty();
    // The 2 stands for the line end, so that many short lines reach the bound as well. The
    // trailers' content is dropped.
    trailers_ += line->size() + 2;
    if (trailers_ > kMaxHead) {
        fail(HttpReply::Error::Protocol, QStringLiteral("the answer's trailers are too long"));
        return false;
    }
    if (last) {
        complete();
        return false;
    }
    return true;
}

void HttpConnection::complete() {
    // Null after a followed redirect; then only the connection is put back or closed.
    HttpReply* reply = reply_;
    reply_ = nullptr;
    // Bytes past the answer's end are nobody's: such a connection is not used again.
    const bool reusable = keepAlive_ && !eof_ && carry_.isEmpty() && socket_->bytesAvailable() == 0;
    phase_ = Phase::Idle;
    reused_ = false;
    if (reusable) {
        idleClose_.start();
    } else {
        close();
    }
    if (reply) {
        reply->connection_ = nullptr;
        reply->finish(HttpReply::Error::None, {});
    }
    // Tells the pool that this connection can take a waiting reply; in the other case close() has
    // already reported it.
    if (reusable && pool_) pool_->connectionDone(this, true);
}

void HttpConnection::onEof() {
    // May run twice for one close, by way of disconnected() and of the socket's error. If pump()
    // is looping, it checks eof_ itself once the loop ends.
    eof_ = true;
    if (closed_) return;
    if (!reply_) {
        close();
        return;
    }
    // Closed before the request could go out (during the TLS handshake): no answer comes.
    if (phase_ == Phase::Connecting) {
        settle();
        return;
    }
    // What was sent before the close is still to be read (a reader with no room left takes it later).
    if (!pumping_) pump();
}

void HttpConnection::settle() {
    // Without a length or chunks, the close is the regular end of the body.
    if (phase_ == Phase::UntilClose) {
        complete();
        return;
    }
    if (reused_ && !answered_ && !reply_->retried_ && phase_ == Phase::Head) {
        // A kept connection the peer had closed before it read this request: sent again, once.
        HttpReply* reply = reply_;
        // Limits this to one second try and makes enqueue() put the reply at the head of its
        // queue. If the next connection is lost too, the exchange fails.
        reply->retried_ = true;
        reply->connection_ = nullptr;
        reply_ = nullptr;
        close();
        if (pool_) pool_->enqueue(reply);
        return;
    }
    fail(HttpReply::Error::EndedEarly,
         phase_ == Phase::Head || phase_ == Phase::Connecting
             ? QStringLiteral("the connection closed before an answer came")
             : QStringLiteral("the connection closed before the whole answer came"));
}

void HttpConnection::onSocketError(QAbstractSocket::SocketError error) {
    if (closed_) return;
    // A close by the peer is not yet an error: the framing and the bytes still unread decide that.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onEof();
        return;
    }
    if (!reply_) {
        close();
        return;
    }
    // A proxy that refuses or cannot be found is reported like an origin that does.
    const HttpReply::Error kind =
        error == QAbstractSocket::ConnectionRefusedError ||
                error == QAbstractSocket::ProxyConnectionRefusedError
            ? HttpReply::Error::Refused
        : error == QAbstractSocket::HostNotFoundError || error == QAbstractSocket::ProxyNotFoundError
            ? HttpReply::Error::HostNotFound
        : error == QAbstractSocket::SslHandshakeFailedError ||
                error == QAbstractSocket::SslInvalidUserDataError ||
                error == QAbstractSocket::SslInternalError
            ? HttpReply::Error::Tls
            : HttpReply::Error::Other;
    fail(kind, socket_->errorString());
}

void HttpConnection::fail(HttpReply::Error error, const QString& why) {
    HttpReply* reply = reply_;
    reply_ = nullptr;
    // The connection is closed before the reply finishes, so handlers of finished() find its place
    // with the host already free.
    close();
    if (reply) {
        reply->connection_ = nullptr;
        reply->finish(error, why);
    }
}

// Cuts the link without finishing the reply; abort() and the idle timer do that themselves
// afterwards.
void HttpConnection::drop() {
    if (reply_) reply_->connection_ = nullptr;
    reply_ = nullptr;
    close();
}

void HttpConnection::close() {
    if (closed_) return;
    closed_ = true;
    idleClose_.stop();
    // Disconnected before abort(), so that the socket's own signals do not come back into this
    // object while it closes.
    socket_->disconnect(this);
    socket_->abort();
    if (pool_) pool_->connectionDone(this, false);
    // Deletion is deferred because pump() or a signal of the socket may still be running further
    // up the stack.
    deleteLater();
}

// ---- HttpConnectionPool

HttpConnectionPool::HttpConnectionPool(QObject* parent)
    : QObject(parent), ssl_(QSslConfiguration::defaultConfiguration()) {}

HttpConnectionPool::~HttpConnectionPool() {
    // Deleting a connection directly does not call connectionDone(), so the lists stay unchanged
    // while they are walked.
    for (auto& [key, host] : hosts_)
        for (const QPointer<HttpConnection>& connection : host.connections)
            delete connection.data();
    hosts_.clear();
}

QString HttpConnectionPool::hostKey(const QUrl& url) {
    return url.scheme().toLower() + u'|' + url.host().toLower() + u'|' + QString::number(portOf(url));
}

// Returns before anything is sent: both the dispatch and a refusal of the address are queued, so
// the caller has time to connect to the reply's signals.
HttpReply* HttpConnectionPool::send(QByteArray method, QUrl url, HttpHeaders headers, QByteArray body,
                                    Priority priority) {
    auto* reply = new HttpReply(this, std::move(method), std::move(url), std::move(headers), std::move(body),
                                int(priority));
    enqueue(reply);
    return reply;
}

void HttpConnectionPool::enqueue(HttpReply* reply) {
    const QString scheme = reply->url_.scheme().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        reply->url_.host().isEmpty()) {
        QPointer<HttpReply> later(reply);
        QMetaObject::invokeMethod(
            this,
            [later] {
                if (later) later->finish(HttpReply::Error::Other, QStringLiteral("not an http(s) address"));
            },
            Qt::QueuedConnection);
        return;
    }
    const QString key = hostKey(reply->url_);
    auto& waiting = hosts_[key].waiting;
    // In order of priority; one sent again goes first.
    auto at = waiting.end();
    if (reply->retried_) {
        at = waiting.begin();
    } else {
        // A lower value is served earlier, and equal ones keep their order of arrival: a new 1
        // joining 0, 1, 1, 2 goes in just before the 2.
        at = std::find_if(waiting.begin(), waiting.end(), [&](const QPointer<HttpReply>& other) {
            return other && other->priority_ > reply->priority_;
        });
    }
    waiting.insert(at, QPointer<HttpReply>(reply));
    scheduleDispatch(key);
}

// Several dispatches may be queued for one key; a surplus one finds nothing to hand out and does
// no harm.
void HttpConnectionPool::scheduleDispatch(const QString& key) {
    QPointer<HttpConnectionPool> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, key] {
            if (self) self->dispatch(key);
        },
        Qt::QueuedConnection);
}

void HttpConnectionPool::dispatch(const QString& key) {
    auto found = hosts_.find(key);
    if (found == hosts_.end()) return;
    Host& host = found->second;
    host.connections.removeIf([](const QPointer<HttpConnection>& c) { return !c || c->isClosed(); });
    while (!host.waiting.empty()) {
        const QPointer<HttpReply> reply = host.waiting.front();
        // Replies that were deleted, or timed out while they waited, are dropped here.
        if (!reply || reply->finished_) {
            host.waiting.pop_front();
            continue;
        }
        HttpConnection* connection = nullptr;
        for (const QPointer<HttpConnection>& c : host.connections)
            if (c && c->isIdle()) {
                connection = c;
                break;
            }
        if (!connection) {
            // Connections still being set up count too. The rest of the queue waits until
            // connectionDone() schedules another dispatch.
            if (host.connections.size() >= kConnectionsPerHost) break;
            connection = new HttpConnection(this, key, reply->url_);
            host.connections.append(connection);
        }
        // Taken off the queue before start(), whose signals may run code that changes the queue.
        host.waiting.pop_front();
        connection->start(reply);
        // A signal handler may have ended the pool's work on this host meanwhile.
        found = hosts_.find(key);
        if (found == hosts_.end()) return;
    }
    // Forgets a host with nothing waiting and no connection, so the map does not grow with each
    // host ever asked.
    if (host.waiting.empty() && host.connections.isEmpty()) hosts_.erase(found);
}

void HttpConnectionPool::forget(HttpReply* reply) {
    // The address still leads to the right queue, because url_ changes only on a redirect, when
    // the reply is in no queue.
    auto found = hosts_.find(hostKey(reply->url_));
    if (found == hosts_.end()) return;
    std::erase_if(found->second.waiting, [reply](const QPointer<HttpReply>& r) { return !r || r == reply; });
}

void HttpConnectionPool::connectionDone(HttpConnection* connection, bool reusable) {
    for (auto& [key, host] : hosts_) {
        if (!host.connections.contains(connection)) continue;
        if (!reusable) host.connections.removeAll(connection);
        // Needed in both cases: a reusable connection can take the next reply, and a closed one
        // leaves room for a new connection.
        scheduleDispatch(key);
        return;
    }
}

HttpConnectionPool* HttpConnectionPool::forThread() {
    struct Slot {
        QPointer<HttpConnectionPool> pool;
        ~Slot() {
            // A pool with a parent is left to that parent; one without goes when its thread ends.
            if (pool && !pool->parent()) delete pool.data();
        }
    };
    thread_local Slot slot;
    // The QPointer turns null when the pool is deleted elsewhere, and the next call then makes a
    // new one.
    if (!slot.pool) {
        QCoreApplication* app = QCoreApplication::instance();
        const bool mainThread = app && QThread::currentThread() == app->thread();
        // On the main thread the application owns the pool, so it goes with the application
        // instead of at the later end of the thread's storage.
        slot.pool = new HttpConnectionPool(mainThread ? app : nullptr);
    }
    return slot.pool;
}

} // namespace qm
