/*
 * Sends requests through the platform's HTTP client to a fake server and checks what comes back.
 * Each test starts its own server, registers routes on it and then fetches their URLs, so the
 * routes must exist before the first request. The last test hands one virtual clock to both server
 * and client, which lets a long delay pass without waiting for it.
 */
#include <gtest/gtest.h>

#include "platform/Http.h"
#include "support/FakeHttpServer.h"
#include "support/RunTask.h"

using namespace std::chrono_literals;
using qm::HttpRequest;
using qm::test::FakeHttpServer;
using Reply = FakeHttpServer::Reply;

namespace {

qm::HttpResponse get(const QUrl& url, qm::HttpHeaders headers = {}, QByteArray method = "GET") {
    HttpRequest request(url, std::move(method));
    request.headers = std::move(headers);
    return qm::test::runTask(qm::httpRequest(request));
}

TEST(FakeHttpServer, ServesFileRangesLikeAStreamHost) {
    FakeHttpServer server;
    server.on("GET", QStringLiteral("/file.mkv")).file("0123456789", "video/x-matroska");
    const struct {
        const char* range;
        int status;
        const char* body;
        const char* contentRange;
    } cases[] = {
        {"", 200, "0123456789", ""},
        {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"items=1-2", 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        qm::HttpHeaders headers;
        if (*c.range) headers.append(std::pair<QByteArray, QByteArray>("Range", c.range));
        const auto response = get(server.url(QStringLiteral("/file.mkv")), headers);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, QByteArray(c.body));
        EXPECT_EQ(response.header("Content-Range"), QByteArray(c.contentRange));
    }
    // The route was registered for GET, and a HEAD request must be answered from it too: the
    // length of the ten bytes, but no body.
    const auto head = get(server.url(QStringLiteral("/file.mkv")), {}, "HEAD");
    EXPECT_EQ(head.header("Content-Length"), QByteArray("10"));
    EXPECT_EQ(head.header("Accept-Ranges"), QByteArray("bytes"));
    EXPECT_TRUE(head.body.isEmpty());

    // Registering the same method and path again must win over the first route, or this request
    // would still get 206 and four bytes.
    server.on("GET", QStringLiteral("/file.mkv")).file("0123456789").ignoreRange();
    const auto ignored = get(server.url(QStringLiteral("/file.mkv")), {{"Range", "bytes=2-5"}});
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body.size(), 10);
}

TEST(FakeHttpServer, ScriptedSequencesHandlersAndRouteKinds) {
    FakeHttpServer server;
    auto& flaky = server.on("GET", QStringLiteral("/status"))
                      .replies({Reply::withStatus(503), Reply::json("{\"ok\":true}")});
    // mid(8) drops the eight characters of "/stream/", so the request below gets back
    // "movie/tt1.json".
    server.onPrefix("GET", QStringLiteral("/stream/")).handle([](const FakeHttpServer::Request& r) {
        return Reply::text(r.path.mid(8).toUtf8());
    });
    server.onRegex("", QStringLiteral("^/v\\d+/ping$")).reply(Reply::text("pong"));

    EXPECT_EQ(get(server.url(QStringLiteral("/status"))).status, 503);
    EXPECT_EQ(get(server.url(QStringLiteral("/status"))).status, 200);
    EXPECT_EQ(get(server.url(QStringLiteral("/status"))).status, 200); // the last reply repeats
    EXPECT_EQ(flaky.hits(), 3);
    EXPECT_EQ(get(server.url(QStringLiteral("/stream/movie/tt1.json"))).body, QByteArray("movie/tt1.json"));
    EXPECT_EQ(get(server.url(QStringLiteral("/v2/ping")), {}, "DELETE").body, QByteArray("pong"));
    EXPECT_EQ(get(server.url(QStringLiteral("/v2/pingx"))).status, 404);
    // Three for /status, one for the stream and two for the pings: the request that got 404 counts
    // too.
    EXPECT_EQ(server.requestCount(), 6);
}

TEST(FakeHttpServer, DelayedReplyWaitsForTheClock) {
    qm::VirtualClock clock;
    FakeHttpServer server(&clock);
    server.on("GET", QStringLiteral("/later")).reply(Reply::text("late").after(30s));
    qm::HttpClient client(nullptr, &clock);
    HttpRequest request(server.url(QStringLiteral("/later")));
    // Twice the delay, so moving the clock by 30s cannot end the request as idle.
    request.idleTimeout = 60s;
    auto task = qm::test::startTask(client.send(request));
    // The clock may move only once the request has arrived; moved earlier, the 30s would be gone
    // before the delay began.
    ASSERT_TRUE(qm::test::spinUntil([&] { return server.requestCount() == 1; }));
    EXPECT_FALSE(qm::test::spinUntil([&] { return task.done(); }, 50ms));
    clock.advance(30s);
    EXPECT_EQ(task.result().body, QByteArray("late"));
}

} // namespace
