/*
 * Drives WebNotificationSocket over real loopback connections to a fake Plex notification server,
 * first on its own and then underneath a watcher. Two kinds of time meet here: network traffic
 * really happens and is awaited with spinUntil, while the watcher's back-off and keep-alive run on
 * a test clock moved with advance(). A watcher test therefore sets the server's behaviour first,
 * advances the clock to let the next attempt run, and then spins until the server has seen it.
 */
#include <QJsonDocument>
#include <QUrlQuery>

#include "WatcherFixture.h"
#include "playback/WebNotificationSocket.h"
#include "support/Printers.h"
#include "support/RunTask.h"
#include "support/TestData.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Message = NotificationSocket::Message;

// The token goes into the query here, while the watcher tests below find it in a header; the
// server accepts either.
QNetworkRequest handshake(const FakePlexNotifications& server, const QString& token) {
    QUrl url(QStringLiteral("ws://127.0.0.1:%1/:/websockets/notifications").arg(server.port()));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("X-Plex-Token"), token);
    url.setQuery(query);
    return QNetworkRequest(url);
}

// What a receive gives: the message's bytes, or "closed".
QByteArray next(NotificationSocket& socket) {
    // Closed becomes a value so that a test can compare the end of a connection like any other
    // result. The prefix keeps a text and a binary message with equal bytes apart.
    try {
        const Message m = runTask(socket.receive(CancelToken()));
        return (m.kind == Message::Kind::data ? "data:" : "text:") + m.bytes;
    } catch (const NotificationSocket::Closed&) {
        return "closed";
    }
}

TEST(WebNotificationSocket, MessagesPongsAndCloses) {
    FakePlexNotifications server;
    WebNotificationSocket socket(handshake(server, server.token));
    socket.resume();
    ASSERT_TRUE(spinUntil([&] { return server.openConnections() == 1; }));
    server.sendText(R"({"NotificationContainer":{}})");
    server.sendBinary("\x01\x02");
    // Both messages went out before the first receive, so they must be kept and handed over in
    // order.
    EXPECT_EQ(next(socket), QByteArray(R"(text:{"NotificationContainer":{}})"));
    EXPECT_EQ(next(socket), QByteArray("data:\x01\x02"));

    // The outer optional tells whether the callback has run, the inner one carries its error: no
    // inner value means the pong came.
    std::optional<std::optional<QString>> pong;
    socket.sendPing([&](std::optional<QString> error) { pong = error; });
    ASSERT_TRUE(spinUntil([&] { return pong.has_value(); }));
    EXPECT_EQ(*pong, std::nullopt);

    socket.cancel(1001);
    EXPECT_EQ(next(socket), QByteArray("closed"));
    ASSERT_TRUE(spinUntil([&] { return !server.closeCodes().isEmpty(); }));
    EXPECT_EQ(server.closeCodes(), QList<int>{1001});
}

TEST(WebNotificationSocket, RefusalsSilentServersAndOversizedMessagesEndIt) {
    FakePlexNotifications server;
    {
        WebNotificationSocket refused(handshake(server, QStringLiteral("wrong")));
        refused.resume();
        EXPECT_EQ(next(refused), QByteArray("closed"));
        EXPECT_FALSE(server.handshakes().value(0).accepted);
    }
    {
        server.answerPings = false;
        WebNotificationSocket quiet(handshake(server, server.token));
        quiet.resume();
        ASSERT_TRUE(spinUntil([&] { return server.openConnections() == 1; }));
        std::optional<std::optional<QString>> pong;
        quiet.sendPing([&](std::optional<QString> error) { pong = error; });
        // Once the ping is known to have arrived, the missing callback below means an unanswered
        // ping, not an unsent one.
        ASSERT_TRUE(spinUntil([&] { return server.pingsReceived() == 1; }));
        EXPECT_FALSE(pong.has_value()); // never answered
        server.closeAll(1000);
        EXPECT_EQ(next(quiet), QByteArray("closed"));
        // No spin here: the callback must have run by the time receive() reports the end.
        ASSERT_TRUE(pong.has_value());
        EXPECT_TRUE(pong->has_value()); // the connection ended first
    }
    {
        server.answerPings = true;
        // The blocks share one server whose list of close codes grows, so this count tells the new
        // close from earlier ones.
        const qsizetype closesBefore = server.closeCodes().size();
        WebNotificationSocket small(handshake(server, server.token), 1024);
        small.resume();
        ASSERT_TRUE(spinUntil([&] { return server.openConnections() == 1; }));
        // The limit is inclusive: 1024 bytes arrive, 1025 end the connection with 1009, the
        // WebSocket code for a message too big.
        server.sendText(QByteArray(1024, 'x'));
        server.sendText(QByteArray(1025, 'x'));
        EXPECT_EQ(next(small), "text:" + QByteArray(1024, 'x'));
        EXPECT_EQ(next(small), QByteArray("closed"));
        ASSERT_TRUE(spinUntil([&] { return server.closeCodes().size() > closesBefore; }))
            << server.closeCodes().size();
        EXPECT_EQ(server.closeCodes().last(), 1009);
    }
}

class WatcherOverWebSockets : public WatcherFixture {
  protected:
    // The watcher is made here but started by each test, which can first set how the server
    // behaves.
    WatcherOverWebSockets() { make(true); }
    // Until the connection loop waits out its back-off of `wait`.
    void untilWaiting(Millis wait) {
        // Length and moment must both match: a pause of the right length whose `at` differs from
        // the clock's present reading does not count.
        ASSERT_TRUE(spinUntil([&] {
            const auto pause = clock.pendingPause(wait);
            return pause && pause->duration == wait && pause->at == clock.monotonic();
        })) << wait.count();
    }
};

TEST_F(WatcherOverWebSockets, RefusedHandshakesAreRetriedWithTheGrowingWait) {
    notifications.refuseAll = true;
    watcher->start();
    untilWaiting(1s);
    advance(1s);
    untilWaiting(2s);
    // Lifted before the 2 s pass, because the third attempt starts when they end. Two refusals and
    // this one make 3 handshakes.
    notifications.refuseAll = false;
    advance(2s);
    ASSERT_TRUE(spinUntil([&] { return notifications.openConnections() == 1; }));
    ASSERT_EQ(notifications.handshakes().size(), 3);
    const auto& accepted = notifications.handshakes().last();
    EXPECT_TRUE(accepted.accepted);
    EXPECT_EQ(accepted.path, QStringLiteral("/:/websockets/notifications"));
    EXPECT_EQ(accepted.header("X-Plex-Token"), plex.token.toUtf8());
    EXPECT_EQ(accepted.header("X-Plex-Product"), "Quillmoor");
}

TEST_F(WatcherOverWebSockets, AHandshakeNeverAnsweredIsGivenUpByTheKeepAlive) {
    notifications.stallHandshakes = true;
    watcher->start();
    ASSERT_TRUE(spinUntil([&] { return notifications.handshakes().size() == 1; }));
    advance(50s);
    EXPECT_EQ(clock.pendingPause(1s), nullptr); // still waiting for the answer
    advance(25s);                               // 75 s without a sign of life
    untilWaiting(1s);
    notifications.stallHandshakes = false;
    advance(1s);
    ASSERT_TRUE(spinUntil([&] { return notifications.openConnections() == 1; }));
}

TEST_F(WatcherOverWebSockets, NoiseKeepsTheConnectionAndBinaryNoticesAct) {
    const QString film = filmName(1);
    addTitle(film);
    const QString key = addFilmItem(film);
    watcher->start();
    ASSERT_TRUE(spinUntil([&] { return notifications.openConnections() == 1; }));

    const QJsonArray reference =
        QJsonDocument::fromJson(testData(QStringLiteral("plex/ws_notifications.json"))).array();
    for (const int noise : {4, 5, 11}) // a section scan, a progress line, a status line
        notifications.sendText(QJsonDocument(reference.at(noise).toObject()).toJson(QJsonDocument::Compact));
    notifications.sendText("{}");
    notifications.sendText("this is not JSON");
    // Sent behind the noise on the same connection, so its effect shows that the noise did not
    // stop the loop. The test clock stands still meanwhile, hence the exact match with now().
    notifications.sendBinary(FakePlexNotifications::timeline(2));
    ASSERT_TRUE(spinUntil([&] { return watcher->lastTimelineEvent == clock.now(); }));
    notifications.sendBinary(FakePlexNotifications::playing(key, QStringLiteral("playing")));
    ASSERT_TRUE(spinUntil(
        [&] { return !calls(QStringLiteral("films"), QStringLiteral("control/boost")).isEmpty(); }));
    EXPECT_EQ(calls(QStringLiteral("films"), QStringLiteral("control/prewarm")), QStringList{film});
    EXPECT_EQ(notifications.openConnections(), 1);
    // An open connection could also be a replacement for a dropped one; a single accepted
    // handshake rules that out.
    EXPECT_EQ(notifications.acceptedHandshakes(), 1);

    // The server goes away: a connection that delivered notices is tried again after 1 s.
    notifications.closeAll(1001);
    untilWaiting(1s);
    advance(1s);
    ASSERT_TRUE(spinUntil([&] { return notifications.openConnections() == 1; }));
    EXPECT_EQ(notifications.acceptedHandshakes(), 2);

    // A notice over the size limit ends the connection from our side (it brought no message, so the wait
    // has doubled).
    notifications.sendText(QByteArray(WebNotificationSocket::kMaxMessageBytes + 1, ' '));
    untilWaiting(2s);
    EXPECT_TRUE(spinUntil([&] { return notifications.closeCodes().contains(1009); }));
}

TEST_F(WatcherOverWebSockets, AServerThatWithholdsPongsIsLeftAfterAMinuteOfSilence) {
    notifications.answerPings = false;
    watcher->start();
    ASSERT_TRUE(spinUntil([&] { return notifications.openConnections() == 1; }));
    advance(25s);
    advance(25s);
    ASSERT_TRUE(spinUntil([&] { return notifications.pingsReceived() == 2; }));
    EXPECT_EQ(notifications.openConnections(), 1);
    // After 50 s and two unanswered pings the connection still stood. This step makes it 75 s, and
    // the watcher closes with 1001 itself before it backs off.
    advance(25s);
    ASSERT_TRUE(spinUntil([&] { return notifications.closeCodes() == QList<int>{1001}; }));
    untilWaiting(1s);
    advance(1s);
    ASSERT_TRUE(spinUntil([&] { return notifications.openConnections() == 1; }));
    EXPECT_EQ(notifications.acceptedHandshakes(), 2);
}

} // namespace
} // namespace qm::test
