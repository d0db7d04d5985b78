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
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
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
    s->disconnectFromHost();
}

// The end of the header: the empty line, after CRLF or bare LF line ends. The index of its first byte
// and the header's length with it, or -1.
std::pair<qsizetype, qsizetype> headerEnd(const QByteArray& buffer) {
    const qsizetype crlf = buffer.indexOf("\r\n\r\n");
    const qsizetype lf = buffer.indexOf("\n\n");
    const qsizetype mixed = buffer.indexOf("\n\r\n");
    std::pair<qsizetype, qsizetype> best{-1, -1};
    for (auto [at, length] : {std::pair{crlf, qsizetype(4)}, {lf, qsizetype(2)}, {mixed, qsizetype(3)}})
        if (at >= 0 && (best.first < 0 || at < best.first)) best = {at, at + length};
    return best;
}

QCoro::Task<void> guard(QPointer<QTcpSocket> s, std::shared_ptr<bool> done, ControlLimits limits,
                        qm::CancelToken lifetime) {
    try {
        co_await qm::Clock::shared().sleep(limits.request, lifetime);
        if (!s) co_return;
        if (!*done) {
            *done = true;
            answer(s, {408, R"({"error":"request not complete in time"})"});
        }
        co_await qm::Clock::shared().sleep(limits.linger, lifetime);
    } catch (const qm::Cancelled&) {
        // The server is going: so is the connection.
    }
    if (s) s->abort();
}

} // namespace

ControlServer::ControlServer(Handler handler, ControlLimits limits, Listener::Log log, QObject* parent)
    : QObject(parent),
      listener_(
          QStringLiteral("control"), kMaxConnections, [this](QTcpSocket* s) { serve(s); }, std::move(log)),
      handler_(std::move(handler)), limits_(limits) {}

ControlServer::~ControlServer() {
    lifetime_.cancel();
}

bool ControlServer::listen(const QHostAddress& address, quint16 port) {
    return listener_.listen(address, port);
}

void ControlServer::serve(QTcpSocket* s) {
    connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    auto buffer = std::make_shared<QByteArray>();
    auto done = std::make_shared<bool>(false);
    auto continued = std::make_shared<bool>(false);
    guard(QPointer<QTcpSocket>(s), done, limits_, lifetime_);
    connect(s, &QTcpSocket::readyRead, s, [this, s, buffer, done, continued] {
        if (*done) {
            s->readAll();
            return;
        }
        buffer->append(s->readAll());
        const auto [end, bodyStart] = headerEnd(*buffer);
        if (end < 0) {
            if (buffer->size() > kMaxHeader) {
                *done = true;
                answer(s, {400, R"({"error":"header too large"})"});
            }
            return;
        }
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        if (first.size() != 3 || !first[1].startsWith('/')) {
            *done = true;
            answer(s, {400, R"({"error":"bad request line"})"});
            return;
        }
        qint64 length = 0;
        bool expectsContinue = false;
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
            }
        }
        if (length < 0) {
            *done = true;
            answer(s, {400, R"({"error":"a body needs Content-Length"})"});
            return;
        }
        if (length > kMaxBody) {
            *done = true;
            answer(s, {413, R"({"error":"body too large"})"});
            return;
        }
        if (buffer->size() < bodyStart + length) {
            // The client waits for leave to send its body.
            if (expectsContinue && !*continued) {
                *continued = true;
                s->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            return;
        }
        *done = true;
        Request req;
        req.method = first[0];
        const QByteArray target = first[1].mid(1);
        const qsizetype q = target.indexOf('?');
        req.path = QString::fromUtf8(QByteArray::fromPercentEncoding(q < 0 ? target : target.left(q)));
        if (q >= 0) req.query = QUrlQuery(QString::fromUtf8(target.mid(q + 1)));
        req.body = buffer->mid(bodyStart, length);
        answer(s, handler_(req));
    });
}

} // namespace qm::dmnfs
