// Measuring a link: 48 MiB asked, 16 MiB of warm-up, 32 MiB timed, from a server that delivers the
// timed part after a pause on a virtual clock.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cmath>
#include <limits>

#include "platform/HttpConnectionPool.h"
#include "publish/LinkSpeed.h"
#include "resolve/ResolveWorld.h"
#include "support/FakeHttpServer.h"
#include "support/RunTask.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using Reply = FakeHttpServer::Reply;

constexpr qint64 MiB = 1024 * 1024;

// A stopwatch that counts its readings, so a test knows when the measurement took its start.
class Stopwatch final : public Clock {
  public:
    VirtualClock inner;
    mutable int readings = 0;
    QDateTime now() const override { return inner.now(); }
    Millis monotonic() const override {
        ++readings;
        return inner.monotonic();
    }
    QCoro::Task<void> sleep(Millis duration, CancelToken token) override {
        return inner.sleep(duration, token);
    }
};

class LinkSpeedTest : public ::testing::Test {
  protected:
    VirtualClock httpClock; // the request's time-outs
    VirtualClock linkClock; // the server's pauses
    Stopwatch stopwatch;
    FakeHttpServer server{&linkClock};
    HttpClient http{nullptr, &httpClock};

    // A file of `size` bytes sent 16 MiB at a time, each piece once the link's clock moved on.
    QUrl slowFile(const QString& path, qint64 size, bool honoursRange = true) {
        server.on("GET", path).file(QByteArray(size, 'v')).ignoreRange(!honoursRange).throttle(16 * MiB, 1ms);
        return server.url(path);
    }
    // Samples the link, letting `timed` pass on the stopwatch once the warm-up is in.
    std::optional<double> sample(const QUrl& url, Millis timed) {
        stopwatch.readings = 0;
        auto task = test::startTask(sampleLinkSpeed(url, http, &stopwatch));
        EXPECT_TRUE(test::spinUntil([&] {
            linkClock.advance(1ms); // the warm-up
            return stopwatch.readings > 0 || task.done();
        }));
        if (task.done()) return task.result();
        stopwatch.inner.advance(timed);
        EXPECT_TRUE(test::spinUntil([&] {
            linkClock.advance(1ms); // the rest of the file
            return task.done();
        }));
        return task.result();
    }
};

TEST_F(LinkSpeedTest, TheTimedSpanGivesTheSpeed) {
    const QUrl url = slowFile(QStringLiteral("/film.mkv"), 60 * MiB);
    // 32 MiB in 8192 ms: 268435456 bits / 8.192 s.
    const auto speed = sample(url, 8192ms);
    ASSERT_TRUE(speed);
    EXPECT_DOUBLE_EQ(*speed, 268435456.0 / 8.192 / 1e6);
    EXPECT_EQ(server.lastRequest().header("Range"), QByteArray("bytes=0-50331647"));

    // A server that ignores the range is measured the same way, and read no further than 48 MiB.
    const auto whole = sample(slowFile(QStringLiteral("/whole.mkv"), 64 * MiB, false), 4096ms);
    ASSERT_TRUE(whole);
    EXPECT_DOUBLE_EQ(*whole, 268435456.0 / 4.096 / 1e6);

    // No time on the stopwatch at all: an infinite speed.
    server.on("GET", QStringLiteral("/fast.mkv")).file(QByteArray(48 * MiB, 'v'));
    const auto fast =
        test::runTask(sampleLinkSpeed(server.url(QStringLiteral("/fast.mkv")), http, &stopwatch));
    ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, std::numeric_limits<double>::infinity());
}

TEST_F(LinkSpeedTest, FailuresGiveNoSpeed) {
    server.on("GET", QStringLiteral("/short.mkv")).file(QByteArray(40 * MiB, 'v'));
    server.on("GET", QStringLiteral("/gone.mkv")).reply(Reply::withStatus(404, QByteArray(50 * MiB, 'e')));
    server.on("GET", QStringLiteral("/cut.mkv"))
        .reply(Reply::withStatus(206, QByteArray(48 * MiB, 'v')).as(Reply::Behavior::CloseMidBody));
    for (const char* path : {"/short.mkv", "/gone.mkv", "/cut.mkv"})
        EXPECT_FALSE(test::runTask(sampleLinkSpeed(server.url(QString::fromLatin1(path)), http, &stopwatch)))
            << path;
    EXPECT_FALSE(
        test::runTask(sampleLinkSpeed(QUrl(QStringLiteral("ftp://host/film.mkv")), http, &stopwatch)));

    // 20 s without data end it; 1 ms less does not.
    // (Silent before its headers, so that no late-seen activity moves the start of the silence.)
    server.on("GET", QStringLiteral("/stalled.mkv")).reply(Reply::stall());
    EXPECT_FALSE(
        test::runToTimeout(sampleLinkSpeed(server.url(QStringLiteral("/stalled.mkv")), http, &stopwatch),
                           httpClock, server, 20s)
            .result());

    // Cancelled: no speed, and the transfer ends.
    CancelToken token;
    auto cancelled =
        test::startTask(sampleLinkSpeed(server.url(QStringLiteral("/stalled.mkv")), http, &stopwatch, token));
    ASSERT_TRUE(
        test::spinUntil([&] { return server.requestsTo(QStringLiteral("/stalled.mkv")).size() == 2; }));
    token.cancel();
    EXPECT_FALSE(cancelled.result());
}

// However steadily a link trickles, the sample ends 600 s after it started.
TEST_F(LinkSpeedTest, TheSampleHasAWholeDeadline) {
    constexpr qint64 piece = MiB / 4;
    FakeHttpServer trickling(&httpClock);
    trickling.on("GET", QStringLiteral("/film.mkv")).file(QByteArray(48 * MiB, 'v')).throttle(piece, 10s);
    // A pool of the test's own, so that the test sees each piece reach the request before it moves the
    // clock on: a piece every 10 s is never 20 s of silence.
    qm::HttpConnectionPool nam;
    auto task = test::startTask(sampleLinkSpeed(trickling.url(QStringLiteral("/film.mkv")),
                                                HttpClient(&nam, &httpClock), &stopwatch));
    qm::HttpReply* reply = nullptr;
    ASSERT_TRUE(test::spinUntil([&] { return (reply = nam.findChild<qm::HttpReply*>()) != nullptr; }));
    ASSERT_TRUE(test::spinUntil([&] { return trickling.requestCount() == 1; }));
    // Any data seen after a move of the clock is activity at that moment.
    int reads = 0;
    QObject::connect(reply, &QIODevice::readyRead, [&] { ++reads; });
    for (int pieces = 1; pieces < 60; ++pieces) {
        const int before = reads;
        httpClock.advance(10s);
        ASSERT_TRUE(test::spinUntil([&] { return reads > before; })) << pieces;
    }
    httpClock.advance(10s - 1ms);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(task.done());
    httpClock.advance(1ms);
    EXPECT_FALSE(task.result());
}

TEST_F(LinkSpeedTest, LinksAreTriedInTurnUntilOneGivesASpeed) {
    server.on("GET", QStringLiteral("/a")).reply(Reply::withStatus(404));
    server.on("GET", QStringLiteral("/b")).file(QByteArray(48 * MiB, 'v'));
    server.on("GET", QStringLiteral("/c")).file(QByteArray(48 * MiB, 'v'));
    const QList<QUrl> links{server.url(QStringLiteral("/a")), server.url(QStringLiteral("/b")),
                            server.url(QStringLiteral("/c"))};
    EXPECT_TRUE(test::runTask(measureLinkSpeed(links, http, &stopwatch)));
    EXPECT_EQ(server.requestsTo(QStringLiteral("/b")).size(), 1);
    EXPECT_TRUE(server.requestsTo(QStringLiteral("/c")).isEmpty());
    EXPECT_FALSE(test::runTask(measureLinkSpeed({links[0]}, http, &stopwatch)));
    EXPECT_FALSE(test::runTask(measureLinkSpeed({}, http, &stopwatch)));
}

TEST(LinkSpeedLine, RoundsTheSpeedAndNamesTheLevelItFits) {
    const struct {
        double mbps;
        const char* line;
    } cases[] = {
        {37.5, "[quality] Real-Debrid speed 38 Mbps \u2014 High fits"},      // 30 after the reserve
        {18.75, "[quality] Real-Debrid speed 19 Mbps \u2014 Balanced fits"}, // exactly 15
        {18.74, "[quality] Real-Debrid speed 19 Mbps \u2014 Fast fits"},
        {31.25, "[quality] Real-Debrid speed 31 Mbps \u2014 High fits"},
        {2.5, "[quality] Real-Debrid speed 3 Mbps \u2014 Fast fits"}, // halves away from zero
        {std::numeric_limits<double>::infinity(), "[quality] Real-Debrid speed inf Mbps \u2014 Best fits"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linkSpeedLine(c.mbps), QString::fromUtf8(c.line)) << c.mbps;
    // A speed beyond any integer is written in full, never through an overflowing conversion.
    const QString huge = linkSpeedLine(1e300);
    EXPECT_TRUE(huge.startsWith(QStringLiteral("[quality] Real-Debrid speed 1000000000")))
        << huge.toStdString();
    EXPECT_TRUE(huge.endsWith(QStringLiteral(" Mbps \u2014 High fits"))) << huge.toStdString();
    EXPECT_EQ(huge.size(), QStringLiteral("[quality] Real-Debrid speed  Mbps \u2014 High fits").size() + 301);
}

} // namespace
} // namespace qm
