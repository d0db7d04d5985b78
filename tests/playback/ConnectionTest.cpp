/*
 * Checks how the watcher keeps its notification socket: when it opens one, how long it waits
 * between attempts, when it takes a silent connection for dead, and what stopping leaves behind.
 * The test plays the server on scripted sockets, pushing messages, closing them or answering
 * pings, while advance() moves a recorded clock. The expected times follow from two rhythms: a
 * tick every 25 s, counted from a socket's opening, and the wait before a reconnect, which starts
 * at 1 s and doubles up to 30 s.
 */
#include <QUrlQuery>

#include "WatcherFixture.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

class WatcherConnection : public WatcherFixture {};

// Picks the waits between attempts out of all recorded sleeps by leaving out those as long as the
// keep-alive tick. This works because no step of the back-off has that length.
std::vector<Millis> waits(const RecordingClock& clock) {
    std::vector<Millis> out;
    for (const auto& s : clock.sleeps)
        if (s->duration != PlayIntentWatcher::kKeepAliveTick) out.push_back(s->duration);
    return out;
}

TEST_F(WatcherConnection, WithoutATokenNoSocketOpensAndAttemptsBackOffTo30s) {
    config->setToken(QString());
    watcher->start();
    advance(120s);
    EXPECT_TRUE(sockets.isEmpty());
    // The first seven waits add up to 91 s, so at 120 s the eighth is still running. It is listed
    // because a sleep is recorded when it begins.
    EXPECT_EQ(waits(clock), (std::vector<Millis>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

TEST_F(WatcherConnection, TheHandshakeCarriesTheTokenAndOnlyAMessageResetsTheWait) {
    // The address has a path and the https scheme, to show that the path is replaced and the
    // scheme becomes wss.
    config->setPmsURLString(QStringLiteral("https://plex.example:32400/web"));
    watcher->start();
    ScriptedSocket& first = socket();
    EXPECT_TRUE(first.resumed);
    EXPECT_EQ(first.request.url(),
              QUrl(QStringLiteral("wss://plex.example:32400/:/websockets/notifications?X-Plex-Token=") +
                   plex.token));
    EXPECT_EQ(first.request.rawHeader("X-Plex-Product"), "Quillmoor");
    EXPECT_EQ(first.request.rawHeader("X-Plex-Client-Identifier"), config->clientIdentifier().toUtf8());
    EXPECT_EQ(first.request.rawHeader("X-Plex-Token"), plex.token.toUtf8());
    EXPECT_EQ(first.request.transferTimeout(), 60'000);

    // Closed without a message: 1 s, then 2 s; a connection that delivered something: 1 s again.
    first.close();
    advance(1s);
    ASSERT_EQ(sockets.size(), 2);
    sockets.last()->close();
    advance(2s);
    ASSERT_EQ(sockets.size(), 3);
    sockets.last()->push("{}");
    sockets.last()->close();
    advance(1s);
    ASSERT_EQ(sockets.size(), 4);
    // The waits were 1 s, 2 s and, after the message, 1 s again, which puts the fourth opening at
    // 4 s.
    EXPECT_EQ(sockets.last()->openedAt, 4s);
    // A socket the other side closed is still cancelled by the watcher, once, with the WebSocket
    // code for going away.
    EXPECT_EQ(first.cancels, QList<int>{1001});
}

TEST_F(WatcherConnection, SilenceOfExactly60sIsStillAliveAndAnsweredPingsKeepItOpen) {
    const struct {
        Millis lastMessage;
        bool answerPongs;
        std::optional<Millis> closedAt;
    } cases[] = {
        {15s, false, 100s},        // 60 s at the 75 s tick: alive; 85 s at 100 s
        {14'999ms, false, 75s},    // 60.001 s at the 75 s tick
        {0ms, true, std::nullopt}, // every pong counts as life
    };
    for (const auto& c : cases) {
        sockets.clear();
        make();
        // The clock runs on from case to case, so the times are measured from each case's own
        // start.
        const Millis start = clock.monotonic();
        watcher->start();
        ScriptedSocket& s = socket();
        if (c.lastMessage > 0ms) {
            advance(c.lastMessage);
            s.push(R"({"NotificationContainer":{}})");
        }
        // Steps of one second keep a pong within a second of its ping. The 300 s cap ends the case
        // whose socket is meant to stay open.
        while (clock.monotonic() - start < 300s && s.cancels.isEmpty()) {
            advance(1s);
            if (c.answerPongs)
                for (auto& pong : std::exchange(s.pings, {}))
                    pong(std::nullopt);
        }
        EXPECT_EQ(s.cancelledAt ? std::optional<Millis>(*s.cancelledAt - start) : std::nullopt, c.closedAt)
            << c.lastMessage.count();
        // The fallback value lets the case without a cancel pass; where there was one, its code
        // must be 1001.
        EXPECT_EQ(s.cancels.value(0, 1001), 1001);
        watcher->stop();
    }
}

TEST_F(WatcherConnection, APongOfAReplacedSocketChangesNothing) {
    watcher->start();
    ScriptedSocket& first = socket();
    advance(25s);
    // The ping of the first tick is deliberately left unanswered, so its callback can be used
    // after the socket has been replaced.
    ASSERT_EQ(first.pings.size(), 1);
    first.close();
    advance(1s);
    ASSERT_EQ(sockets.size(), 2);
    ScriptedSocket& second = *sockets.last();
    advance(24s); // t = 50
    first.pings.takeFirst()(std::nullopt);
    settle();
    // The second socket last showed life when it opened (26 s): its 101 s tick finds 75 s of silence.
    advance(51s);
    // Had the old pong at 50 s counted for this socket, the silence at 101 s would be only 51 s
    // and the socket would still be open.
    EXPECT_EQ(second.cancelledAt, 101s);
    EXPECT_EQ(second.cancels.value(0), 1001);

    // An error answer of an old ping does not close the current socket either (no message came, so the
    // wait had doubled to 2 s).
    advance(2s);
    ASSERT_EQ(sockets.size(), 3);
    second.pings.takeFirst()(QStringLiteral("gone"));
    settle();
    EXPECT_TRUE(sockets.last()->cancels.isEmpty());
    // Its own ping's error closes it at once.
    advance(25s);
    sockets.last()->pings.takeFirst()(QStringLiteral("gone"));
    settle();
    // The third socket opened at 103 s, after the 2 s wait, so its first ping goes out, and fails,
    // at 128 s.
    EXPECT_EQ(sockets.last()->cancelledAt, 128s);
}

TEST_F(WatcherConnection, ANewServerAddressOrTokenClosesTheSocketAtTheNextTick) {
    for (const bool newToken : {false, true}) {
        sockets.clear();
        make();
        watcher->start();
        ScriptedSocket& s = socket();
        advance(10s);
        if (newToken)
            config->setToken(QStringLiteral("OTHER"));
        else
            config->setPmsURLString(QStringLiteral("http://127.0.0.2:%1").arg(notifications.port()));
        // Brings the time to 26 s: the tick at 25 s notices the change and closes the socket, and
        // the new one opens after the 1 s wait.
        advance(16s);
        EXPECT_EQ(s.cancelledAt, s.openedAt + 25s) << newToken;
        EXPECT_EQ(s.cancels.value(0), 1001);
        ASSERT_EQ(sockets.size(), 2);
        const QUrl url = sockets.last()->request.url();
        // The new socket must use the changed setting and keep the other one as it was.
        EXPECT_EQ(QUrlQuery(url).queryItemValue(QStringLiteral("X-Plex-Token")),
                  newToken ? QStringLiteral("OTHER") : plex.token);
        EXPECT_EQ(url.host(), newToken ? QStringLiteral("127.0.0.1") : QStringLiteral("127.0.0.2"));
        watcher->stop();
        // Both rounds share one configuration, so the changes are undone before the next.
        config->setToken(plex.token);
        config->setPmsURLString(notifications.serverURL().toString());
    }
}

TEST_F(WatcherConnection, StartTwiceIsOneConnectionAndStopEndsEveryTask) {
    const QString film = filmName(1);
    addTitle(film);
    const QString key = addFilmItem(film);
    watcher->start();
    watcher->start();
    settle();
    ASSERT_EQ(sockets.size(), 1);
    frame(FakePlexNotifications::playing(key, QStringLiteral("playing")));
    play(key, QStringLiteral("playing"), 600'000);
    advance(10s);
    ASSERT_TRUE(watcher->isMonitoring());
    ASSERT_TRUE(playbackActive());
    EXPECT_EQ(watcher->inSession, QSet<QString>{film});
    Q_EMIT wake.woke(); // one observer: one look at the sessions
    // Counted after the signal but before the event loop has run, so the request it causes is not
    // included yet. A second observer left by the second start() would make it two.
    const int before = sessionRequests();
    settle();
    EXPECT_EQ(sessionRequests(), before + 1);
    advance(1s); // the wake closed the socket; the loop reconnects
    ASSERT_EQ(sockets.size(), 2);

    // Emptied here so that the list compared below holds only what stop() sends.
    engines.clear();
    watcher->stop();
    EXPECT_FALSE(playbackActive());
    EXPECT_TRUE(watcher->inSession.isEmpty());
    EXPECT_EQ(sockets.last()->cancels, QList<int>{1001});
    settle();
    // No keep-alive tick, reconnect wait or other sleep may outlive stop().
    EXPECT_EQ(clock.inner.sleeperCount(), 0);
    EXPECT_EQ(engines.calls(), (QList<FakeEngineControl::Call>{
                                   {QStringLiteral("films"), QStringLiteral("control/playback"),
                                    QJsonObject{{QStringLiteral("active"), false}}},
                                   {QStringLiteral("series"), QStringLiteral("control/playback"),
                                    QJsonObject{{QStringLiteral("active"), false}}},
                               }));
    const int requests = plex.server().requestCount();
    Q_EMIT wake.woke();
    // Far longer than the longest wait of 30 s, so a surviving loop or observer would have shown
    // itself by a request or a new socket.
    advance(300s);
    EXPECT_EQ(plex.server().requestCount(), requests);
    EXPECT_EQ(sockets.size(), 2);
    EXPECT_FALSE(watcher->isStarted());
}

} // namespace
} // namespace qm::test
