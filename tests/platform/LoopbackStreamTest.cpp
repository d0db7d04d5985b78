#include <gtest/gtest.h>

#include "platform/Http.h"
#include "platform/LoopbackStream.h"
#include "support/FakeHttpServer.h"
#include "support/RunTask.h"

using namespace std::chrono_literals;
using qm::HttpRequest;
using qm::LoopbackStream;
using qm::test::FakeHttpServer;
using Reply = FakeHttpServer::Reply;

namespace {

class LoopbackStreamTest : public ::testing::Test {
  protected:
    LoopbackStreamTest() {
        for (int i = 0; i < 300000; ++i)
            film.append(char(i * 7 % 251));
        server.on("GET", QStringLiteral("/realdebrid=K3Y/film.mkv")).file(film, "video/x-matroska");
        server.on("GET", QStringLiteral("/moved.mkv")).reply(Reply::redirect("/realdebrid=K3Y/film.mkv"));
        server.on("GET", QStringLiteral("/denied.mkv")).reply(Reply::withStatus(403, "no"));
    }
    qm::HttpResponse get(const QString& address, const QByteArray& method = "GET", const QByteArray& range = {}) {
        HttpRequest request{QUrl(address), method};
        if (!range.isEmpty()) request.header("Range", range);
        request.header("User-Agent", "tool/1");
        return qm::test::runTask(client.send(std::move(request)));
    }

    qm::VirtualClock clock;
    FakeHttpServer server{&clock};
    qm::HttpClient client{nullptr, &clock};
    QByteArray film;
};

TEST_F(LoopbackStreamTest, ServesTheStreamOnALoopbackAddressOfItsOwn) {
    const auto stream = LoopbackStream::open(server.url(QStringLiteral("/realdebrid=K3Y/film.mkv")));
    ASSERT_TRUE(stream);
    const QString address = stream->address();
    EXPECT_TRUE(address.startsWith(QStringLiteral("http://127.0.0.1:"))) << address.toStdString();
    EXPECT_TRUE(address.endsWith(QStringLiteral("/stream.mkv"))) << address.toStdString();
    EXPECT_FALSE(address.contains(QStringLiteral("K3Y")));
    EXPECT_NE(LoopbackStream::open(server.url(QStringLiteral("/realdebrid=K3Y/film.mkv")))->address(), address);

    // A range, with its status, length and range, and the reader's own user agent passed on.
    const auto part = get(address, "GET", "bytes=1000-1999");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, film.mid(1000, 1000));
    EXPECT_EQ(part.header("Content-Range"), QByteArray("bytes 1000-1999/300000"));
    EXPECT_EQ(part.header("Content-Type"), QByteArray("video/x-matroska"));
    EXPECT_EQ(server.lastRequest().header("Range"), QByteArray("bytes=1000-1999"));
    EXPECT_EQ(server.lastRequest().header("User-Agent"), QByteArray("tool/1"));
    // The whole file, and its length alone.
    EXPECT_EQ(get(address).body, film);
    const auto head = get(address, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), QByteArray("300000"));

    // Only that one path, and only to read.
    const QUrl other(address);
    EXPECT_EQ(get(other.resolved(QUrl(QStringLiteral("/elsewhere"))).toString()).status, 404);
    EXPECT_EQ(get(address, "DELETE").status, 405);
}

TEST_F(LoopbackStreamTest, RedirectsAreFollowedAndRefusalsPassedOn) {
    const auto moved = LoopbackStream::open(server.url(QStringLiteral("/moved.mkv")));
    const auto part = get(moved->address(), "GET", "bytes=0-99");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, film.left(100));
    EXPECT_EQ(part.header("Location"), QByteArray());

    const auto denied = LoopbackStream::open(server.url(QStringLiteral("/denied.mkv")));
    EXPECT_EQ(get(denied->address()).status, 403);

    const auto gone = LoopbackStream::open(QUrl(QStringLiteral("http://127.0.0.1:9/none.mkv")));
    EXPECT_EQ(get(gone->address()).status, 502);

    EXPECT_FALSE(LoopbackStream::open(QUrl(QStringLiteral("file:///etc/passwd"))));
}

TEST_F(LoopbackStreamTest, ItsConnectionsAndRequestsEndWithIt) {
    server.on("GET", QStringLiteral("/stall.mkv"))
        .reply(Reply::stall(FakeHttpServer::Reply::Behavior::StallAfterHeaders));
    auto stream = LoopbackStream::open(server.url(QStringLiteral("/stall.mkv")));
    auto reading = qm::test::startTask(client.send(HttpRequest(QUrl(stream->address()))));
    ASSERT_TRUE(qm::test::spinUntil([&] { return server.openConnections() > 0; }));
    stream.reset();
    EXPECT_THROW(reading.result(), qm::HttpError);
    EXPECT_TRUE(qm::test::spinUntil([&] { return server.openConnections() == 0; }));
}

} // namespace
