/*
 * Drives the watcher against fake Plex and engine servers on a hand-moved clock and checks its
 * session monitor from the first signal to the last poll. A playing signal, or sessions already
 * there at start, sets the monitor going; it then asks Plex for sessions every 10 s and tells both
 * engines whether playback is active. The tests change plex.sessions between calls to advance(),
 * so a change counts only once a later poll has seen it. Results are read back from the recorded
 * engine calls, the log lines, the activity events and the inSession set.
 */
#include <QFile>
#include <QJsonDocument>

#include "WatcherFixture.h"
#include "catalog/CatalogStore.h"
#include "core/CatalogMeta.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Kind = ActivityLog::Event::Kind;

class SessionMonitor : public WatcherFixture {
  protected:
    QString title(const QString& key) { return plex.item(key)->title; }
    QStringList events() const {
        // An event becomes "kind title | detail | imdb". An absent detail or id leaves its place
        // empty, so the separators stay put.
        QStringList out;
        for (const auto& e : activity->events())
            out.append(ActivityLog::kindText(e.kind) + u' ' + e.title + QStringLiteral(" | ") +
                       e.detail.value_or(QString()) + QStringLiteral(" | ") + e.imdb.value_or(QString()));
        return out;
    }
    // Points into plex.sessions, so the pointer is good only until that list changes. A key
    // without a session gives null.
    FakePlexServer::Session* session(const QString& key) {
        for (auto& s : plex.sessions)
            if (s.sessionKey == key) return &s;
        return nullptr;
    }
};

TEST_F(SessionMonitor, APlaySignalWithNothingPlayingPollsForAMinuteThenEnds) {
    const QString film = filmName(1);
    addTitle(film);
    const QString key = addFilmItem(film);
    watcher->start();
    frame(FakePlexNotifications::playing(key, QStringLiteral("buffering")));
    // One true per engine, sent on the signal itself; Plex is not asked for its sessions until the
    // poll at 10 s.
    EXPECT_EQ(playbackCalls(), (QList<bool>{true, true}));
    EXPECT_TRUE(playbackActive());
    advance(10s);
    // The first poll finds no session and withdraws the flag, yet the monitor goes on polling:
    // playback active and monitoring are separate states.
    EXPECT_EQ(playbackCalls(), (QList<bool>{true, true, false, false}));
    EXPECT_FALSE(playbackActive());
    advance(50s);
    EXPECT_TRUE(watcher->isMonitoring()); // exactly 60 s after the signal: one more poll
    advance(10s);
    EXPECT_FALSE(watcher->isMonitoring());
    // The empty polls from 20 to 60 s add no calls. The last pair of false comes from the
    // monitor's end at 70 s.
    EXPECT_EQ(playbackCalls(), (QList<bool>{true, true, false, false, false, false}));
    EXPECT_EQ(sessionRequests(), 1 + 7); // the look at start, then polls at 10 … 70 s
    advance(60s);
    EXPECT_EQ(sessionRequests(), 8);
}

TEST_F(SessionMonitor, AMonitorThatStopEndedLeavesTheNewOneAlone) {
    addTitle(filmName(1));
    const QByteArray playing =
        FakePlexNotifications::playing(addFilmItem(filmName(1)), QStringLiteral("playing"));
    watcher->start();
    frame(playing);
    ASSERT_TRUE(watcher->isMonitoring());
    // Stopped and started again, and a new signal before the old monitor has wound down.
    watcher->stop();
    watcher->start();
    socket().push(playing);
    settle();
    socket().push(playing);
    settle();
    // Taken as a base because both starts have already asked for sessions. Two live monitors would
    // add 2 to it.
    const int before = sessionRequests();
    advance(10s);
    EXPECT_EQ(sessionRequests(), before + 1); // one monitor polls
    EXPECT_TRUE(watcher->isMonitoring());
}

// Ending the monitor includes waiting for the film engine's answer, and the new signal arrives
// during that wait. If it were dropped as "already monitoring", playback would go on with no
// monitor at all.
TEST_F(SessionMonitor, ASignalWhileTheMonitorEndsStartsTheNextOne) {
    addTitle(filmName(1));
    const QByteArray playing =
        FakePlexNotifications::playing(addFilmItem(filmName(1)), QStringLiteral("playing"));
    watcher->start();
    frame(playing);
    advance(60s);
    // The poll at 70 s ends the monitor; the engines take their time to hear it.
    bool held = false;
    engines.films()
        .on("POST", QStringLiteral("/control/playback"))
        .handle([&](const FakeHttpServer::Request&) {
            // std::exchange returns the old value, so the first request is held open and later
            // ones are answered at once.
            if (!std::exchange(held, true)) return FakeHttpServer::Reply::stall();
            return FakeHttpServer::Reply::json(QByteArrayLiteral("{}"));
        });
    const auto heard = [&] { return engines.films().requestsTo(QStringLiteral("/control/playback")).size(); };
    const qsizetype before = heard();
    clock.inner.advance(10s);
    ASSERT_TRUE(spinUntil([&] { return heard() == before + 1; }));
    socket().push(playing); // Plex plays again meanwhile
    timeOutHeldRequest();
    EXPECT_TRUE(watcher->isMonitoring());
    EXPECT_TRUE(playbackActive());
    const int polls = sessionRequests();
    advance(10s);
    EXPECT_EQ(sessionRequests(), polls + 1);
}

// The engines are told playback is active, film engine first; the watcher stops while the film engine
// takes its time. The series engine hears the stop's "inactive" and nothing after it.
TEST_F(SessionMonitor, AStopWhileTheEnginesAreToldOfPlaybackIsTheirLastWord) {
    addTitle(filmName(1));
    const QByteArray playing =
        FakePlexNotifications::playing(addFilmItem(filmName(1)), QStringLiteral("playing"));
    bool held = false;
    engines.films()
        .on("POST", QStringLiteral("/control/playback"))
        .handle([&](const FakeHttpServer::Request&) {
            if (!std::exchange(held, true)) return FakeHttpServer::Reply::stall();
            return FakeHttpServer::Reply::json(QByteArrayLiteral("{}"));
        });
    watcher->start();
    socket().push(playing); // the monitor starts and tells the engines
    // The film engine has the request now and its answer is still awaited, so the stop lands
    // before the series engine has been told anything.
    ASSERT_TRUE(spinUntil([&] { return held; }));
    watcher->stop();
    // The single false is the series engine's. Its "active" was next in line and has to be dropped
    // once the held request times out; otherwise true would follow false and the engine would
    // believe that something still plays.
    ASSERT_TRUE(spinUntil([&] { return playbackCalls() == QList<bool>{false}; }));
    timeOutHeldRequest();
    EXPECT_EQ(playbackCalls(), QList<bool>{false});
    EXPECT_FALSE(playbackActive());
}

TEST_F(SessionMonitor, PlayedFilesAreBoostedPausedOnesTouchedAndEndedOnesRecorded) {
    const QString film = filmName(1);
    addTitle(film);
    const QString filmKey = addFilmItem(film);
    for (int e = 1; e <= 3; ++e)
        addTitle(episodeName(1, e));
    const QString episodeKey = addEpisodeItem(episodeName(1, 1));
    // In milliseconds: 90,000 is the 1:30 and 960,000 the 16:00 of the started events below. The
    // episode's transcode speed is what sets it apart from the film's direct play.
    play(filmKey, QStringLiteral("playing"), 90'000, QStringLiteral("27"));
    play(episodeKey, QStringLiteral("playing"), 960'000, QStringLiteral("28")).transcodeSpeed = 2.0;
    watcher->start(); // sessions are there: the monitor starts at once
    advance(10s);
    EXPECT_EQ(calls(QStringLiteral("films"), QStringLiteral("control/boost")), QStringList{film});
    EXPECT_EQ(calls(QStringLiteral("series"), QStringLiteral("control/boost")),
              QStringList{episodeName(1, 1)});
    EXPECT_TRUE(engines.callsTo(QStringLiteral("control/touch")).isEmpty());
    EXPECT_EQ(watcher->inSession, (QSet<QString>{film, episodeName(1, 1)}));
    EXPECT_EQ(watched, (QList<QSet<QString>>{{film, episodeName(1, 1)}}));
    EXPECT_EQ(lines, (QStringList{
                         QStringLiteral("[intent] session: ") + title(filmKey) +
                             QStringLiteral(" — Plex Web/Chrome [direct play]"),
                         QStringLiteral("[intent] session: ") + title(episodeKey) +
                             QStringLiteral(" — Plex Web/Chrome [hls (video transcode)]"),
                     }));
    EXPECT_EQ(
        events(),
        (QStringList{
            QStringLiteral("started ") + title(filmKey) +
                QStringLiteral(" | Started on Chrome from 1:30 | tt1000001"),
            QStringLiteral("started ") + title(episodeKey) +
                QStringLiteral(" | Started on Chrome from 16:00 · converted by Plex as it plays | tt7000001"),
        }));

    // The film pauses, the episode passes its half: the next one is prewarmed, once.
    session(QStringLiteral("27"))->state = QStringLiteral("paused");
    session(QStringLiteral("28"))->viewOffset = 1'200'000;
    engines.clear();
    lines.clear();
    advance(10s);
    advance(10s);
    // Two polls, two touches: a paused file is touched at each poll, while the prewarm below goes
    // out once.
    EXPECT_EQ(calls(QStringLiteral("films"), QStringLiteral("control/touch")), (QStringList{film, film}));
    EXPECT_TRUE(calls(QStringLiteral("films"), QStringLiteral("control/boost")).isEmpty());
    EXPECT_EQ(calls(QStringLiteral("series"), QStringLiteral("control/prewarm")),
              QStringList{episodeName(1, 2)});
    EXPECT_EQ(lines, QStringList{QStringLiteral("[intent] prewarming next episode tt7000001:1:2")});
    EXPECT_EQ(activity->events().size(), 2);
    EXPECT_EQ(watched.size(), 1);

    // Both go: one seen past 90 %, one not.
    session(QStringLiteral("27"))->viewOffset = 5'400'000; // 90 % of 6,000,000
    // This poll must see the new offset before the sessions vanish, because the ending is judged
    // by the last position polled. The film's 5,400,000 of 6,000,000 ms is exactly 90 % and counts
    // as finished; the episode's 1,200,000 ms is only half way and gives "stopped at 20:00".
    advance(10s);
    plex.sessions.clear();
    advance(10s);
    EXPECT_EQ(events().mid(2), (QStringList{
                                   QStringLiteral("finished ") + title(filmKey) +
                                       QStringLiteral(" | Finished on Chrome | tt1000001"),
                                   QStringLiteral("stopped ") + title(episodeKey) +
                                       QStringLiteral(" | Stopped on Chrome at 20:00 | tt7000001"),
                               }));
    EXPECT_TRUE(watcher->inSession.isEmpty());
    EXPECT_TRUE(activity->nowPlaying().isEmpty());
}

TEST_F(SessionMonitor, PlayersThatFallBehindAreNamedAtMostOnceAMinute) {
    // A playing session is behind when its speed is too low without being throttled: 0.5 is, 0.95
    // is not. A buffering one is behind when no speed is known, but not at 2.0. Paused sessions,
    // and playing ones without a speed, do not count.
    const struct {
        const char* state;
        std::optional<double> speed;
        bool throttled;
        bool behind;
    } cases[] = {
        {"playing", 0.95, false, false},         {"playing", 0.5, true, false},
        {"playing", 0.5, false, true},           {"buffering", std::nullopt, false, true},
        {"buffering", 2.0, false, false},        {"paused", 0.1, false, false},
        {"playing", std::nullopt, false, false},
    };
    QStringList expected;
    for (int i = 0; i < int(std::size(cases)); ++i) {
        addTitle(filmName(i + 1));
        // The reference points into the session list, so its fields are set before the next play()
        // adds to that list.
        auto& s = play(addFilmItem(filmName(i + 1)), QString::fromLatin1(cases[i].state), 0);
        s.transcodeSpeed = cases[i].speed;
        s.throttled = cases[i].throttled;
        if (cases[i].behind) expected.append(filmName(i + 1));
    }
    expected.sort();
    const QString line = QStringLiteral("[intent] player falling behind despite ahead-fill — ") +
                         expected.join(QStringLiteral(", "));
    watcher->start();
    advance(10s);
    EXPECT_EQ(lines.count(line), 1);
    advance(60s); // the poll exactly 60 s later stays quiet
    EXPECT_EQ(lines.count(line), 1);
    // The first warning came at 10 s. The poll at 70 s is exactly 60 s later and still too early;
    // the one at 80 s may warn again.
    advance(10s);
    EXPECT_EQ(lines.count(line), 2);
}

TEST_F(SessionMonitor, SessionsOfOtherFilesKeepThePlaybackFlagAndNothingElse) {
    play(plex.addItem(filmSection, QStringLiteral("/srv/media/Home Video.mkv")), QStringLiteral("playing"),
         0);
    play(plex.addItem(filmSection, data + QStringLiteral("/Library TV2/Other.mkv")), QStringLiteral("paused"),
         0);
    watcher->start();
    advance(200s);
    EXPECT_TRUE(watcher->isMonitoring());
    EXPECT_TRUE(playbackActive());
    // Two calls at the start and two at each of 20 polls, 42 in all: the active flag is repeated
    // as long as there are sessions.
    EXPECT_EQ(playbackCalls().size(), 2 + 2 * 20);
    EXPECT_EQ(engines.calls().size(), playbackCalls().size());
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_TRUE(activity->events().isEmpty());
}

TEST_F(SessionMonitor, ASessionWithoutAFileIsKnownByItsItem) {
    const QString film = filmName(1);
    addTitle(film);
    const QString key = addFilmItem(film);
    // With no path in the session, the file has to be found by looking up the item.
    play(key, QStringLiteral("playing"), 0).withoutFile = true;
    watcher->start();
    advance(20s);
    EXPECT_EQ(calls(QStringLiteral("films"), QStringLiteral("control/boost")), (QStringList{film, film}));
    EXPECT_EQ(itemRequests(key), 1);
    ASSERT_EQ(activity->nowPlaying().size(), 1);
    EXPECT_EQ(activity->nowPlaying().first().imdb, QStringLiteral("tt1000001"));
}

TEST_F(SessionMonitor, TheNextEpisodeWithoutAStreamGoesToTheResolverOnce) {
    addTitle(episodeName(1, 1));
    // The empty stream address makes this a known title that has nothing to prewarm yet.
    addTitle(episodeName(1, 2), QString());
    const QString key = addEpisodeItem(episodeName(1, 1));
    play(key, QStringLiteral("playing"), 1'200'000); // exactly half
    watcher->start();
    advance(30s);
    EXPECT_EQ(episodes->asked, (QList<std::pair<QString, bool>>{{QStringLiteral("tt7000001:1:2"), true}}));
    EXPECT_TRUE(engines.callsTo(QStringLiteral("control/prewarm")).isEmpty());
    EXPECT_TRUE(lines.filter(QStringLiteral("next episode")).isEmpty());

    // A poll without sessions keeps the episode as done; a poll whose sessions lack it forgets it.
    plex.sessions.clear();
    advance(10s);
    play(key, QStringLiteral("playing"), 1'300'000);
    advance(10s);
    EXPECT_EQ(episodes->asked.size(), 1);
    addTitle(filmName(1));
    // Giving the same session another item makes a poll that has sessions but not this episode,
    // unlike the empty poll above.
    plex.sessions.first().ratingKey = addFilmItem(filmName(1));
    advance(10s);
    plex.sessions.first().ratingKey = key;
    advance(10s);
    EXPECT_EQ(episodes->asked.size(), 2);

    // No length: nothing to measure half of.
    plex.item(key)->duration = 0;
    // The other item makes the monitor forget the episode first. Otherwise the "done" mark alone
    // would hold the count at 2 and the zero length would not be tested.
    plex.sessions.first().ratingKey = addFilmItem(filmName(1));
    advance(10s);
    plex.sessions.first().ratingKey = key;
    advance(10s);
    EXPECT_EQ(episodes->asked.size(), 2);
}

TEST_F(SessionMonitor, AnOnDemandSeriesHasItsNextEpisodeResolvedThenPrewarmed) {
    QDir().mkpath(dir.path() + QStringLiteral("/catalog"));
    {
        CatalogMeta show;
        show.id = QStringLiteral("tt7000001");
        show.name = QStringLiteral("Signals");
        show.year = QStringLiteral("2020");
        show.mediaType = QStringLiteral("series");
        // The block ends this QFile, which flushes and closes it, before CatalogStore is built on
        // the folder.
        QFile file(dir.path() + QStringLiteral("/catalog/catalog-meta.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{show.id, show.toJson()}}).toJson());
    }
    CatalogStore catalog(dir.path() + QStringLiteral("/catalog"), clock);
    ASSERT_TRUE(catalog.isOnDemandSeries(QStringLiteral("tt7000001")));
    episodes->catalog = &catalog;
    LibraryTitle next;
    next.name = episodeName(1, 2);
    episodes->resolveAnswer = next;
    addTitle(episodeName(1, 1));
    play(addEpisodeItem(episodeName(1, 1)), QStringLiteral("playing"), 2'000'000);
    watcher->start();
    advance(20s);
    // The resolver is handed the episode that plays, 1:1, not the next one. Its answer names the
    // file to prewarm, and the second poll does not ask again.
    EXPECT_EQ(episodes->resolved, QStringList{QStringLiteral("tt7000001:1:1")});
    EXPECT_TRUE(episodes->asked.isEmpty());
    EXPECT_EQ(calls(QStringLiteral("series"), QStringLiteral("control/prewarm")),
              QStringList{episodeName(1, 2)});
    EXPECT_TRUE(logged(QStringLiteral("[intent] prewarming next episode tt7000001:1:2")));
    // The local catalog is destroyed when the body returns, before the fixture's members, so the
    // watcher that can reach it through episodes has to go first.
    watcher.reset();
}

} // namespace
} // namespace qm::test
