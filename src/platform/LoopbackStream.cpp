#include "platform/LoopbackStream.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <cstring>
#include <mutex>
#include <unistd.h>

#include "platform/Clock.h"
#include "platform/Http.h"
#include "platform/Tasks.h"
#include "platform/WebUrl.h"

Q_LOGGING_CATEGORY(lcLoopback, "qm.platform.loopback")

namespace qm {

namespace {

constexpr qsizetype kMaxRequestHead = 16 * 1024;
constexpr qint64 kPiece = 4 * 1024 * 1024;
constexpr qint64 kLowWater = 1024 * 1024;
constexpr qint64 kMaxUnsent = 16 * 1024 * 1024;

// The answer's headers a reader of a media stream needs; the rest (cookies, the peer's own) stay here.
bool passedOn(const QByteArray& name) {
    for (const char* kept : {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges", "Last-Modified"})
        if (name.compare(kept, Qt::CaseInsensitive) == 0) return true;
    return false;
}

QByteArray statusLine(int status) {
    const char* reason = status == 200   ? "OK"
                         : status == 206 ? "Partial Content"
                         : status == 400 ? "Bad Request"
                         : status == 404 ? "Not Found"
                         : status == 405 ? "Method Not Allowed"
                         : status == 416 ? "Range Not Satisfiable"
                         : status == 502 ? "Bad Gateway"
                                         : "Status";
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
}

void answerAndClose(QTcpSocket* socket, int status) {
    socket->write(statusLine(status) + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
}

// What a reader asked for: its method, the Host it named, and the request's Range (when it reads as one)
// and User-Agent.
struct Asked {
    QByteArray method;
    QByteArray path;
    QByteArray host;
    int hosts = 0; // how many Host headers it sent
    QByteArray range;
    QByteArray userAgent;
};

std::optional<Asked> parseHead(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) return std::nullopt;
    Asked asked{first[0], first[1], {}, 0, {}, {}};
    static const QRegularExpression range(QStringLiteral("^bytes=\\d*-\\d*$"));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name.compare("Range", Qt::CaseInsensitive) == 0 && range.match(QString::fromLatin1(value)).hasMatch())
            asked.range = value;
        if (name.compare("User-Agent", Qt::CaseInsensitive) == 0) asked.userAgent = value;
        if (name.compare("Host", Qt::CaseInsensitive) == 0) {
            asked.host = value;
            ++asked.hosts;
        }
    }
    return asked;
}

// An address and port as the system's tables of TCP sockets write them: each 32-bit word of the address
// in the machine's byte order, then the port, all in upper-case hex ("0100007F:1F90").
QByteArray tableEntry(const QHostAddress& address, quint16 port, bool asIPv6) {
    QByteArray bytes;
    if (asIPv6) {
        const Q_IPV6ADDR v6 =
            address.protocol() == QAbstractSocket::IPv6Protocol
                ? address.toIPv6Address()
                : QHostAddress(QStringLiteral("::ffff:") + address.toString()).toIPv6Address();
        bytes = QByteArray(reinterpret_cast<const char*>(v6.c), 16);
    } else {
        const quint32 v4 = qToBigEndian(address.toIPv4Address());
        bytes = QByteArray(reinterpret_cast<const char*>(&v4), 4);
    }
    QByteArray text;
    for (qsizetype at = 0; at < bytes.size(); at += 4) {
        quint32 word = 0;
        std::memcpy(&word, bytes.constData() + at, 4);
        text += QByteArray::number(word, 16).rightJustified(8, '0');
    }
    return (text + ':' + QByteArray::number(port, 16).rightJustified(4, '0')).toUpper();
}

// The user that owns the other end of this loopback connection, as the system's table lists it: the row
// whose own end is the reader's address and whose far end is ours. None when no live row is found.
std::optional<uid_t> peerOwner(const QTcpSocket& socket) {
    // A reader on an IPv6 socket that reached this IPv4 server through a mapped address is listed in tcp6.
    for (const bool v6 : {false, true}) {
        QFile table(v6 ? QStringLiteral("/proc/net/tcp6") : QStringLiteral("/proc/net/tcp"));
        if (!table.open(QIODevice::ReadOnly)) continue;
        const QByteArray readerEnd = tableEntry(socket.peerAddress(), socket.peerPort(), v6);
        const QByteArray ourEnd = tableEntry(socket.localAddress(), socket.localPort(), v6);
        if (const auto owner = socketTableOwner(table.readAll(), readerEnd, ourEnd)) return owner;
    }
    return std::nullopt;
}

} // namespace

std::optional<uid_t> socketTableOwner(const QByteArray& table, const QByteArray& readerEnd,
                                      const QByteArray& ourEnd) {
    const QList<QByteArray> rows = table.split('\n');
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const QList<QByteArray> fields = rows[i].simplified().split(' ');
        // sl, local, remote, state, queues, timer, retransmits, uid, …
        if (fields.size() < 10 || fields[1] != readerEnd || fields[2] != ourEnd) continue;
        // Only a live connection with a socket behind it names its maker: once a reader has closed, the
        // kernel keeps its end (FIN_WAIT, CLOSE, TIME_WAIT; or connected, with no socket any more) as
        // root's, whoever made it.
        if (fields[3] != "01" || fields[9] == "0") continue;
        bool ok = false;
        const uint uid = fields[7].toUInt(&ok);
        if (ok) return uid_t(uid);
    }
    return std::nullopt;
}

// Everything here lives on the stream's own thread: the server, its connections, their requests (through
// that thread's network manager) and the count of relays under way.
struct LoopbackStream::State {
    QTcpServer server;
    QUrl source;
    QByteArray path;
    QByteArray host;   // "127.0.0.1:<port>", the only Host a reader may name
    CancelToken token; // ends the work of every connection
    int relaying = 0;

    // What the stream answered first, read from any thread (see LoopbackStream::trouble).
    mutable std::mutex noted;
    bool answered = false;
    std::optional<QString> trouble;
    void note(int status) {
        std::lock_guard lock(noted);
        if (answered || trouble) return;
        if (status >= 200 && status < 300)
            answered = true;
        else
            trouble = QStringLiteral("its link answered HTTP %1").arg(status);
    }
    void note(const QString& failure) {
        std::lock_guard lock(noted);
        if (!answered && !trouble) trouble = failure;
    }
};

namespace {

// One reader's request passed on to the stream and its answer passed back.
QCoro::Task<void> relay(std::shared_ptr<LoopbackStream::State> state, QPointer<QTcpSocket> socket, Asked asked,
                        CancelToken token);

void serve(const std::shared_ptr<LoopbackStream::State>& state) {
    std::weak_ptr<LoopbackStream::State> weak = state;
    QObject::connect(&state->server, &QTcpServer::newConnection, &state->server, [weak] {
        const auto shared = weak.lock();
        if (!shared) return;
        while (QTcpSocket* socket = shared->server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // The address is on the tool's command line, which every local user can read: only a reader
            // of this user's own is served.
            const std::optional<uid_t> owner = peerOwner(*socket);
            if (owner != ::geteuid()) {
                qCWarning(lcLoopback).noquote()
                    << QStringLiteral("refused a connection to a media tool's stream from %1")
                           .arg(owner ? QStringLiteral("user %1").arg(*owner)
                                      : QStringLiteral("an unknown user"));
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // The request's head, read as it comes; then the socket is the relay's.
            auto head = std::make_shared<QByteArray>();
            auto reading = std::make_shared<QMetaObject::Connection>();
            *reading = QObject::connect(socket, &QTcpSocket::readyRead, socket, [weak, socket, head, reading] {
                head->append(socket->readAll());
                const qsizetype end = head->indexOf("\r\n\r\n");
                if (end < 0) {
                    if (head->size() > kMaxRequestHead) socket->abort();
                    return;
                }
                QObject::disconnect(*reading);
                const auto serving = weak.lock();
                const std::optional<Asked> asked = parseHead(head->left(end));
                if (!serving || !asked) {
                    socket->abort();
                    return;
                }
                // Another site's page sent here under a name of its own (DNS rebinding) names that site;
                // a request that names two is not read either way.
                if (asked->hosts != 1 || asked->host != serving->host) return answerAndClose(socket, 400);
                if (asked->path != serving->path) return answerAndClose(socket, 404);
                if (asked->method != "GET" && asked->method != "HEAD") return answerAndClose(socket, 405);
                // Runs on this thread to its end; the stream waits for every relay before it goes.
                ++serving->relaying;
                relay(serving, QPointer<QTcpSocket>(socket), *asked, serving->token.child());
            });
        }
    });
}

} // namespace

LoopbackStream::LoopbackStream() = default;

LoopbackStream::~LoopbackStream() {
    if (thread_) {
        // On the stream's thread: no new reader, every request cancelled and every connection dropped, then
        // the relays (each ends at once on its cancelled request) are waited for before the thread goes.
        QMetaObject::invokeMethod(
            anchor_,
            [state = std::move(state_)]() mutable {
                state->server.close();
                state->token.cancel();
                for (QTcpSocket* socket : state->server.findChildren<QTcpSocket*>())
                    socket->abort();
                QDeadlineTimer deadline(std::chrono::seconds(10));
                while (state->relaying > 0 && !deadline.hasExpired())
                    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
                state.reset();
            },
            Qt::BlockingQueuedConnection);
        thread_->quit();
        thread_->wait();
    }
}

std::unique_ptr<LoopbackStream> LoopbackStream::open(const QUrl& source) {
    if (!isWebUrl(source.toString())) return nullptr;
    std::unique_ptr<LoopbackStream> stream(new LoopbackStream());
    stream->thread_ = std::make_unique<QThread>();
    stream->thread_->setObjectName(QStringLiteral("LoopbackStream"));
    stream->anchor_ = new QObject();
    stream->anchor_->moveToThread(stream->thread_.get());
    QObject::connect(stream->thread_.get(), &QThread::finished, stream->anchor_, &QObject::deleteLater);
    stream->thread_->start();

    quint32 random[4];
    QRandomGenerator::system()->fillRange(random);
    QByteArray secret;
    for (quint32 word : random)
        secret += QByteArray::number(word, 16).rightJustified(8, '0');
    // The extension stays: a tool may take it as a hint of the container.
    const QString suffix = QFileInfo(source.path()).suffix();
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9]{1,8}$"));
    const QByteArray path =
        '/' + secret + "/stream" + (plain.match(suffix).hasMatch() ? '.' + suffix.toLatin1() : QByteArray());

    // The server is made on the stream's thread, so it and its connections belong to it.
    bool listening = false;
    QMetaObject::invokeMethod(
        stream->anchor_,
        [&] {
            auto state = std::make_shared<State>();
            state->source = source;
            state->path = path;
            listening = state->server.listen(QHostAddress::LocalHost, 0);
            stream->port_ = state->server.serverPort();
            state->host = "127.0.0.1:" + QByteArray::number(stream->port_);
            serve(state);
            stream->state_ = std::move(state);
        },
        Qt::BlockingQueuedConnection);
    if (!listening) return nullptr;
    stream->path_ = path;
    return stream;
}

QString LoopbackStream::address() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port_) + QString::fromLatin1(path_);
}

std::optional<QString> LoopbackStream::trouble() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->noted);
    return state_->trouble;
}

namespace {

// "bytes=<from>-[<to>]" of a reader's Range, or of a "bytes <from>-<to>/<total>" Content-Range.
struct Span {
    qint64 from = 0;
    std::optional<qint64> to;    // inclusive
    std::optional<qint64> total; // of a Content-Range, when known
};

std::optional<Span> readerSpan(const QByteArray& range) {
    static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d{1,18})-(\\d{0,18})$"));
    const QRegularExpressionMatch m = pattern.match(QString::fromLatin1(range));
    if (!m.hasMatch()) return std::nullopt;
    Span span{m.captured(1).toLongLong(), std::nullopt, std::nullopt};
    if (!m.captured(2).isEmpty()) span.to = m.captured(2).toLongLong();
    if (span.to && *span.to < span.from) return std::nullopt;
    return span;
}

std::optional<Span> contentRange(const HttpHeaders& headers) {
    static const QRegularExpression pattern(QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)$"));
    for (const auto& [name, value] : headers) {
        if (name.compare("Content-Range", Qt::CaseInsensitive) != 0) continue;
        const QRegularExpressionMatch m = pattern.match(QString::fromLatin1(value.trimmed()));
        if (!m.hasMatch()) return std::nullopt;
        Span span{m.captured(1).toLongLong(), m.captured(2).toLongLong(), std::nullopt};
        if (m.captured(3) != QLatin1String("*")) span.total = m.captured(3).toLongLong();
        return span;
    }
    return std::nullopt;
}

QByteArray headFor(int status, const HttpHeaders& headers, const QByteArray& extra = {}) {
    QByteArray head = statusLine(status);
    for (const auto& [name, value] : headers)
        if (passedOn(name)) head += name + ": " + value + "\r\n";
    return head + extra + "Connection: close\r\n\r\n";
}

// Until the reader has taken all but the low-water mark of what was written to it, or has gone (a cancel
// drops every reader). Resumed on the socket's thread.
QCoro::Task<void> drained(QPointer<QTcpSocket> socket) {
    while (socket && socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > kLowWater) {
        Event moved;
        const auto wake = [moved]() mutable { moved.set(); };
        const QMetaObject::Connection written =
            QObject::connect(socket.data(), &QTcpSocket::bytesWritten, socket.data(), wake);
        const QMetaObject::Connection gone = QObject::connect(socket.data(), &QTcpSocket::disconnected, socket.data(), wake);
        co_await moved.wait();
        QObject::disconnect(written);
        QObject::disconnect(gone);
    }
}

QCoro::Task<void> relay(std::shared_ptr<LoopbackStream::State> state, QPointer<QTcpSocket> socket, Asked asked,
                        CancelToken token) {
    struct Done {
        LoopbackStream::State& state;
        ~Done() { --state.relaying; }
    } done{*state};
    if (!socket) co_return;
    // The reader going away ends the request.
    const QMetaObject::Connection gone =
        QObject::connect(socket.data(), &QTcpSocket::disconnected, socket.data(), [token]() mutable { token.cancel(); });
    // The system's clock: no time-out is set, and a test's clock belongs to another thread.
    static SystemClock systemClock;
    HttpClient http(nullptr, &systemClock);

    // A span the reader asks for is fetched a few MiB at a time, each piece once the reader has taken the
    // last: a reader that stops early (a tool seeking elsewhere) never has the stream's rest fetched, and
    // no more than a piece waits here. A suffix range, a HEAD and a stream that answers a range with its
    // whole self pass through as they are.
    const std::optional<Span> wanted =
        asked.range.isEmpty() ? std::optional<Span>(Span{}) : readerSpan(asked.range);
    const bool pieceWise = asked.method == "GET" && wanted.has_value();
    qint64 at = wanted ? wanted->from : 0;
    std::optional<qint64> last = wanted ? wanted->to : std::nullopt;
    bool headSent = false;
    bool inPieces = false; // the stream answered the first piece as a piece of a known whole
    bool broken = false;
    for (;;) {
        HttpRequest request(state->source, asked.method);
        request.idleTimeout = Millis(0); // bounded by the tool's run, which ends this object
        // The bytes as the stream has them: a length or range passed on must count what is sent.
        request.header("Accept-Encoding", "identity");
        if (pieceWise) {
            const qint64 pieceEnd = last ? std::min(*last, at + kPiece - 1) : at + kPiece - 1;
            request.header("Range", "bytes=" + QByteArray::number(at) + '-' + QByteArray::number(pieceEnd));
        } else if (!asked.range.isEmpty()) {
            request.header("Range", asked.range);
        }
        if (!asked.userAgent.isEmpty()) request.header("User-Agent", asked.userAgent);
        request.logFailure = false;
        qint64 received = 0;
        request.headSink = [&](int status, const HttpHeaders& headers) {
            if (!socket) return;
            const std::optional<Span> range = contentRange(headers);
            if (headSent) {
                // A later piece must be the piece asked for.
                broken = status != 206 || !range || range->from != at;
                return;
            }
            headSent = true;
            state->note(status);
            if (pieceWise && status == 206 && range && range->total && range->from == at) {
                inPieces = true;
                const qint64 total = *range->total;
                last = std::min(last.value_or(total - 1), total - 1);
                HttpHeaders kept;
                for (const auto& header : headers)
                    if (header.first.compare("Content-Range", Qt::CaseInsensitive) != 0 &&
                        header.first.compare("Content-Length", Qt::CaseInsensitive) != 0)
                        kept.append(header);
                QByteArray extra = "Content-Length: " + QByteArray::number(*last - at + 1) + "\r\n";
                if (!asked.range.isEmpty())
                    extra += "Content-Range: bytes " + QByteArray::number(at) + '-' + QByteArray::number(*last) + '/' +
                             QByteArray::number(total) + "\r\n";
                socket->write(headFor(asked.range.isEmpty() ? 200 : 206, kept, extra));
                return;
            }
            socket->write(headFor(status, headers));
        };
        request.bodySink = [&](int, const QByteArray& piece) {
            if (!socket || broken) return false;
            socket->write(piece);
            received += piece.size();
            // A reader this far behind is cut off rather than buffered for; it asks again from where it is.
            if (socket->bytesToWrite() > kMaxUnsent) {
                broken = true;
                return false;
            }
            return true;
        };
        try {
            const HttpResponse response = co_await http.send(std::move(request), token);
            if (!headSent) state->note(response.status);
            if (!headSent && socket) {
                headSent = true;
                socket->write(headFor(response.status, response.headers,
                                      "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n") +
                              response.body);
            }
        } catch (const Cancelled&) {
            broken = true;
        } catch (const HttpError& error) {
            if (!headSent) state->note(error.message());
            if (socket && !headSent) {
                answerAndClose(socket, 502);
                socket = nullptr;
            }
            broken = true;
        }
        if (!socket || broken || !inPieces) break;
        at += received;
        if (received == 0 || at > *last) break;
        co_await drained(socket);
        if (token.isCancelled()) break;
    }
    QObject::disconnect(gone);
    if (!socket) co_return;
    // After what is still to be written; a body that stops short of its announced length reads as a broken
    // connection.
    socket->disconnectFromHost();
}

} // namespace

} // namespace qm
