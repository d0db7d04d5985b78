#include "support/FakeHttpServer.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpSocket>

#include "platform/Http.h"

namespace qm::test {

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    // A code without an entry still gets a phrase, so a test may use any number.
    default:
        return "Status";
    }
}

// Lets send and finish see that a test has set a header itself, such as a Content-Length of its
// own choosing.
bool hasHeader(const QList<std::pair<QByteArray, QByteArray>>& headers, const QByteArray& name) {
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// One "bytes=" range against a file of `total` bytes: {start, end} inclusive, or nullopt when it cannot
// be satisfied. A header that is not a single byte range reads as no range at all (whole file).
std::optional<std::optional<std::pair<qint64, qint64>>> parseRange(const QByteArray& header, qint64 total) {
    if (!header.startsWith("bytes=") || header.contains(',')) return std::nullopt;
    const QByteArray spec = header.mid(6).trimmed();
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0) return std::nullopt;
    bool okStart = true, okEnd = true;
    const QByteArray first = spec.left(dash), last = spec.mid(dash + 1);
    // The end starts at the last byte, which is what an open range such as "bytes=500-" means.
    qint64 start = 0, end = total - 1;
    if (first.isEmpty()) {
        const qint64 suffix = last.toLongLong(&okEnd);
        if (!okEnd || suffix <= 0) return std::nullopt;
        // "bytes=-200" asks for the last 200 bytes: of 1000 that is 800 to 999. A suffix longer
        // than the file starts at 0.
        start = std::max<qint64>(0, total - suffix);
    } else {
        start = first.toLongLong(&okStart);
        // An end past the file is cut back: "bytes=900-2000" of 1000 bytes becomes 900 to 999.
        if (!last.isEmpty()) end = std::min(last.toLongLong(&okEnd), total - 1);
    }
    if (!okStart || !okEnd) return std::nullopt;
    // The outer optional is set and the inner one empty, which answer() turns into 416; a plain
    // nullopt would mean the whole file. "bytes=1000-" of 1000 bytes ends here, as does a
    // well-formed range of an empty file.
    if (start >= total || start > end) return std::optional<std::pair<qint64, qint64>>();
    return std::optional<std::pair<qint64, qint64>>(std::pair{start, end});
}

} // namespace

// ---- Request and Reply

QByteArray FakeHttpServer::Request::header(const QByteArray& name) const {
    // The first match wins whatever its case. A missing header reads the same as an empty one.
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

FakeHttpServer::Reply FakeHttpServer::Reply::json(const QByteArray& body, int status) {
    Reply r;
    r.status = status;
    r.body = body;
    r.header("Content-Type", "application/json; charset=utf-8");
    return r;
}

FakeHttpServer::Reply FakeHttpServer::Reply::json(const QJsonDocument& doc, int status) {
    return json(doc.toJson(QJsonDocument::Compact), status);
}

FakeHttpServer::Reply FakeHttpServer::Reply::text(const QByteArray& body, int status) {
    Reply r;
    r.status = status;
    r.body = body;
    r.header("Content-Type", "text/plain; charset=utf-8");
    return r;
}

FakeHttpServer::Reply FakeHttpServer::Reply::withStatus(int status, const QByteArray& body) {
    Reply r;
    r.status = status;
    r.body = body;
    return r;
}

FakeHttpServer::Reply FakeHttpServer::Reply::redirect(const QByteArray& location, int status) {
    Reply r;
    r.status = status;
    r.header("Location", location);
    return r;
}

// Sets only the behavior; send() acts on it by holding back all or part of the reply.
FakeHttpServer::Reply FakeHttpServer::Reply::stall(Behavior behavior) {
    Reply r;
    r.behavior = behavior;
    return r;
}

// ---- Route

FakeHttpServer::Route& FakeHttpServer::Route::reply(Reply r) {
    return replies({std::move(r)});
}

FakeHttpServer::Route& FakeHttpServer::Route::replies(QList<Reply> list) {
    // A route has one source of replies, so each setter clears the other two; a handler left in
    // place would be asked first and hide this list. The hit count runs on: a list set after two
    // requests starts at its third reply.
    sequence = std::move(list);
    handler = nullptr;
    fileContent.reset();
    return *this;
}

FakeHttpServer::Route& FakeHttpServer::Route::handle(Handler h) {
    handler = std::move(h);
    sequence.clear();
    fileContent.reset();
    return *this;
}

FakeHttpServer::Route& FakeHttpServer::Route::file(QByteArray content, QByteArray contentType) {
    fileContent = std::move(content);
    fileType = std::move(contentType);
    handler = nullptr;
    sequence.clear();
    return *this;
}

FakeHttpServer::Route& FakeHttpServer::Route::ignoreRange(bool ignore) {
    rangeIgnored = ignore;
    return *this;
}

FakeHttpServer::Route& FakeHttpServer::Route::throttle(qint64 bytes, Millis pause) {
    throttleAt = bytes;
    throttlePause = pause;
    return *this;
}

bool FakeHttpServer::Route::matches(const Request& request) const {
    // An empty method matches any, and a GET route also answers HEAD, for which send() leaves out
    // the body.
    if (!method.isEmpty() && method != request.method && !(method == "GET" && request.method == "HEAD"))
        return false;
    switch (match) {
    case Match::Exact:
        return request.path == path;
    case Match::Prefix:
        return request.path.startsWith(path);
    case Match::Regex:
        // The pattern may match anywhere in the path unless it has its own anchors.
        return pattern.match(request.path).hasMatch();
    }
    return false;
}

FakeHttpServer::Reply FakeHttpServer::Route::next(const Request& request) {
    Reply reply = answer(request);
    // Applies to whatever the route answers, be it from a handler, a file or the list.
    if (throttleAt > 0) reply.trickle(throttleAt, throttlePause);
    return reply;
}

FakeHttpServer::Reply FakeHttpServer::Route::answer(const Request& request) {
    const int index = hits_++;
    if (handler) return handler(request);
    if (fileContent) {
        const qint64 total = fileContent->size();
        Reply r;
        r.header("Content-Type", fileType);
        const QByteArray rangeHeader = request.header("Range");
        // Three outcomes: nullopt sends the whole file, an empty inner value means 416, and a pair
        // gives the part to send.
        const auto range =
            rangeIgnored || rangeHeader.isEmpty() ? std::nullopt : parseRange(rangeHeader, total);
        if (!rangeIgnored) r.header("Accept-Ranges", "bytes");
        if (!range) {
            r.status = 200;
            r.body = *fileContent;
        } else if (!*range) {
            r.status = 416;
            // A 416 carries the full size, from which a client can correct its range.
            r.header("Content-Range", "bytes */" + QByteArray::number(total));
        } else {
            const auto [start, end] = **range;
            r.status = 206;
            // Both ends are inclusive, hence the plus one: 900 to 999 is 100 bytes, sent as "bytes
            // 900-999/1000".
            r.body = fileContent->mid(start, end - start + 1);
            r.header("Content-Range", "bytes " + QByteArray::number(start) + '-' + QByteArray::number(end) +
                                          '/' + QByteArray::number(total));
        }
        return r;
    }
    if (sequence.isEmpty()) return Reply::withStatus(404);
    // Past its end the list repeats the last reply: with two replies, the requests get the first,
    // the second, then the second again.
    return sequence.at(std::min<qsizetype>(index, sequence.size() - 1));
}

// ---- Server

struct FakeHttpServer::Connection {
    // The server object owns the socket; this pointer turns null by itself once the socket is
    // deleted.
    QPointer<QTcpSocket> socket;
    // Bytes received but not yet taken as a request: part of one, or several in a row.
    QByteArray buffer;
    bool busy = false; // a reply is pending (delayed or stalled)
};

FakeHttpServer::FakeHttpServer(Clock* clock, QObject* parent) : QObject(parent), clock_(clock) {
    connect(&server_, &QTcpServer::newConnection, this, &FakeHttpServer::accept);
    // Port 0 lets the system pick a free port, so several servers can run side by side.
    if (!server_.listen(QHostAddress::LocalHost, 0)) qFatal("fake HTTP server cannot listen on 127.0.0.1");
}

bool FakeHttpServer::listenOn(quint16 port) {
    // A listening QTcpServer will not listen again, so it is closed first. If the new port is
    // taken, the server is left listening nowhere until a later call succeeds.
    server_.close();
    return server_.listen(QHostAddress::LocalHost, port);
}

FakeHttpServer::~FakeHttpServer() {
    lifetime_.cancel(); // replies still waiting on the clock are dropped
    // Aliases are set through static calls and do not end with this object, so they are taken back
    // here.
    for (const QString& host : std::as_const(aliases_))
        HostAliases::remove(host);
    // A copy: aborting emits disconnected at once, whose handler erases from connections_.
    const auto open = connections_;
    for (const auto& connection : open)
        if (connection->socket) connection->socket->abort();
}

QUrl FakeHttpServer::url(const QString& pathAndQuery) const {
    // The path is filled in last, so an escape in it such as "%20" is not taken for a place
    // marker.
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
}

FakeHttpServer::Route& FakeHttpServer::on(const QByteArray& method, const QString& path) {
    // Each route has its own allocation, so the reference handed to the test stays valid when
    // routes_ grows. An earlier route for the same path stays but is no longer reached, since
    // dispatch looks from the back.
    auto route = std::make_unique<Route>();
    route->method = method;
    route->path = path;
    routes_.push_back(std::move(route));
    return *routes_.back();
}

FakeHttpServer::Route& FakeHttpServer::onPrefix(const QByteArray& method, const QString& prefix) {
    Route& route = on(method, prefix);
    route.match = Route::Match::Prefix;
    return route;
}

FakeHttpServer::Route& FakeHttpServer::onRegex(const QByteArray& method, const QString& pattern) {
    Route& route = on(method, QString());
    route.match = Route::Match::Regex;
    route.pattern = QRegularExpression(pattern);
    return route;
}

void FakeHttpServer::aliasHost(const QString& host) {
    // The alias takes the port as it is now; a later listenOn() does not update it.
    HostAliases::set(host, port());
    aliases_.append(host);
}

// Compares the decoded path without its query.
QList<FakeHttpServer::Request> FakeHttpServer::requestsTo(const QString& path) const {
    QList<Request> out;
    for (const auto& r : requests_)
        if (r.path == path) out.append(r);
    return out;
}

int FakeHttpServer::openConnections() const {
    return int(std::count_if(connections_.begin(), connections_.end(), [](const auto& c) {
        // A socket that is closing stays in the list until it has disconnected, so the state is
        // checked as well.
        return c->socket && c->socket->state() == QAbstractSocket::ConnectedState;
    }));
}

void FakeHttpServer::accept() {
    // One signal can stand for several waiting connections, so all of them are taken.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        socket->setParent(this);
        connections_.push_back(connection);
        // The handlers hold the connection weakly, so that erasing it from connections_ lets it go
        // and a late reply finds nothing to write to.
        std::weak_ptr<Connection> weak = connection;
        connect(socket, &QTcpSocket::readyRead, this, [this, weak] {
            if (auto c = weak.lock()) readFrom(c);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, weak] {
            auto c = weak.lock();
            if (!c) return;
            // The socket is still emitting its signal here, so it must not be deleted at once.
            if (c->socket) c->socket->deleteLater();
            std::erase(connections_, c);
        });
    }
}

void FakeHttpServer::readFrom(const std::shared_ptr<Connection>& connection) {
    if (!connection->socket) return;
    // TCP may split or join requests anywhere, so bytes are gathered until a whole request is
    // there.
    connection->buffer += connection->socket->readAll();
    // Handles requests sent back to back, but stops while a reply is pending; finish() calls back
    // in for the rest.
    while (!connection->busy) {
        const qsizetype headerEnd = connection->buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) return;
        const QList<QByteArray> lines = connection->buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        Request request;
        request.method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        // A request without a Content-Length is taken to have no body.
        qint64 contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) contentLength = value.toLongLong();
        }
        const qsizetype bodyStart = headerEnd + 4;
        if (connection->buffer.size() - bodyStart < contentLength) return; // body still arriving
        request.body = connection->buffer.mid(bodyStart, contentLength);
        // Removed before dispatch, because dispatch can run through to finish(), which calls this
        // method again on what is left in the buffer. Until the body is complete nothing is
        // removed, and the headers are simply parsed again.
        connection->buffer.remove(0, bodyStart + contentLength);

        // An origin-form target is a path and query, even one that starts with "//".
        const QUrl url = QUrl::fromEncoded(target.startsWith('/') ? "http://fake" + target : target);
        // Routes match on the decoded path; the raw forms let a test check the client's escaping.
        // "/a%20b" gives the path "/a b" and keeps "/a%20b" as rawPath.
        request.path = url.path(QUrl::FullyDecoded);
        request.rawPath = url.path(QUrl::FullyEncoded);
        request.rawQuery = url.query(QUrl::FullyEncoded);
        request.query = QUrlQuery(url);
        dispatch(connection, request);
    }
}

namespace {
// The parameters are taken by value because callers drop the task, and the coroutine goes on with
// the copies in its own frame. Cancelling the token ends it without sending.
QCoro::Task<void> sendLater(Clock* clock, Millis delay, std::function<void()> send, CancelToken token) {
    try {
        co_await clock->sleep(delay, token);
    } catch (const Cancelled&) {
        co_return;
    }
    send();
}
} // namespace

void FakeHttpServer::dispatch(const std::shared_ptr<Connection>& connection, const Request& request) {
    // Recorded before a reply is chosen, so a request that is stalled or has no route counts too,
    // and a test can wait for it to arrive.
    requests_.append(request);
    Q_EMIT requestReceived(request.method, request.path);
    Route* route = nullptr;
    // Newest first, so a route added by a test overrides one its fixture set up earlier.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        if ((*it)->matches(request)) {
            route = it->get();
            break;
        }
    }
    Reply reply = route ? route->next(request) : Reply::withStatus(404, "no route");
    // The delay for the whole server applies only to a reply that has none of its own.
    if (reply.delay <= Millis(0)) reply.delay = replyDelay;
    // Set before any wait, so that what arrives meanwhile is buffered and not answered out of
    // turn.
    connection->busy = true;
    if (reply.delay > Millis(0)) {
        // Either the server or the connection can be gone when the sleep ends, so both are checked
        // before use.
        QPointer<FakeHttpServer> self(this);
        std::weak_ptr<Connection> weak = connection;
        sendLater(
            clock_ ? clock_ : &Clock::shared(), reply.delay,
            [self, weak, request, reply] {
                auto c = weak.lock();
                if (self && c) self->send(c, request, reply);
            },
            lifetime_);
        return;
    }
    send(connection, request, reply);
}

void FakeHttpServer::send(const std::shared_ptr<Connection>& connection, const Request& request,
                          const Reply& reply) {
    QTcpSocket* socket = connection->socket;
    if (!socket) return;
    using B = Reply::Behavior;
    if (reply.behavior == B::StallBeforeHeaders) return; // stays busy: the connection answers nothing more
    if (reply.behavior == B::CloseWithoutReply) {
        socket->disconnectFromHost();
        return;
    }

    const bool head = request.method == "HEAD";
    // HEAD, 204 and 304 replies have no body. A HEAD reply still announces the length that GET
    // would have sent.
    const bool bodiless = head || reply.status == 204 || reply.status == 304;
    qint64 announced = reply.body.size();
    // Promises 1 MiB more than is sent, so the client goes on waiting for the rest.
    if (reply.behavior == B::StallAfterHeaders) announced += 1 << 20;
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    if (reply.announceLength && !hasHeader(reply.headers, "Content-Length") && reply.status != 204 &&
        reply.status != 304)
        out += "Content-Length: " + QByteArray::number(announced) + "\r\n";
    out += "\r\n";
    // Only normal replies are sent in pieces; the other behaviors decide for themselves how much
    // body goes out.
    const bool trickled = !bodiless && reply.behavior == B::Normal && reply.pieceBytes > 0;
    // CloseMidBody sends half of what was announced: 5 bytes of 10, after which finish() closes
    // the connection.
    if (!bodiless && !trickled)
        out += reply.behavior == B::CloseMidBody ? reply.body.left(reply.body.size() / 2) : reply.body;
    socket->write(out);
    socket->flush();

    // Returns without finish(), so the connection stays open and busy and answers nothing more.
    if (reply.behavior == B::StallAfterHeaders) return;
    if (trickled) {
        sendPiece(connection, request, reply, 0);
        return;
    }
    finish(connection, request, reply);
}

void FakeHttpServer::sendPiece(const std::shared_ptr<Connection>& connection, const Request& request,
                               const Reply& reply, qint64 offset) {
    QPointer<FakeHttpServer> self(this);
    std::weak_ptr<Connection> weak = connection;
    // The pause comes before each piece, the first included. A body of 10 bytes in pieces of 4
    // goes out as 4, 4 and 2, each after its own pause, and the last one leads to finish().
    sendLater(
        clock_ ? clock_ : &Clock::shared(), reply.piecePause,
        [self, weak, request, reply, offset] {
            auto c = weak.lock();
            if (!self || !c || !c->socket) return;
            c->socket->write(reply.body.mid(offset, reply.pieceBytes));
            c->socket->flush();
            if (offset + reply.pieceBytes < reply.body.size())
                self->sendPiece(c, request, reply, offset + reply.pieceBytes);
            else
                self->finish(c, request, reply);
        },
        lifetime_);
}

void FakeHttpServer::finish(const std::shared_ptr<Connection>& connection, const Request& request,
                            const Reply& reply) {
    QTcpSocket* socket = connection->socket;
    if (!socket) return;
    using B = Reply::Behavior;
    const bool bodiless = request.method == "HEAD" || reply.status == 204 || reply.status == 304;
    // A body without a length ends when the connection does.
    const bool endsByClosing =
        !reply.announceLength && !bodiless && !hasHeader(reply.headers, "Content-Length");
    // disconnectFromHost() lets bytes already written go out before it closes. The connection
    // stays busy, so requests still in its buffer are not answered.
    if (reply.behavior == B::CloseMidBody || endsByClosing ||
        request.header("Connection").compare("close", Qt::CaseInsensitive) == 0) {
        socket->disconnectFromHost();
        return;
    }
    connection->busy = false;
    // Requests that came in during the reply are already in the buffer, and no new readyRead will
    // announce them, so they are taken up here.
    if (!connection->buffer.isEmpty()) readFrom(connection);
}

} // namespace qm::test
