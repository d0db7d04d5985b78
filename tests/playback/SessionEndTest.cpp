/*
 * Checks what the watcher does with playback sessions over their life: how an ended one is
 * reported in the activity log, and which ones are primed again after the computer wakes. The fake
 * Plex server holds the list of sessions, and the watcher learns of changes by polling it as the
 * test clock advances. A session therefore has to be seen by one poll before a later poll can find
 * it gone. The wake tests use settle() instead and read the calls that reached the engines.
 */
#include "WatcherFixture.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

class SessionEnd : public WatcherFixture {
  protected:
    // Start events are left out, so an empty list means that nothing has ended yet. Each line
    // reads "kind title | detail", with nothing after the bar if the event has no detail.
    QStringList events() const {
        QStringList out;
        for (const auto& e : activity->events())
            if (e.kind != ActivityLog::Event::Kind::Started)
                out.append(ActivityLog::kindText(e.kind) + u' ' + e.title + QStringLiteral(" | ") +
                           e.detail.value_or(QString()));
        return out;
    }
    // A film in the library and on the server with that length; its rating key.
    QString film(int n, std::optional<qint64> duration) {
        addTitle(filmName(n));
        const QString key = addFilmItem(filmName(n));
        plex.item(key)->duration = duration;
        return key;
    }
};

TEST_F(SessionEnd, AnEndIsFinishedFrom90PercentOnElseStoppedWhereItWas) {
    const struct {
        std::optional<qint64> offset;
        std::optional<qint64> duration;
        const char* detail;
    } cases[] = {
        {5'340'000, 6'000'000, "stopped | Stopped on Chrome at 1:29:00"},
        {5'400'000, 6'000'000, "finished | Finished on Chrome"},
        {std::nullopt, 6'000'000, "stopped | Stopped on Chrome"},
        {3'600'000, std::nullopt, "stopped | Stopped on Chrome at 1:00:00"},
        {30'000, 0, "stopped | Stopped on Chrome at 0:30"},
    };
    QStringList expected;
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const QString key = film(i + 1, cases[i].duration);
        play(key, QStringLiteral("playing"), cases[i].offset);
        const QString detail = QString::fromLatin1(cases[i].detail);
        // Puts the item's title between the two halves of the case's text, which gives the same
        // form as events().
        expected.append(detail.section(u'|', 0, 0) + plex.item(key)->title + QStringLiteral(" |") +
                        detail.section(u'|', 1));
    }
    // An item with a blank title is reported as "A title", and a paused session ends like a
    // playing one.
    const QString untitled = film(9, 6'000'000);
    plex.item(untitled)->title.clear();
    play(untitled, QStringLiteral("paused"), 60'000);
    expected.append(QStringLiteral("stopped A title | Stopped on Chrome at 1:00"));

    watcher->start();
    advance(10s);
    ASSERT_EQ(activity->nowPlaying().size(), 6);
    // A poll that fails ends nothing.
    plex.script("GET", QStringLiteral("/status/sessions"), FakeHttpServer::Reply::withStatus(503));
    advance(10s);
    EXPECT_EQ(activity->nowPlaying().size(), 6);
    EXPECT_TRUE(events().isEmpty());
    // A poll without sessions ends them all, in the server's order.
    plex.sessions.clear();
    advance(10s);
    EXPECT_EQ(events(), expected);
    EXPECT_TRUE(activity->nowPlaying().isEmpty());
}

TEST_F(SessionEnd, EachSessionEndsOnItsOwnAlsoWhenItsFileLeavesTheLibrary) {
    const QString key = film(1, 6'000'000);
    play(key, QStringLiteral("playing"), 60'000, QStringLiteral("1"));
    play(key, QStringLiteral("playing"), 120'000, QStringLiteral("2"));
    play(key, QStringLiteral("playing"), 180'000, QStringLiteral("3"));
    watcher->start();
    advance(10s);
    ASSERT_EQ(activity->nowPlaying().size(), 3);
    plex.sessions.removeAt(0);
    // After the removal index 1 is session "3". It goes on in Plex but now plays a file outside
    // the library, so it ends too, under its former title and at its last position, 180 s or 3:00.
    plex.sessions[1].ratingKey = plex.addItem(filmSection, QStringLiteral("/srv/media/Home Video.mkv"));
    advance(10s);
    const QString title = plex.item(key)->title;
    EXPECT_EQ(
        events(),
        (QStringList{QStringLiteral("stopped ") + title + QStringLiteral(" | Stopped on Chrome at 1:00"),
                     QStringLiteral("stopped ") + title + QStringLiteral(" | Stopped on Chrome at 3:00")}));
    ASSERT_EQ(activity->nowPlaying().size(), 1);
    EXPECT_EQ(activity->nowPlaying().first().session, QStringLiteral("2"));
}

TEST_F(SessionEnd, AWakePrimesWhatIsPausedOrBufferingAgain) {
    const QString paused = film(1, 6'000'000);
    const QString atStart = film(2, 6'000'000);
    const QString atEnd = film(3, 6'000'000);
    const QString playing = film(4, 6'000'000);
    addTitle(episodeName(1, 1));
    addTitle(episodeName(1, 2), QString());
    const QString buffering = addEpisodeItem(episodeName(1, 1));
    const QString bare = addEpisodeItem(episodeName(1, 2));
    watcher->start();
    settle();

    // Only playing sessions: nothing to prime.
    play(playing, QStringLiteral("playing"), 600'000);
    Q_EMIT wake.woke();
    settle();
    EXPECT_TRUE(engines.callsTo(QStringLiteral("control/prewarm")).isEmpty());
    EXPECT_TRUE(lines.filter(QStringLiteral("wake")).isEmpty());

    // 1,500,000 of 6,000,000 gives the resume point 0.25. The films paused at 0 and at their full
    // length are primed as well, but get no resume entry.
    play(paused, QStringLiteral("paused"), 1'500'000);
    play(atStart, QStringLiteral("paused"), 0);
    play(atEnd, QStringLiteral("paused"), 6'000'000);
    play(buffering, QStringLiteral("buffering"), 600'000);
    play(bare, QStringLiteral("paused"), 600'000);
    Q_EMIT wake.woke();
    settle();
    const auto prewarms = engines.callsTo(QStringLiteral("control/prewarm"));
    // One call for each engine, films before series, however many sessions it covers. The film
    // that is still playing appears in neither.
    ASSERT_EQ(prewarms.size(), 2);
    EXPECT_EQ(prewarms[0].engine, QStringLiteral("films"));
    EXPECT_EQ(prewarms[0].body.value(QStringLiteral("resume")).toObject(),
              (QJsonObject{{filmName(1), 0.25}}));
    const QString films = QStringList{filmName(1), filmName(2), filmName(3)}.join(u'|');
    EXPECT_EQ(calls(QStringLiteral("films"), QStringLiteral("control/prewarm")), QStringList{films});
    EXPECT_EQ(calls(QStringLiteral("series"), QStringLiteral("control/prewarm")),
              QStringList{episodeName(1, 1)});
    EXPECT_EQ(prewarms[1].body.value(QStringLiteral("resume")).toObject(),
              (QJsonObject{{episodeName(1, 1), 0.25}}));
    // The second episode is not prewarmed; the episode resolver is asked for it instead, and the
    // log line below leaves it out.
    EXPECT_EQ(episodes->asked, (QList<std::pair<QString, bool>>{{QStringLiteral("tt7000001:1:2"), false}}));
    QStringList named{filmName(1), filmName(2), filmName(3), episodeName(1, 1)};
    // The log line lists the names sorted, across both engines.
    named.sort();
    EXPECT_EQ(lines.filter(QStringLiteral("wake")),
              QStringList{QStringLiteral("[intent] wake: re-priming ") + named.join(QStringLiteral(", "))});
}

} // namespace
} // namespace qm::test
