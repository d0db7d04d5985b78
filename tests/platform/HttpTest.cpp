#include <QEventLoop>
#include <QFile>
#include <QSet>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Http.h"
#include "platform/HttpConnectionPool.h"
#include "support/ClockDriver.h"
#include "support/FakeHttpServer.h"
#include "support/RunTask.h"
#include "support/TestData.h"

using namespace std::chrono_literals;
using qm::HttpError;
using qm::HttpRequest;
using qm::test::FakeHttpServer;
using Reply = FakeHttpServer::Reply;

namespace {

// A request made on a thread of its own, through that thread's shared manager.
QCoro::Task<void> statusOnThisThread(QUrl url, std::atomic<int>* status, QEventLoop* loop) {
    const qm::HttpResponse response = co_await qm::httpRequest(HttpRequest(std::move(url)));
    *status = response.status;
    loop->quit();
}

class HttpTest : public ::testing::Test {
  protected:
    qm::VirtualClock clock;
    FakeHttpServer server{&clock};
    qm::HttpClient client{nullptr, &clock};

    qm::HttpResponse run(HttpRequest request, qm::CancelToken token = {}) {
        return qm::test::runTask(client.send(std::move(request), token));
    }
    HttpError::Case failure(HttpRequest request) {
        try {
            run(std::move(request));
        } catch (const HttpError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "request did not fail";
        return HttpError::Case::Network;
    }
    // Starts the request, waits until the server has it and its first limit counts, then moves the
    // virtual clock.
    qm::test::StartedTask<qm::HttpResponse> startAndAdvance(HttpRequest request, qm::Millis by,
                                                            qm::CancelToken token = {}) {
        const int before = server.requestCount();
        const qm::Millis start = clock.monotonic();
        std::optional<qm::Millis> limit = request.deadline;
        if (request.idleTimeout > 0s)
            limit = std::min(limit.value_or(request.idleTimeout), request.idleTimeout);
        auto task = qm::test::startTask(client.send(std::move(request), token));
        EXPECT_TRUE(qm::test::spinUntil([&] { return server.requestCount() > before; }));
        if (limit) EXPECT_TRUE(qm::test::limitSleepsUntil(clock, start + *limit));
        clock.advance(by);
        return task;
    }
};

TEST_F(HttpTest, SendsWhatItIsGivenAndReturnsAnyStatus) {
    server.on("POST", QStringLiteral("/torrents/addMagnet"))
        .reply(Reply::json(R"({"id":"ABC"})", 201).header("X-Total", "3"));
    HttpRequest post(server.url(QStringLiteral("/torrents/addMagnet?x=1&y=a%20b")), "POST");
    post.header("Authorization", "Bearer k").header("Content-Type", "application/x-www-form-urlencoded");
    post.body = "magnet=abc";
    const auto response = run(post);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, QByteArray(R"({"id":"ABC"})"));
    EXPECT_EQ(response.header("x-total"), QByteArray("3"));
    EXPECT_EQ(response.finalUrl, post.url);
    EXPECT_FALSE(response.truncated);

    const auto seen = server.lastRequest();
    EXPECT_EQ(seen.method, QByteArray("POST"));
    EXPECT_EQ(seen.path, QStringLiteral("/torrents/addMagnet"));
    EXPECT_EQ(seen.queryValue(QStringLiteral("y")), QStringLiteral("a b"));
    EXPECT_EQ(seen.header("authorization"), QByteArray("Bearer k"));
    EXPECT_EQ(seen.body, QByteArray("magnet=abc"));

    // Statuses are the caller's to judge, not errors.
    server.on("GET", QStringLiteral("/busy")).reply(Reply::withStatus(429).header("Retry-After", "7"));
    const auto busy = run(HttpRequest(server.url(QStringLiteral("/busy"))));
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.header("Retry-After"), QByteArray("7"));
    EXPECT_EQ(run(HttpRequest(server.url(QStringLiteral("/nowhere")))).status, 404);
    // Qt files a 400 under a protocol error code; it is still an answer.
    server.on("GET", QStringLiteral("/bad")).reply(Reply::json(R"({"error":"parameter_missing"})", 400));
    const auto bad = run(HttpRequest(server.url(QStringLiteral("/bad"))));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, QByteArray(R"({"error":"parameter_missing"})"));
}

// A worker thread gets a manager of its own, which ends with the thread (the leak checker of the
// sanitizer build sees it otherwise).
TEST_F(HttpTest, AWorkerThreadHasAManagerOfItsOwnThatEndsWithIt) {
    server.on("GET", QStringLiteral("/ping")).reply(Reply::json("{}"));
    std::atomic<int> status{0};
    const QUrl url = server.url(QStringLiteral("/ping"));
    std::unique_ptr<QThread> worker(QThread::create([&] {
        QEventLoop loop;
        statusOnThisThread(url, &status, &loop);
        if (status == 0) loop.exec();
    }));
    worker->start();
    EXPECT_TRUE(qm::test::spinUntil([&] { return worker->isFinished(); }));
    EXPECT_EQ(status, 200);
}

TEST_F(HttpTest, EveryErrorStatusIsAnAnswerWithItsBody) {
    // Qt files these under assorted error codes (400 and 418 among its protocol errors).
    for (int status : {400, 401, 403, 404, 405, 409, 410, 418, 422, 429, 500, 501, 502, 503, 504}) {
        SCOPED_TRACE(status);
        const QString path = QStringLiteral("/status/%1").arg(status);
        server.on("GET", path).reply(Reply::json(R"({"error":"x"})", status));
        const auto response = run(HttpRequest(server.url(path)));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, QByteArray(R"({"error":"x"})"));
    }
}

TEST_F(HttpTest, OnlyHttpAndHttpsAddressesAreFetched) {
    const struct {
        const char* url;
        HttpError::Case expected;
    } cases[] = {
        {"file:///etc/passwd", HttpError::Case::UnsupportedScheme},
        {"ftp://example.com/x", HttpError::Case::UnsupportedScheme},
        {"data:text/plain,hi", HttpError::Case::UnsupportedScheme},
        {"/relative/path", HttpError::Case::InvalidUrl},
        {"", HttpError::Case::InvalidUrl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(failure(HttpRequest(QUrl(QString::fromLatin1(c.url)))), c.expected);
    }
    // A redirect may not lead there either.
    server.on("GET", QStringLiteral("/to-file")).reply(Reply::redirect("file:///etc/passwd"));
    EXPECT_EQ(failure(HttpRequest(server.url(QStringLiteral("/to-file")))),
              HttpError::Case::UnsupportedScheme);
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(HttpTest, IdleStallFailsOnTheVirtualClock) {
    for (auto behavior : {Reply::Behavior::StallBeforeHeaders, Reply::Behavior::StallAfterHeaders}) {
        SCOPED_TRACE(int(behavior));
        server.on("GET", QStringLiteral("/stall")).reply(Reply::stall(behavior));
        HttpRequest request(server.url(QStringLiteral("/stall")));
        request.idleTimeout = 20s;
        auto early = startAndAdvance(request, 19s);
        EXPECT_FALSE(qm::test::spinUntil([&] { return early.done(); }, 50ms)) << "failed before its time-out";
        // Headers of the second kind may reach the client during the wait above, which restarts its
        // idle time; a further full period is idle whatever it saw.
        clock.advance(20s);
        try {
            early.result();
            ADD_FAILURE() << "stall not detected";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Case::IdleTimeout);
            EXPECT_TRUE(e.message().contains(QStringLiteral("127.0.0.1")));
        }
    }
}

TEST_F(HttpTest, WholeDeadlineEndsATrickleTheIdleLimitWouldAllow) {
    server.on("GET", QStringLiteral("/slow")).reply(Reply::stall(Reply::Behavior::StallAfterHeaders));
    HttpRequest request(server.url(QStringLiteral("/slow")));
    request.idleTimeout = 60s;
    request.deadline = 5s;
    auto task = startAndAdvance(request, 5s);
    try {
        task.result();
        ADD_FAILURE() << "deadline not enforced";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Case::Deadline);
    }
}

// Qt serves a host over six connections and queues the rest: a request's time in that queue is not the
// peer's, so its deadline counts from when it gets a connection.
TEST_F(HttpTest, ARequestQueuedBehindTheHostsConnectionsSpendsNoneOfItsDeadlineWaiting) {
    server.on("GET", QStringLiteral("/page")).reply(Reply::json(R"({"ok":true})").after(10s));
    const auto bounded = [&] {
        return HttpRequest(server.url(QStringLiteral("/page")), qm::HttpLimits{15s, 1024});
    };
    std::vector<qm::test::StartedTask<qm::HttpResponse>> first;
    for (int i = 0; i < 6; ++i)
        first.push_back(qm::test::startTask(client.send(bounded())));
    auto queued = qm::test::startTask(client.send(bounded()));
    ASSERT_TRUE(qm::test::spinUntil([&] { return server.requestCount() == 6; }));
    EXPECT_FALSE(qm::test::spinUntil([&] { return server.requestCount() > 6; }, 50ms)) << "not queued";

    clock.advance(10s); // the six answer; the seventh reaches the server, which answers it 10 s later
    for (auto& task : first)
        EXPECT_EQ(task.result().status, 200);
    ASSERT_TRUE(qm::test::spinUntil([&] { return server.requestCount() == 7; }));
    clock.advance(6s); // 16 s since it was sent, 6 s on its connection
    EXPECT_FALSE(qm::test::spinUntil([&] { return queued.done(); }, 50ms)) << "its deadline ran in the queue";
    clock.advance(4s);
    EXPECT_EQ(queued.result().status, 200);
}

// The wait for a connection is bounded all the same: four of the request's deadlines.
TEST_F(HttpTest, ARequestThatNeverGetsAConnectionFailsAfterFourOfItsDeadlines) {
    server.on("GET", QStringLiteral("/held")).reply(Reply::stall());
    std::vector<qm::test::StartedTask<qm::HttpResponse>> holding;
    qm::CancelToken letGo;
    for (int i = 0; i < 6; ++i)
        holding.push_back(qm::test::startTask(client.send(
            HttpRequest(server.url(QStringLiteral("/held")), qm::HttpLimits{100s, 1024}), letGo)));
    ASSERT_TRUE(qm::test::spinUntil([&] { return server.requestCount() == 6; }));
    auto queued = qm::test::startTask(
        client.send(HttpRequest(server.url(QStringLiteral("/held")), qm::HttpLimits{5s, 1024})));
    clock.advance(19s);
    EXPECT_FALSE(qm::test::spinUntil([&] { return queued.done(); }, 50ms));
    clock.advance(1s);
    try {
        queued.result();
        ADD_FAILURE() << "waited on";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Case::Deadline);
    }
    EXPECT_EQ(server.requestCount(), 6);
    // The shared manager outlives the test, its clock does not: the requests holding the connections end
    // here, not in a later test that their replies' last signals would reach.
    letGo.cancel();
    for (auto& held : holding)
        EXPECT_THROW(held.result(), qm::Cancelled);
}

TEST_F(HttpTest, CancelAbortsTheReplyAtOnce) {
    server.on("GET", QStringLiteral("/stall")).reply(Reply::stall());
    qm::CancelToken token;
    auto task = startAndAdvance(HttpRequest(server.url(QStringLiteral("/stall"))), 0s, token);
    token.cancel();
    EXPECT_THROW(task.result(), qm::Cancelled);
    EXPECT_EQ(clock.sleeperCount(), 0); // the watchdog ended too

    EXPECT_THROW(run(HttpRequest(server.url(QStringLiteral("/stall"))), token),
                 qm::Cancelled); // already cancelled
}

TEST_F(HttpTest, RequestsEndWithThePoolThatOwnsThem) {
    server.on("GET", QStringLiteral("/stall")).reply(Reply::stall());
    auto* nam = new qm::HttpConnectionPool;
    qm::HttpClient owned(nam, &clock);
    auto task = qm::test::startTask(owned.send(HttpRequest(server.url(QStringLiteral("/stall")))));
    ASSERT_TRUE(qm::test::spinUntil([&] { return server.requestCount() == 1; }));
    delete nam;
    EXPECT_THROW(task.result(), qm::Cancelled);
    EXPECT_EQ(clock.sleeperCount(), 0);
}

TEST_F(HttpTest, FollowsRedirectsAndReportsTheFinalAddress) {
    server.on("POST", QStringLiteral("/a")).reply(Reply::redirect("/b", 303));
    server.on("GET", QStringLiteral("/b"))
        .reply(Reply::redirect(server.url(QStringLiteral("/c?z=1")).toEncoded(), 301));
    server.on("GET", QStringLiteral("/c")).reply(Reply::text("done"));
    HttpRequest request(server.url(QStringLiteral("/a")), "POST");
    request.body = "form";
    const auto response = run(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, QByteArray("done"));
    EXPECT_EQ(response.finalUrl, server.url(QStringLiteral("/c?z=1")));
    EXPECT_EQ(server.lastRequest().method, QByteArray("GET")); // 303 turns a POST into a GET
    EXPECT_TRUE(server.lastRequest().body.isEmpty());

    request.redirects = HttpRequest::Redirects::Manual;
    const auto manual = run(request);
    EXPECT_EQ(manual.status, 303);
    EXPECT_EQ(manual.header("Location"), QByteArray("/b"));

    server.on("GET", QStringLiteral("/loop")).reply(Reply::redirect("/loop"));
    HttpRequest loop(server.url(QStringLiteral("/loop")));
    loop.maxRedirects = 3;
    EXPECT_EQ(failure(loop), HttpError::Case::TooManyRedirects);
    EXPECT_EQ(server.requestsTo(QStringLiteral("/loop")).size(), 4);
}

TEST_F(HttpTest, HostAliasReachesTheFakeAndKeepsTheOriginalHost) {
    server.aliasHost(QStringLiteral("comet.example"));
    server.aliasHost(QStringLiteral("mediafusion.example"));
    server.on("GET", QStringLiteral("/manifest.json"))
        .reply(Reply::redirect("https://mediafusion.example/real.json"));
    server.on("GET", QStringLiteral("/real.json")).reply(Reply::json("{}"));
    server.on("GET", QStringLiteral("/insecure")).reply(Reply::redirect("http://comet.example/real.json"));

    const auto response = run(HttpRequest(QUrl(QStringLiteral("https://comet.example/manifest.json"))));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.finalUrl, QUrl(QStringLiteral("https://mediafusion.example/real.json")));
    ASSERT_EQ(server.requestCount(), 2);
    EXPECT_EQ(server.requests().at(0).header("Host"), QByteArray("comet.example"));
    EXPECT_EQ(server.requests().at(1).header("Host"), QByteArray("mediafusion.example"));

    EXPECT_EQ(failure(HttpRequest(QUrl(QStringLiteral("https://comet.example/insecure")))),
              HttpError::Case::InsecureRedirect);

    // A key sent to one host is not handed to the host a redirect names; same-host hops keep it.
    server.on("GET", QStringLiteral("/same")).reply(Reply::redirect("/manifest.json"));
    server.clearRequests();
    HttpRequest keyed(QUrl(QStringLiteral("https://comet.example/same")));
    const QByteArray keyHeaders[] = {"Authorization", "Api-Key", "X-Plex-Token", "Cookie"};
    for (const QByteArray& name : keyHeaders)
        keyed.header(name, "KEY");
    EXPECT_EQ(run(keyed).status, 200);
    ASSERT_EQ(server.requestCount(), 3);
    for (const QByteArray& name : keyHeaders) {
        EXPECT_EQ(server.requests().at(1).header(name), QByteArray("KEY")) << name.constData();
        EXPECT_TRUE(server.requests().at(2).header(name).isEmpty()) << name.constData();
    }

    // The same host on another port (or under another scheme) is another peer: nothing of it goes there.
    FakeHttpServer other;
    other.on("GET", QStringLiteral("/landed")).reply(Reply::json("{}"));
    server.on("GET", QStringLiteral("/other-port"))
        .reply(Reply::redirect(other.url(QStringLiteral("/landed")).toEncoded()));
    HttpRequest toPort(server.url(QStringLiteral("/other-port")));
    for (const QByteArray& name : keyHeaders)
        toPort.header(name, "KEY");
    EXPECT_EQ(run(toPort).status, 200);
    ASSERT_EQ(other.requestCount(), 1);
    for (const QByteArray& name : keyHeaders)
        EXPECT_TRUE(other.requests().at(0).header(name).isEmpty()) << name.constData();
}

TEST_F(HttpTest, ByteCapStopsTheTransferEarly) {
    const QByteArray big(4 << 20, 'x');
    server.on("GET", QStringLiteral("/big")).file(big);
    server.on("GET", QStringLiteral("/small")).reply(Reply::text("tiny"));

    const struct {
        const char* path;
        qint64 maxBytes;
        qint64 expectedSize;
        bool truncated;
    } cases[] = {
        {"/big", 1000, 1000, true},
        {"/big", 0, 0, true}, // headers only
        {"/small", 4, 4, false},
        {"/small", 100, 4, false},
        // A cap far past any memory: only what has come is read, however much room is left under it.
        {"/big", qint64(1) << 62, 4 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.maxBytes));
        HttpRequest request(server.url(QString::fromLatin1(c.path)));
        request.maxBytes = c.maxBytes;
        const auto response = run(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body.size(), c.expectedSize);
        EXPECT_EQ(response.truncated, c.truncated);
    }
    HttpRequest strict(server.url(QStringLiteral("/big")));
    strict.maxBytes = 1000;
    strict.failWhenLarger = true;
    EXPECT_EQ(failure(strict), HttpError::Case::TooLarge);
}

// A body that ends exactly at the cap is whole, however it is framed: with no length to vouch for its
// end, the end itself (the last chunk, the close) is awaited within the request's limits; one byte more
// is too large.
TEST_F(HttpTest, ABodyThatEndsAtItsCapIsWholeAndOneByteMoreIsTooLarge) {
    constexpr qint64 kCap = 1000;
    const QByteArray data(kCap, 'b');
    const auto chunk = [](const QByteArray& piece) {
        return QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    };
    const QByteArray lastChunk = "0\r\n\r\n";
    const auto chunked = [](const QByteArray& body) {
        return Reply::text(body).header("Transfer-Encoding", "chunked").withoutLength();
    };
    const auto laterChunked = [](const QByteArray& body, const QByteArray& length) {
        return Reply::text(body)
            .header("Transfer-Encoding", "gzip")
            .header("Content-Length", length)
            .header("Transfer-Encoding", "chunked")
            .withoutLength();
    };
    struct Case {
        const char* name;
        Reply reply;
        bool whole;
        // The clock moves this far once the request waits, and again once the body has reached the cap.
        qm::Millis later{0};
    };
    const QList<Case> cases{
        {"length", Reply::text(data), true},
        {"length, one byte more", Reply::text(data + 'x'), false},
        {"chunked", chunked(chunk(data) + lastChunk), true},
        {"chunked, in two chunks", chunked(chunk(data.left(400)) + chunk(data.mid(400)) + lastChunk), true},
        {"chunked, one byte more", chunked(chunk(data + 'x') + lastChunk), false},
        {"chunked, one byte more in a chunk of its own", chunked(chunk(data) + chunk("x") + lastChunk),
         false},
        {"chunked, the last chunk 2 s later",
         chunked(chunk(data) + lastChunk).trickle(chunk(data).size(), 2s), true, 2s},
        {"chunked, nothing after the cap until the deadline",
         chunked(chunk(data)).as(Reply::Behavior::StallAfterHeaders), false, 5s},
        {"closed", Reply::text(data).withoutLength(), true},
        {"closed, one byte more", Reply::text(data + 'x').withoutLength(), false},
        // Chunks frame the body whatever Content-Length says beside them.
        {"chunked beside a Content-Length", chunked(chunk(data) + lastChunk).header("Content-Length", "10"),
         true},
        {"chunked beside a Content-Length, five times the cap",
         chunked(chunk(data.repeated(5)) + lastChunk).header("Content-Length", "10"), false},
        {"chunked beside a Content-Length as long as the cap",
         chunked(chunk(data + 'x') + lastChunk).header("Content-Length", QByteArray::number(kCap)), false},
        // Chunks frame it as well when they come on a later Transfer-Encoding line.
        {"chunked on a second Transfer-Encoding line, a Content-Length between",
         laterChunked(chunk(data) + lastChunk, "10"), true},
        {"chunked on a second Transfer-Encoding line, five times the cap",
         laterChunked(chunk(data.repeated(5)) + lastChunk, "10"), false},
        {"chunked on a second Transfer-Encoding line beside a Content-Length as long as the cap",
         laterChunked(chunk(data + 'x') + lastChunk, QByteArray::number(kCap)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("GET", QStringLiteral("/capped")).reply(c.reply);
        const HttpRequest request(server.url(QStringLiteral("/capped")), qm::HttpLimits{10s, kCap});
        try {
            qm::HttpResponse response;
            if (c.later > 0s) {
                auto task = startAndAdvance(request, c.later);
                EXPECT_FALSE(qm::test::spinUntil([&] { return task.done(); }, 50ms)) << "decided at the cap";
                clock.advance(c.later);
                response = task.result();
            } else {
                response = run(request);
            }
            EXPECT_TRUE(c.whole) << "a body past the cap was taken";
            EXPECT_EQ(response.body, data);
            EXPECT_FALSE(response.truncated);
        } catch (const HttpError& e) {
            EXPECT_FALSE(c.whole) << e.message().toStdString();
            EXPECT_EQ(e.kind(), HttpError::Case::TooLarge) << e.message().toStdString();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST_F(HttpTest, ABodySinkGetsThePiecesAndMayStopTheTransfer) {
    QByteArray big(4 << 20, 'x');
    big[0] = 'a';
    server.on("GET", QStringLiteral("/big")).file(big);
    Reply moved = Reply::redirect("/big");
    moved.body = "moved";
    server.on("GET", QStringLiteral("/moved")).reply(moved);
    server.on("GET", QStringLiteral("/gone")).reply(Reply::withStatus(404, "not here"));

    struct Seen {
        QList<int> statuses;
        QByteArray bytes;
    };
    const auto sinking = [&](const QString& path, Seen& seen, qint64 stopAfter) {
        HttpRequest request(server.url(path));
        request.bodySink = [&seen, stopAfter](int status, const QByteArray& piece) {
            seen.statuses.append(status);
            seen.bytes += piece;
            return seen.bytes.size() < stopAfter;
        };
        return request;
    };

    // The whole body reaches the sink through the redirect, whose own body does not; none is kept.
    Seen all;
    auto response = run(sinking(QStringLiteral("/moved"), all, big.size() + 1));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.isEmpty());
    EXPECT_FALSE(response.truncated);
    EXPECT_EQ(all.bytes, big);
    EXPECT_EQ(QSet<int>(all.statuses.begin(), all.statuses.end()), QSet<int>{200});

    // A sink that wants no more ends the transfer early, like the byte cap (the rest would come after
    // a pause that never ends); the cap bounds a sink too.
    server.on("GET", QStringLiteral("/slow")).file(big).throttle(64 * 1024, 1s);
    Seen part;
    response = startAndAdvance(sinking(QStringLiteral("/slow"), part, 1000), 1s).result();
    EXPECT_TRUE(response.truncated);
    EXPECT_GE(part.bytes.size(), 1000);
    EXPECT_LE(part.bytes.size(), 64 * 1024);
    EXPECT_EQ(part.bytes, big.left(part.bytes.size()));
    Seen capped;
    HttpRequest request = sinking(QStringLiteral("/big"), capped, big.size() + 1);
    request.maxBytes = 5000;
    EXPECT_TRUE(run(request).truncated);
    EXPECT_EQ(capped.bytes, big.left(5000));

    // An error answer's body goes to the sink with its status.
    Seen missing;
    EXPECT_EQ(run(sinking(QStringLiteral("/gone"), missing, 100)).status, 404);
    EXPECT_EQ(missing.bytes, QByteArray("not here"));
    EXPECT_EQ(missing.statuses.value(0), 404);
}

// A peer on a thread of its own that answers one request with a chunked body of `total` bytes (in chunks
// of 64 KiB, or as one chunk), sent as fast as the client takes it, and tells when the client has stopped
// taking it: its own socket is full and the client's receive window closed, so nothing of the client
// reads the network any more.
class FloodingPeer {
  public:
    explicit FloodingPeer(qint64 total, bool oneChunk = false) : total_(total), oneChunk_(oneChunk) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listen_, 4) == 0)
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FloodingPeer() {
        ::shutdown(listen_, SHUT_RDWR);
        if (const int fd = connection_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/flood").arg(port_)); }
    qint64 sent() const { return sent_; }
    // Waits until the client stops reading (true) or the whole body has gone out (false).
    bool clientStopsReading() { return outcome_.get_future().get(); }

  private:
    void serve() {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return outcome_.set_value(false);
        connection_ = fd;
        char request[4096];
        [[maybe_unused]] const ssize_t r = ::recv(fd, request, sizeof request, 0);
        QByteArray head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (oneChunk_) head += QByteArray::number(total_, 16) + "\r\n";
        const QByteArray chunk =
            oneChunk_ ? QByteArray(0x10000, 'x') : "10000\r\n" + QByteArray(0x10000, 'x') + "\r\n";
        QByteArray out = head;
        qsizetype at = 0;
        bool told = false;
        while (sent_ < total_) {
            if (at == out.size()) {
                out = chunk;
                at = 0;
            }
            const ssize_t n =
                ::send(fd, out.constData() + at, size_t(out.size() - at), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                at += n;
                sent_ += n;
                continue;
            }
            if (n < 0 && errno != EAGAIN) break; // the client has gone
            tcp_info info{};
            socklen_t size = sizeof info;
            if (!told && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                info.tcpi_snd_wnd == 0) {
                told = true;
                outcome_.set_value(true);
            }
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
        if (!told) outcome_.set_value(false);
        connection_ = -1;
        ::close(fd);
    }

    qint64 total_;
    bool oneChunk_;
    int listen_ = -1;
    quint16 port_ = 0;
    std::atomic<qint64> sent_{0};
    std::atomic<int> connection_{-1};
    std::promise<bool> outcome_;
    std::thread thread_;
};

// This process's resident memory now, or its peak since the last reset (VmRSS, VmHWM), in bytes.
qint64 residentBytes(bool peak = false) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    const QByteArray field = peak ? "VmHWM:" : "VmRSS:";
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong() << 10;
    return -1;
}

// A peer that sends a huge body as fast as it can, to a request that is busy with its first piece and
// capped at 1 MiB: no more of it is read ahead than a small read buffer, so the process holds the cap
// and a little more, never the body the peer sends meanwhile or while the request ends, in chunks or as
// one chunk. A request that sends a body of its own (a form POST) is held the same.
TEST_F(HttpTest, AFloodOfABodyHoldsNoMoreThanItsCapAndASmallBuffer) {
    constexpr qint64 kMiB = 1 << 20;
    for (const bool oneChunk : {false, true})
        for (const QByteArray& method : {QByteArrayLiteral("GET"), QByteArrayLiteral("POST")}) {
            SCOPED_TRACE(method.toStdString() + (oneChunk ? " in one chunk" : " in chunks"));
            FloodingPeer peer(256 * kMiB, oneChunk);
            HttpRequest request(peer.url(), qm::HttpLimits{60s, kMiB}, method);
            if (method == "POST") {
                request.header("Content-Type", "application/x-www-form-urlencoded");
                request.body = "link=x";
            }
            bool busy = false;
            request.bodySink = [&](int, const QByteArray&) {
                // The first piece keeps this thread busy while the peer sends on.
                if (!std::exchange(busy, true)) peer.clientStopsReading();
                return true;
            };
            // A pool of its own: a connection an earlier test left to a port the peer now has is not taken
            // up.
            qm::HttpConnectionPool own;
            qm::HttpClient fresh(&own, &clock);
            QFile reset(QStringLiteral("/proc/self/clear_refs"));
            ASSERT_TRUE(reset.open(QIODevice::WriteOnly) && reset.write("5") == 1) << "cannot reset the peak";
            reset.close();
            const qint64 before = residentBytes();
            try {
                qm::test::runTask(fresh.send(request));
                ADD_FAILURE() << "a body past the cap was accepted";
            } catch (const HttpError& e) {
                EXPECT_EQ(e.kind(), HttpError::Case::TooLarge);
            }
            // The cap, the read buffer, and room for whatever else the process does meanwhile.
            EXPECT_LE(residentBytes(true) - before, 64 * kMiB)
                << "the body was read ahead, " << peer.sent() / kMiB << " MiB sent";
        }
}

TEST_F(HttpTest, TransportFailuresAreErrorsEvenAfterAStatusLine) {
    server.on("GET", QStringLiteral("/cut"))
        .reply(Reply::text(QByteArray(1000, 'a')).as(Reply::Behavior::CloseMidBody));
    EXPECT_EQ(failure(HttpRequest(server.url(QStringLiteral("/cut")))), HttpError::Case::Network);

    quint16 closedPort = 0;
    {
        FakeHttpServer gone;
        closedPort = gone.port();
    }
    try {
        run(HttpRequest(
            QUrl(QStringLiteral("http://127.0.0.1:%1/private/path?apikey=SECRET").arg(closedPort))));
        ADD_FAILURE() << "refused connection not reported";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Case::Network);
        EXPECT_FALSE(e.message().contains(QStringLiteral("SECRET")));
        EXPECT_FALSE(e.message().contains(QStringLiteral("private")));
    }
}

// An answer whose body stops short of what it announced is a failure for every caller, whatever way it
// was framed or taken; only a cap the caller set stops a body early without one.
TEST_F(HttpTest, ABodyCutShortIsNeverAWholeAnswer) {
    const QByteArray chunk = QByteArray(400'000, 'c');
    server.on("GET", QStringLiteral("/cut"))
        .reply(Reply::text(QByteArray(1'000'000, 'a')).as(Reply::Behavior::CloseMidBody));
    server.on("GET", QStringLiteral("/chunk-cut"))
        .reply(Reply::text("61a80\r\n" + chunk + "\r\n0\r\n\r\n")
                   .header("Transfer-Encoding", "chunked")
                   .withoutLength()
                   .as(Reply::Behavior::CloseMidBody));
    server.on("GET", QStringLiteral("/no-last-chunk"))
        .reply(Reply::text("5\r\nhello\r\n").header("Transfer-Encoding", "chunked").withoutLength());
    for (const char* path : {"/cut", "/chunk-cut", "/no-last-chunk"}) {
        SCOPED_TRACE(path);
        const QUrl url = server.url(QString::fromLatin1(path));
        for (int attempt = 0; attempt < 20; ++attempt)
            EXPECT_EQ(failure(HttpRequest(url)), HttpError::Case::Network);
        EXPECT_EQ(failure(HttpRequest(url, qm::HttpLimits{10s, 2'000'000})), HttpError::Case::Network);
        HttpRequest sunk(url);
        qint64 handed = 0;
        sunk.bodySink = [&handed](int, const QByteArray& piece) {
            handed += piece.size();
            return true;
        };
        EXPECT_EQ(failure(sunk), HttpError::Case::Network);
    }

    // Stopped by the caller's cap: no failure, marked truncated.
    HttpRequest capped(server.url(QStringLiteral("/cut")));
    capped.maxBytes = 1000;
    const auto head = run(capped);
    EXPECT_EQ(head.body.size(), 1000);
    EXPECT_TRUE(head.truncated);
    // A HEAD and a 204 announce a length they never send.
    server.on("HEAD", QStringLiteral("/size")).reply(Reply::withStatus(200).header("Content-Length", "5000"));
    EXPECT_EQ(run(HttpRequest(server.url(QStringLiteral("/size")), "HEAD")).status, 200);
    server.on("GET", QStringLiteral("/none")).reply(Reply::withStatus(204).header("Content-Length", "10"));
    EXPECT_EQ(run(HttpRequest(server.url(QStringLiteral("/none")))).status, 204);
}

// A peer that speaks HTTP/2 over TLS (ALPN h2), as the image hosts do to the poster loader's manager: it
// answers each request with status 200, the Content-Length it is given and a body, then ends the stream,
// however long the body it announced.
class Http2Peer : public QObject {
  public:
    Http2Peer(QByteArray announced, QByteArray body)
        : announced_(std::move(announced)), body_(std::move(body)) {
        QSslConfiguration serving = QSslConfiguration::defaultConfiguration();
        serving.setLocalCertificate(QSslCertificate(qm::test::testData(QStringLiteral("tls/localhost.crt"))));
        serving.setPrivateKey(QSslKey(qm::test::testData(QStringLiteral("tls/localhost.key")), QSsl::Rsa));
        serving.setAllowedNextProtocols({QByteArrayLiteral("h2")});
        server_.setSslConfiguration(serving);
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                socket->write(frame(kSettings, 0, 0, {}));
                auto in = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, in] { read(socket, *in); });
            }
        });
    }
    QUrl url(const char* path) const {
        return QUrl(
            QStringLiteral("https://localhost:%1%2").arg(server_.serverPort()).arg(QLatin1String(path)));
    }
    int answered = 0;

  private:
    static constexpr quint8 kData = 0, kHeaders = 1, kSettings = 4;
    static QByteArray frame(quint8 type, quint8 flags, quint32 stream, const QByteArray& payload) {
        const auto size = quint32(payload.size());
        const char head[9] = {char(size >> 16),   char(size >> 8),   char(size),
                              char(type),         char(flags),       char(stream >> 24),
                              char(stream >> 16), char(stream >> 8), char(stream)};
        return QByteArray(head, 9) + payload;
    }
    // A header by its name's index in the static table, its value as it is (not indexed, not Huffman-coded).
    static QByteArray literal(int nameIndex, const QByteArray& value) {
        return QByteArray(1, char(0x0f)) + char(nameIndex - 15) + char(value.size()) + value;
    }
    void read(QTcpSocket* socket, QByteArray& in) {
        in += socket->readAll();
        if (in.startsWith("PRI * HTTP/2.0")) {
            if (in.size() < 24) return;
            in.remove(0, 24);
        }
        while (in.size() >= 9) {
            const auto* p = reinterpret_cast<const uchar*>(in.constData());
            const qsizetype size = (p[0] << 16) | (p[1] << 8) | p[2];
            if (in.size() < 9 + size) return;
            const quint8 type = p[3];
            const quint8 flags = p[4];
            const quint32 stream = ((p[5] & 0x7f) << 24) | (p[6] << 16) | (p[7] << 8) | p[8];
            in.remove(0, 9 + size);
            if (type == kSettings && !(flags & 1)) socket->write(frame(kSettings, 1, 0, {})); // its ACK
            if (type == kHeaders && (flags & 4)) answer(socket, stream);
        }
    }
    void answer(QTcpSocket* socket, quint32 stream) {
        ++answered;
        // ":status: 200" from the static table, then content-length (28) and cache-control (24).
        socket->write(
            frame(kHeaders, 4, stream,
                  "\x88" + literal(28, announced_) + literal(24, QByteArrayLiteral("max-age=3600"))));
        for (qsizetype at = 0; at < body_.size(); at += 16384)
            socket->write(frame(kData, at + 16384 >= body_.size() ? 1 : 0, stream, body_.mid(at, 16384)));
    }
    QSslServer server_;
    QByteArray announced_;
    QByteArray body_;
};

// The poster loader's manager keeps its disk cache and speaks HTTP/2 to a host that offers it. A stream
// that ends short of its Content-Length fails there too (the toolkit calls it a whole answer every time),
// and the cache keeps none of it; an HTTP/1.1 body cut short fails as on the pool.
TEST_F(HttpTest, TheManagersPathFailsABodyCutShortAndCachesNoneOfIt) {
    if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS back end";
    QTemporaryDir cacheFolder;
    QNetworkAccessManager nam;
    auto* cache = new QNetworkDiskCache(&nam);
    cache->setCacheDirectory(cacheFolder.path());
    nam.setCache(cache);
    QObject::connect(&nam, &QNetworkAccessManager::sslErrors, &nam,
                     [](QNetworkReply* reply, const QList<QSslError>&) { reply->ignoreSslErrors(); });
    qm::HttpClient manager = qm::HttpClient::overManager(&nam, &clock);
    const auto failureOf = [&](const QUrl& url) {
        try {
            const auto response = qm::test::runTask(manager.send(HttpRequest(url)));
            ADD_FAILURE() << "a " << response.body.size() << "-byte body came as a whole answer";
        } catch (const HttpError& e) {
            return e.kind();
        }
        return HttpError::Case::Network;
    };

    const QByteArray body(20'000, 'p');
    Http2Peer whole(QByteArray::number(body.size()), body);
    const auto got = qm::test::runTask(manager.send(HttpRequest(whole.url("/whole.jpg"))));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, body);
    EXPECT_EQ(whole.answered, 1) << "not over HTTP/2";
    EXPECT_TRUE(cache->metaData(whole.url("/whole.jpg")).isValid()) << "a whole answer is cached";

    Http2Peer cut("100000", body);
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(failureOf(cut.url("/cut.jpg")), HttpError::Case::Network);
    EXPECT_EQ(cut.answered, 3) << "served from the cache";
    EXPECT_FALSE(cache->metaData(cut.url("/cut.jpg")).isValid());

    server.on("GET", QStringLiteral("/cut"))
        .reply(Reply::text(QByteArray(1'000'000, 'a')).as(Reply::Behavior::CloseMidBody));
    for (int attempt = 0; attempt < 20; ++attempt)
        EXPECT_EQ(failureOf(server.url(QStringLiteral("/cut"))), HttpError::Case::Network);
}

// A service that is away shows in the program's log: each host that cannot be reached is said once per
// run for each cause, with the host and the cause; an engine's expected absence (logFailure off) is not.
TEST_F(HttpTest, AnUnreachableHostIsSaidOncePerRunForEachCause) {
    QStringList said;
    qm::setUnreachableLog([&said](const QString& line) { said << line; });
    quint16 closedPort = 0;
    {
        FakeHttpServer gone;
        closedPort = gone.port();
    }
    const QUrl refused(QStringLiteral("http://127.0.0.1:%1/private?apikey=SECRET").arg(closedPort));
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(failure(HttpRequest(refused)), HttpError::Case::Network);
    HttpRequest engine(refused);
    engine.logFailure = false;
    EXPECT_EQ(failure(engine), HttpError::Case::Network);
    server.on("GET", QStringLiteral("/slow")).reply(Reply::stall(Reply::Behavior::StallAfterHeaders));
    for (int attempt = 0; attempt < 2; ++attempt) {
        HttpRequest slow(server.url(QStringLiteral("/slow")));
        slow.deadline = 5s;
        auto task = startAndAdvance(slow, 5s);
        EXPECT_THROW(task.result(), HttpError);
    }
    qm::setUnreachableLog({});

    ASSERT_EQ(said.size(), 2) << said.join(u'\n').toStdString();
    EXPECT_TRUE(said[0].startsWith(QStringLiteral("[net] couldn't reach 127.0.0.1: Connection refused")))
        << said[0].toStdString();
    EXPECT_EQ(said[1], QStringLiteral("[net] couldn't reach 127.0.0.1: it took too long to answer"));
    for (const QString& line : said)
        EXPECT_FALSE(line.contains(QStringLiteral("SECRET")) || line.contains(QStringLiteral("private")));
}

QStringList* capturedLog = nullptr;
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (capturedLog) capturedLog->append(message);
}

TEST_F(HttpTest, LogsNeitherQueryNorPathNorHeaders) {
    QStringList log;
    capturedLog = &log;
    QLoggingCategory::setFilterRules(QStringLiteral("qm.platform.http.debug=true"));
    const auto previous = qInstallMessageHandler(captureMessage);
    server.on("GET", QStringLiteral("/realdebrid=SECRETKEY/stream")).reply(Reply::text("ok"));
    HttpRequest request(server.url(QStringLiteral("/realdebrid=SECRETKEY/stream?token=SECRETTOKEN")));
    request.header("Authorization", "Bearer SECRETBEARER");
    run(request);
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    capturedLog = nullptr;

    EXPECT_FALSE(log.isEmpty()) << "the request should be logged";
    for (const QString& line : log)
        EXPECT_FALSE(line.contains(QStringLiteral("SECRET"))) << line.toStdString();
}

} // namespace
