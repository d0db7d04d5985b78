#include <QCoreApplication>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

#include <tuple>

#include <gtest/gtest.h>

#include "platform/Http.h"
#include "platform/HttpConnectionPool.h"
#include "platform/HttpRules.h"
#include "support/RunTask.h"
#include "support/TestData.h"

using namespace std::chrono_literals;
using qm::HttpConnectionPool;
using qm::HttpError;
using qm::HttpReply;
using qm::HttpRequest;

namespace {

// A peer that reads one request per connection and answers each with the next of its scripted byte
// strings, then closes (or, for a kept connection, waits for the next request on it).
class ScriptedPeer : public QObject {
  public:
    explicit ScriptedPeer(QList<QByteArray> answers, bool keep = false)
        : answers_(std::move(answers)), keep_(keep) {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++connections;
                auto head = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
                    head->append(socket->readAll());
                    while (head->contains("\r\n\r\n")) {
                        head->remove(0, head->indexOf("\r\n\r\n") + 4);
                        requests << "";
                        if (holding) {
                            held_ << socket;
                        } else {
                            answer(socket);
                        }
                    }
                });
            }
        });
    }
    QUrl url(const char* path = "/x") const {
        return QUrl(
            QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(QLatin1String(path)));
    }
    // Answers the requests held so far, and every later one at once.
    void release() {
        holding = false;
        for (const QPointer<QTcpSocket>& socket : std::exchange(held_, {}))
            if (socket) answer(socket);
    }
    int connections = 0;
    QList<QByteArray> requests;
    bool holding = false;

  private:
    void answer(QTcpSocket* socket) {
        socket->write(answers_.value(next_++ % answers_.size()));
        if (!keep_) socket->disconnectFromHost();
    }
    QList<QPointer<QTcpSocket>> held_;
    QTcpServer server_;
    QList<QByteArray> answers_;
    bool keep_;
    int next_ = 0;
};

struct Outcome {
    int status = 0;
    QByteArray body;
    HttpReply::Error error = HttpReply::Error::None;
};

Outcome fetch(HttpConnectionPool& pool, const QUrl& url, const QByteArray& method = "GET") {
    HttpReply* reply = pool.send(method, url);
    Outcome out;
    QObject::connect(reply, &HttpReply::readyRead, reply, [&] { out.body += reply->readAll(); });
    EXPECT_TRUE(qm::test::spinUntil([&] { return reply->isFinished(); }));
    out.body += reply->readAll();
    out.status = reply->status();
    out.error = reply->error();
    delete reply;
    return out;
}

// Every way an HTTP/1.x answer frames its body, and the ways one goes wrong: a body is whole only when
// its framing says it ended.
TEST(HttpConnectionPool, ReadsEachFramingAndFailsOnesCutShortOrMalformed) {
    using E = HttpReply::Error;
    struct Case {
        const char* name;
        QByteArray answer;
        int status;
        QByteArray body;
        E error;
    };
    const QList<Case> cases{
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", E::None},
        {"chunked, extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n1\r\n!\r\n0\r\nX-T: "
         "1\r\n\r\n",
         200, "hello!", E::None},
        {"closed", "HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end", E::None},
        {"interim answer first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201, "ok",
         E::None},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok", E::None},
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + QByteArray(200000, 'a'),
         200, QByteArray(200000, 'a'), E::EndedEarly},
        {"chunk cut short",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nf4240\r\n" + QByteArray(200000, 'a'), 200,
         QByteArray(200000, 'a'), E::EndedEarly},
        {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", 200, "ok",
         E::EndedEarly},
        {"chunked on a later Transfer-Encoding line, a Content-Length between",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         200, "hello", E::None},
        {"no answer", "", 0, "", E::EndedEarly},
        {"headers cut short", "HTTP/1.1 200 OK\r\nContent-Le", 0, "", E::EndedEarly},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, "", E::Protocol},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nok\r\n0\r\n\r\n", 200,
         "", E::Protocol},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nok", 0, "", E::Protocol},
        {"endless headers", "HTTP/1.1 200 OK\r\nX: " + QByteArray(100000, 'h'), 0, "", E::Protocol},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer({c.answer});
        HttpConnectionPool pool;
        const Outcome got = fetch(pool, peer.url());
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
    }
}

// Every Transfer-Encoding line is read, in order, as one list of codings: chunks frame the body when
// they are the last coding of it, whatever line names them and whatever Content-Length stands beside.
TEST(HttpRules, ChunksFrameABodyWhenTheyAreTheLastCodingOfEveryTransferEncodingLine) {
    using qm::HttpHeaders;
    struct Case {
        const char* name;
        HttpHeaders headers;
        bool chunked;
        std::optional<qint64> length;
    };
    const QList<Case> cases{
        {"length", {{"Content-Length", "10"}}, false, 10},
        {"chunked", {{"Transfer-Encoding", "chunked"}}, true, std::nullopt},
        {"chunked beside a length",
         {{"Content-Length", "10"}, {"transfer-encoding", "Chunked"}},
         true,
         std::nullopt},
        {"a list ending in chunked", {{"Transfer-Encoding", "gzip, chunked"}}, true, std::nullopt},
        {"chunked on a second line, a length between",
         {{"Transfer-Encoding", "gzip"}, {"Content-Length", "65536"}, {"Transfer-Encoding", "chunked"}},
         true,
         std::nullopt},
        {"chunked on a third line",
         {{"Transfer-Encoding", "gzip"},
          {"Transfer-Encoding", ""},
          {"Transfer-Encoding", "chunked"},
          {"Content-Length", "7"}},
         true,
         std::nullopt},
        {"chunked, then another coding on a later line",
         {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}, {"Content-Length", "7"}},
         false,
         7},
        {"a coding that only ends in the letters",
         {{"Transfer-Encoding", "notchunked"}, {"Content-Length", "7"}},
         false,
         7},
        {"chunked with a parameter", {{"Transfer-Encoding", "gzip,chunked ; x=1"}}, true, std::nullopt},
        {"no length", {}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qm::httpdetail::framedByChunks(c.headers), c.chunked);
        EXPECT_EQ(qm::httpdetail::framedLength(c.headers), c.length);
    }
}

// A kept connection carries the next request; a host gets at most six at once, the rest wait their
// turn; a connection the peer closed between answers costs the next request nothing.
TEST(HttpConnectionPool, KeepsConnectionsAndBoundsThemPerHost) {
    ScriptedPeer kept({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, true);
    HttpConnectionPool pool;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fetch(pool, kept.url()).body, QByteArray("ok"));
    EXPECT_EQ(kept.connections, 1);

    kept.holding = true;
    QList<HttpReply*> many;
    for (int i = 0; i < 12; ++i)
        many << pool.get(kept.url("/slow"));
    ASSERT_TRUE(qm::test::spinUntil(
        [&] { return kept.requests.size() == 5 + HttpConnectionPool::kConnectionsPerHost; }));
    for (int turn = 0; turn < 20; ++turn)
        QCoreApplication::processEvents();
    EXPECT_EQ(kept.requests.size(), 5 + HttpConnectionPool::kConnectionsPerHost); // the others wait
    EXPECT_EQ(kept.connections, HttpConnectionPool::kConnectionsPerHost);
    kept.release();
    for (HttpReply* reply : many)
        EXPECT_TRUE(qm::test::spinUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(kept.connections, HttpConnectionPool::kConnectionsPerHost);
    for (HttpReply* reply : many) {
        EXPECT_EQ(reply->error(), HttpReply::Error::None);
        EXPECT_EQ(reply->readAll(), QByteArray("ok"));
        delete reply;
    }

    // An HTTP/1.1 answer that closes after it without saying so: the next request goes out afresh.
    ScriptedPeer closing({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fetch(pool, closing.url()).body, QByteArray("ok"));
    EXPECT_EQ(closing.connections, 3);

    // A request that asks to close its connection is the last on it, whatever the peer keeps.
    ScriptedPeer keeping({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, true);
    for (int i = 0; i < 3; ++i) {
        HttpReply* reply =
            pool.get(keeping.url(), {{QByteArrayLiteral("Connection"), QByteArrayLiteral("close")}});
        EXPECT_TRUE(qm::test::spinUntil([&] { return reply->isFinished(); }));
        EXPECT_EQ(reply->readAll(), QByteArray("ok"));
        delete reply;
    }
    EXPECT_EQ(keeping.connections, 3);
}

// One chunk of any size is handed on as it comes: the reply holds no more than its read buffer and the
// peer waits in the network for the rest.
TEST(HttpConnectionPool, AHugeChunkIsHeldNoFurtherThanTheReadBuffer) {
    constexpr qint64 kMiB = 1 << 20;
    constexpr qint64 kChunk = 256 * kMiB;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    qint64 written = 0;
    QTcpSocket* peer = nullptr;
    const QByteArray piece(kMiB, 'x');
    const auto feed = [&] {
        // The peer writes as fast as the network takes it.
        while (peer && peer->bytesToWrite() < 4 * kMiB && written < kChunk) {
            peer->write(piece);
            written += piece.size();
        }
        if (peer && written == kChunk) {
            peer->write("\r\n0\r\n\r\n");
            written += 1;
        }
    };
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [&] {
            peer->readAll();
            peer->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        QByteArray::number(kChunk, 16) + "\r\n");
            feed();
        });
        QObject::connect(peer, &QTcpSocket::bytesWritten, peer, feed);
    });
    HttpConnectionPool pool;
    HttpReply* reply = pool.get(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort())));
    reply->setReadBufferSize(kMiB);
    // Nothing is taken: the peer soon cannot write more.
    ASSERT_TRUE(qm::test::spinUntil([&] { return reply->bytesAvailable() >= kMiB; }));
    for (int turn = 0; turn < 200; ++turn)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_LE(reply->bytesAvailable(), kMiB);
    EXPECT_LT(written - (peer ? peer->bytesToWrite() : 0), 64 * kMiB) << written / kMiB << " MiB written";
    // Taken as it comes, the whole chunk arrives, and ends the answer.
    qint64 total = 0;
    QObject::connect(reply, &HttpReply::readyRead, reply, [&] { total += reply->readAll().size(); });
    total += reply->readAll().size();
    ASSERT_TRUE(qm::test::spinUntil([&] { return reply->isFinished(); }, std::chrono::seconds(120)));
    total += reply->readAll().size();
    EXPECT_EQ(reply->error(), HttpReply::Error::None) << reply->errorString().toStdString();
    EXPECT_EQ(total, kChunk);
    delete reply;
}

// A TLS peer on loopback serving a certificate of tests/data/tls, answering every request with "secret".
class TlsPeer : public QObject {
  public:
    explicit TlsPeer(const QString& name) {
        QSslConfiguration serving = QSslConfiguration::defaultConfiguration();
        serving.setLocalCertificate(certificate(name));
        serving.setPrivateKey(QSslKey(qm::test::testData(QStringLiteral("tls/%1.key").arg(name)), QSsl::Rsa));
        server_.setSslConfiguration(serving);
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
                });
        });
    }
    static QSslCertificate certificate(const QString& name) {
        return QSslCertificate(qm::test::testData(QStringLiteral("tls/%1.crt").arg(name)));
    }
    // A pool that trusts this certificate (and the system's).
    static void trust(HttpConnectionPool& pool, const QString& name) {
        QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
        trusted.addCaCertificate(certificate(name));
        pool.setSslConfiguration(trusted);
    }
    quint16 port() const { return server_.serverPort(); }

  private:
    QSslServer server_;
};

// HTTPS: a peer whose certificate checks out is read as over plain TCP; one that does not is refused as
// a TLS failure, whatever is wrong with it.
TEST(HttpConnectionPool, SpeaksTlsAndChecksThePeer) {
    if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS back end";
    struct Case {
        const char* name;
        QString served;  // the certificate the peer shows
        QString trusted; // the one the pool trusts, none when empty
        HttpReply::Error error;
    };
    const QList<Case> cases{
        {"checks out", QStringLiteral("localhost"), QStringLiteral("localhost"), HttpReply::Error::None},
        {"self-signed", QStringLiteral("localhost"), {}, HttpReply::Error::Tls},
        {"expired", QStringLiteral("expired"), QStringLiteral("expired"), HttpReply::Error::Tls},
        {"another host's", QStringLiteral("far"), QStringLiteral("far"), HttpReply::Error::Tls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer(c.served);
        HttpConnectionPool pool;
        if (!c.trusted.isEmpty()) TlsPeer::trust(pool, c.trusted);
        const Outcome got = fetch(pool, QUrl(QStringLiteral("https://localhost:%1/").arg(peer.port())));
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.body, c.error == HttpReply::Error::None ? QByteArray("secret") : QByteArray());
    }
}

// A peer that drops every connection it accepts: closes it at once, resets it as the client's first bytes
// (a TLS hello, or the request) come in, or closes it once it has read them.
class DroppingPeer : public QObject {
  public:
    enum class Drop { Close, Reset, CloseAfterHello };
    explicit DroppingPeer(Drop drop) {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this, drop] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                if (drop == Drop::Close) {
                    socket->disconnectFromHost();
                    continue;
                }
                // Once the client has spoken it has seen its connection made: a reset then meets the
                // exchange, not the connect.
                connect(socket, &QTcpSocket::readyRead, socket, [socket, drop] {
                    if (drop == Drop::Reset) {
                        const linger abortive{1, 0};
                        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                                     sizeof abortive);
                        socket->abort();
                        return;
                    }
                    socket->readAll();
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QUrl url(const char* scheme) const {
        return QUrl(
            QStringLiteral("%1://localhost:%2/x").arg(QLatin1String(scheme)).arg(server_.serverPort()));
    }

  private:
    QTcpServer server_;
};

// A peer that closes or resets the connection before it answers, during the TLS handshake or after it,
// ends the request at once as a network failure that says it closed: through the pool with no time-out
// of its own, and through the client, whose clock never moves here.
TEST(HttpConnectionPool, APeerThatDropsTheConnectionFailsTheRequestAtOnce) {
    using Drop = DroppingPeer::Drop;
    const std::pair<const char*, Drop> drops[] = {
        {"close", Drop::Close}, {"reset", Drop::Reset}, {"close after the hello", Drop::CloseAfterHello}};
    for (const char* scheme : {"http", "https"})
        for (const auto& [name, drop] : drops) {
            SCOPED_TRACE(std::string(scheme) + ", " + name);
            DroppingPeer peer(drop);
            HttpConnectionPool pool;
            HttpReply* reply = pool.get(peer.url(scheme));
            EXPECT_TRUE(qm::test::spinUntil([&] { return reply->isFinished(); }, 1s)) << "still waiting";
            EXPECT_EQ(reply->error(), HttpReply::Error::EndedEarly) << reply->errorString().toStdString();
            delete reply;

            qm::VirtualClock clock;
            qm::HttpClient client(&pool, &clock);
            auto task =
                qm::test::startTask(client.send(HttpRequest(peer.url(scheme), qm::HttpLimits{5s, 1024})));
            EXPECT_TRUE(qm::test::spinUntil([&] { return task.done(); }, 1s)) << "still waiting";
            try {
                task.result();
                ADD_FAILURE() << "answered";
            } catch (const HttpError& e) {
                EXPECT_EQ(e.kind(), HttpError::Case::Network);
                EXPECT_TRUE(e.message().contains(QStringLiteral("closed"))) << e.message().toStdString();
                EXPECT_FALSE(e.message().contains(QStringLiteral("Could not reach")))
                    << e.message().toStdString();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
}

// The proxy settings of the environment, each of them unset but those given, for one scope.
class ProxyEnvironment {
  public:
    explicit ProxyEnvironment(const QList<std::pair<QByteArray, QByteArray>>& set) {
        for (const char* name : kNames) {
            kept_.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
            qunsetenv(name);
        }
        for (const auto& [name, value] : set)
            qputenv(name.constData(), value);
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value, wasSet] : kept_)
            wasSet ? void(qputenv(name, value)) : void(qunsetenv(name));
    }

  private:
    static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
    QList<std::tuple<const char*, QByteArray, bool>> kept_;
};

// A proxy on loopback that resolves every name itself: a request in absolute form it answers itself
// ("via proxy"); a CONNECT, to whatever name, it tunnels to the one TLS peer it knows.
class ProxyStandIn : public QObject {
  public:
    explicit ProxyStandIn(quint16 tunnelTo) {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this, tunnelTo] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                auto head = std::make_shared<QByteArray>();
                auto far = std::make_shared<QPointer<QTcpSocket>>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, far, tunnelTo] {
                    if (*far) {
                        (*far)->write(socket->readAll());
                        return;
                    }
                    head->append(socket->readAll());
                    const qsizetype end = head->indexOf("\r\n\r\n");
                    if (end < 0) return;
                    const QByteArray line = head->left(head->indexOf("\r\n"));
                    asked << QString::fromLatin1(line);
                    heads << head->left(end);
                    head->remove(0, end + 4);
                    if (!line.startsWith("CONNECT ")) {
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia proxy");
                        return;
                    }
                    auto* tunnel = new QTcpSocket(socket);
                    *far = tunnel;
                    connect(tunnel, &QTcpSocket::connected, socket,
                            [socket] { socket->write("HTTP/1.1 200 Connection established\r\n\r\n"); });
                    connect(tunnel, &QTcpSocket::readyRead, socket,
                            [socket, tunnel] { socket->write(tunnel->readAll()); });
                    connect(tunnel, &QTcpSocket::disconnected, socket,
                            [socket] { socket->disconnectFromHost(); });
                    tunnel->connectToHost(QHostAddress::LocalHost, tunnelTo);
                });
            }
        });
    }
    QByteArray address() const { return "127.0.0.1:" + QByteArray::number(server_.serverPort()); }
    QStringList asked;       // the request lines it got
    QList<QByteArray> heads; // and the whole heads

  private:
    QTcpServer server_;
};

// The environment's proxy carries a request to a name (HTTP in absolute form, HTTPS through a CONNECT
// tunnel), the variables read in either case, an HTTPS request going through the HTTP proxy when no
// other is named; a name no_proxy covers goes direct (and is not found here), and so does loopback,
// always.
TEST(HttpConnectionPool, GoesThroughTheEnvironmentsProxyButNeverForLoopback) {
    if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS back end";
    TlsPeer farPeer(QStringLiteral("far"));
    ProxyStandIn proxy(farPeer.port());
    ScriptedPeer local({"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect"});
    const QByteArray via = "http://" + proxy.address();
    const QString localPort = QString::number(local.url().port());
    struct Case {
        const char* name;
        QList<std::pair<QByteArray, QByteArray>> environment;
        QString url;
        QString asked; // what the proxy was asked; none: it was not
        QByteArray body;
        HttpReply::Error error;
    };
    using E = HttpReply::Error;
    const QList<Case> cases{
        {"http",
         {{"http_proxy", via}},
         QStringLiteral("http://far.example/films?page=2"),
         QStringLiteral("GET http://far.example/films?page=2 HTTP/1.1"),
         "via proxy",
         E::None},
        {"HTTP",
         {{"HTTP_PROXY", via}},
         QStringLiteral("http://far.example:8080/"),
         QStringLiteral("GET http://far.example:8080/ HTTP/1.1"),
         "via proxy",
         E::None},
        {"https",
         {{"https_proxy", via}},
         QStringLiteral("https://far.example/films"),
         QStringLiteral("CONNECT far.example:443 HTTP/1.1"),
         "secret",
         E::None},
        {"HTTPS",
         {{"HTTPS_PROXY", via}, {"http_proxy", "http://127.0.0.1:1"}},
         QStringLiteral("https://far.example/"),
         QStringLiteral("CONNECT far.example:443 HTTP/1.1"),
         "secret",
         E::None},
        {"https through the http proxy",
         {{"http_proxy", via}},
         QStringLiteral("https://far.example/"),
         QStringLiteral("CONNECT far.example:443 HTTP/1.1"),
         "secret",
         E::None},
        {"no_proxy",
         {{"http_proxy", via}, {"no_proxy", "elsewhere.example, .near.example"}},
         QStringLiteral("http://films.near.example/"),
         {},
         {},
         E::HostNotFound},
        {"NO_PROXY",
         {{"HTTPS_PROXY", via}, {"NO_PROXY", "near.example"}},
         QStringLiteral("https://near.example/"),
         {},
         {},
         E::HostNotFound},
        {"named without its scheme",
         {{"http_proxy", proxy.address()}},
         QStringLiteral("http://far.example/"),
         QStringLiteral("GET http://far.example/ HTTP/1.1"),
         "via proxy",
         E::None},
        {"no_proxy *",
         {{"http_proxy", via}, {"no_proxy", "*"}},
         QStringLiteral("http://far.example/"),
         {},
         {},
         E::HostNotFound},
        {"loopback",
         {{"http_proxy", via}},
         QStringLiteral("http://127.0.0.1:") + localPort + u'/',
         {},
         "direct",
         E::None},
        {"localhost",
         {{"http_proxy", via}},
         QStringLiteral("http://localhost:") + localPort + u'/',
         {},
         "direct",
         E::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEnvironment environment(c.environment);
        proxy.asked.clear();
        HttpConnectionPool pool;
        TlsPeer::trust(pool, QStringLiteral("far"));
        const Outcome got = fetch(pool, QUrl(c.url));
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(proxy.asked, c.asked.isEmpty() ? QStringList() : QStringList{c.asked});
    }

    // The proxy's credentials go along with a plain request.
    ProxyEnvironment withCredentials({{"http_proxy", "http://films:p%40ss@" + proxy.address()}});
    HttpConnectionPool pool;
    EXPECT_EQ(fetch(pool, QUrl(QStringLiteral("http://far.example/"))).body, QByteArray("via proxy"));
    ASSERT_FALSE(proxy.heads.isEmpty());
    EXPECT_TRUE(proxy.heads.last().contains("\r\nProxy-Authorization: Basic " +
                                            QByteArray("films:p@ss").toBase64() + "\r\n"))
        << proxy.heads.last().toStdString();
}

} // namespace
