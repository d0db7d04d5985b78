/*
 * Takes one HTTP request per connection, checks it in stages and answers it with JSON. Each
 * accepted socket gets a shared record that two parties work on: the read handler, which gathers
 * bytes and parses them, and a coroutine, which enforces the time limits. A whole header passes
 * the host, length, screen and content type checks before its body is awaited, and the handler
 * runs once the body is whole. Whichever party ends the wait first marks the record done, so a
 * connection gets one final answer.
 */
#include "ControlServer.h"

#include <QPointer>
#include <QTcpSocket>

#include <QCoro/QCoroTask>

#include "platform/Clock.h"

namespace qm::dmnfs {

namespace {

QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 403:
        return "Forbidden";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

void answer(QTcpSocket* s, const ControlServer::Response& r) {
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reason(r.status) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(r.body.size()) +
        "\r\nConnection: close\r\n\r\n" + r.body;
    s->write(out);
    // Closes once the bytes written above have gone out; an abort here could cut the answer short.
    s->disconnectFromHost();
}

// The end of the header: the empty line, after CRLF or bare LF line ends. The index of its first byte
// and the header's length with it, or -1.
std::pair<qsizetype, qsizetype> headerEnd(const QByteArray& buffer) {
    const qsizetype crlf = buffer.indexOf("\r\n\r\n");
    const qsizetype lf = buffer.indexOf("\n\n");
    const qsizetype mixed = buffer.indexOf("\n\r\n");
    std::pair<qsizetype, qsizetype> best{-1, -1};
    // The earliest end wins. "A\r\n\r\n" matches CRLF at 1 and the mixed form at 2, so the result
    // is {1, 5}: the header without its empty line, and the body's first byte.
    for (auto [at, length] : {std::pair{crlf, qsizetype(4)}, {lf, qsizetype(2)}, {mixed, qsizetype(3)}})
        if (at >= 0 && (best.first < 0 || at < best.first)) best = {at, at + length};
    return best;
}

} // namespace

ControlServer::ControlServer(Screen screen, Handler handler, ControlLimits limits, Listener::Log log,
                             QObject* parent)
    : QObject(parent), listener_(
                           QStringLiteral("control"), kMaxConnections, [this](QTcpSocket* s) { serve(s); },
                           std::move(log), [this] { return oldestUnheard(); }),
      screen_(std::move(screen)), handler_(std::move(handler)), limits_(limits) {
    listener_.takeOnlyOnceBytesCome();
}

ControlServer::~ControlServer() {
    // Wakes each guard still asleep with Cancelled, on which it closes its connection.
    lifetime_.cancel();
}

bool ControlServer::listen(const QHostAddress& address, quint16 port) {
    return listener_.listen(address, port);
}

bool ControlServer::isOwnHost(const QByteArray& host) const {
    // The port is part of the match: with port 8080, "LocalHost:8080" passes, while "localhost"
    // alone does not.
    const QByteArray port = ':' + QByteArray::number(listener_.port());
    const QByteArray named = host.toLower();
    return named == "127.0.0.1" + port || named == "localhost" + port;
}

// A connection's request as it comes in.
struct ControlServer::Incoming {
    quint64 arrival = 0; // its key in unheard_
    bool done = false;   // answered, or out of time
    // Everything received so far, header included: nothing is cut off its front, so bodyStart
    // stays a valid index.
    QByteArray buffer;
    bool continued = false; // "100 Continue" was sent
    // Once the header is whole and let through: the request without its body, where the body starts
    // and how long it is.
    std::optional<ControlServer::Request> head;
    qsizetype bodyStart = 0;
    qint64 length = 0;
    bool expectsContinue = false;
};

namespace {

// Parameters are ignored: "application/json; charset=utf-8" passes. A missing type is empty and
// fails.
bool isJson(const QByteArray& contentType) {
    const qsizetype semicolon = contentType.indexOf(';');
    return (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed().toLower() ==
           "application/json";
}

} // namespace

// Takes the entry it returns out of the map, so the next call yields the next oldest. Sockets
// deleted meanwhile have left null pointers, which are dropped on the way.
QTcpSocket* ControlServer::oldestUnheard() {
    while (!unheard_.empty()) {
        const QPointer<QTcpSocket> oldest = unheard_.begin()->second;
        unheard_.erase(unheard_.begin());
        if (oldest) return oldest;
    }
    return nullptr;
}

void ControlServer::settle(Incoming& in) {
    in.done = true;
    // Does nothing when the entry is already gone, so settling twice, or after oldestUnheard took
    // it, is harmless.
    unheard_.erase(in.arrival);
}

QCoro::Task<void> ControlServer::guard(QPointer<QTcpSocket> s, std::shared_ptr<Incoming> in) {
    QPointer<ControlServer> self(this);
    // Copied before the first wait: the server may be destroyed while this sleeps, and its members
    // with it.
    const ControlLimits limits = limits_;
    const CancelToken lifetime = lifetime_;
    const auto expire = [&](const char* what) {
        if (!self) return;
        // Read before settle sets done; otherwise no connection would ever get its 408.
        const bool waited = !in->done;
        settle(*in);
        if (s && waited) answer(s, {408, QByteArray(R"({"error":")") + what + R"( not complete in time"})"});
    };
    try {
        // The smaller of the two keeps the second wait from being negative. With 2000 and 5000 ms,
        // a whole header leaves 3000 ms for the body, and the linger of 25000 ms ends at 30 s;
        // without a header it ends at 27 s.
        const auto header = std::min(limits.header, limits.request);
        co_await Clock::shared().sleep(header, lifetime);
        if (!in->head) {
            expire("header");
        } else {
            co_await Clock::shared().sleep(limits.request - header, lifetime);
            expire("request");
        }
        co_await Clock::shared().sleep(limits.linger, lifetime);
    } catch (const Cancelled&) {
        // The server is going: so is the connection.
    }
    // Null when the client has already disconnected and the socket was deleted.
    if (s) s->abort();
}

void ControlServer::serve(QTcpSocket* s) {
    connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    auto in = std::make_shared<Incoming>();
    in->arrival = ++arrivals_;
    // Entered under a rising number, so the map's first entry is the oldest.
    unheard_.emplace(in->arrival, s);
    guard(QPointer<QTcpSocket>(s), in);
    connect(s, &QTcpSocket::readyRead, s, [this, s, in] {
        // Bytes after the answer are read and thrown away, so a second request is never parsed and
        // the buffer stops growing.
        if (in->done) {
            s->readAll();
            return;
        }
        const auto finish = [&](const Response& r) {
            settle(*in);
            answer(s, r);
        };
        in->buffer.append(s->readAll());
        if (!in->head) {
            const auto [end, bodyStart] = headerEnd(in->buffer);
            // The bound holds for a header that came whole in one read as for one still coming.
            if (end < 0 ? in->buffer.size() > kMaxHeader : bodyStart > kMaxHeader)
                return finish({400, R"({"error":"header too large"})"});
            if (end < 0) return;
            const QList<QByteArray> lines = in->buffer.left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            if (first.size() != 3 || !first[1].startsWith('/'))
                return finish({400, R"({"error":"bad request line"})"});
            // Zero stands for no body, so a GET without Content-Length passes; -1 marks a length
            // that cannot be used.
            qint64 length = 0;
            bool expectsContinue = false;
            // Kept as a list so that a repeated Host is told from a single one: none or two are
            // refused alike.
            QList<QByteArray> hosts;
            bool fromAPage = false;
            QByteArray contentType;
            QByteArray bearer;
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0) continue;
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                if (name == "content-length") {
                    bool ok = false;
                    length = value.toLongLong(&ok);
                    if (!ok || length < 0) length = -1;
                } else if (name == "transfer-encoding") {
                    length = -1;
                } else if (name == "expect") {
                    expectsContinue = value.toLower() == "100-continue";
                } else if (name == "host") {
                    hosts << value;
                } else if (name == "origin") {
                    fromAPage = true;
                } else if (name == "content-type") {
                    contentType = value;
                } else if (name == "authorization" && value.left(7).toLower() == "bearer ") {
                    bearer = value.mid(7).trimmed();
                }
            }
            if (fromAPage || hosts.size() != 1 || !isOwnHost(hosts.first()))
                return finish({403, R"({"error":"only a program on this machine may call the engine"})"});
            if (length < 0) return finish({400, R"({"error":"a body needs Content-Length"})"});
            if (length > kMaxBody) return finish({413, R"({"error":"body too large"})"});
            Request head;
            head.method = first[0];
            // "/control/expect?ttl=60" gives the path "control/expect" and the query "ttl=60".
            const QByteArray target = first[1].mid(1);
            const qsizetype q = target.indexOf('?');
            head.path = QString::fromUtf8(q < 0 ? target : target.left(q));
            if (q >= 0) head.query = QUrlQuery(QString::fromUtf8(target.mid(q + 1)));
            head.bearer = bearer;
            if (std::optional<Response> refused = screen_(head)) return finish(*refused);
            if (length > 0 && !isJson(contentType))
                return finish({415, R"({"error":"a body must be application/json"})"});
            // Set only after every check has passed: from here the guard applies the request's
            // limit instead of the header's.
            in->head = std::move(head);
            in->bodyStart = bodyStart;
            in->length = length;
            in->expectsContinue = expectsContinue;
        }
        // With a body starting at 120 and 30 bytes long, this waits for 150 bytes; any beyond are
        // left out of the body.
        if (in->buffer.size() < in->bodyStart + in->length) {
            // The client waits for leave to send its body.
            if (in->expectsContinue && !in->continued) {
                // A body may come in many reads; the flag keeps the interim answer to one. A body
                // that came with its header gets none.
                in->continued = true;
                s->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            return;
        }
        // The optional still holds a value after the move, so neither the parsing above nor the
        // guard takes the header for missing.
        Request request = std::move(*in->head);
        request.body = in->buffer.mid(in->bodyStart, in->length);
        finish(handler_(request));
    });
}

} // namespace qm::dmnfs
