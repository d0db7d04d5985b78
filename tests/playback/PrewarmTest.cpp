/*
 * Checks what the watcher does with a single notice, before any session poll comes into it. The
 * item is looked up at Plex and matched to a library title; a title with a stream is prewarmed at
 * its engine, with a resume fraction if there is one, and an episode without a stream goes to the
 * resolver. Playing signals also boost the file, activity notices do not. Each test starts with a
 * running watcher, adds its titles, sends frames and compares the recorded engine calls, item
 * requests and log lines.
 */
#include <QJsonArray>

#include "WatcherFixture.h"
#include "support/Printers.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

class WatcherPrewarm : public WatcherFixture {
  protected:
    // The watcher runs before a test has added any title or changed a setting, so whatever the
    // tests set up afterwards must be picked up live.
    WatcherPrewarm() { watcher->start(); }
    QByteArray playingFrame(const QString& key) {
        return FakePlexNotifications::playing(key, QStringLiteral("playing"));
    }
    QString film(int n, std::optional<qint64> viewOffset = std::nullopt) {
        addTitle(filmName(n));
        const QString key = addFilmItem(filmName(n));
        plex.item(key)->viewOffset = viewOffset;
        return key;
    }
    // A body without a resume table gives an empty object, so callers can ask contains() without
    // checking first.
    static QJsonObject resume(const QJsonObject& body) {
        return body.value(QStringLiteral("resume")).toObject();
    }
};

TEST_F(WatcherPrewarm, APlayedFilmIsPrewarmedFromItsResumePointThenBoosted) {
    const QString key = film(1, 1'500'000); // a quarter of 6,000,000
    frame(playingFrame(key));
    QList<FakeEngineControl::Call> calls;
    // The playing signal also starts the session monitor, whose playback calls would otherwise mix
    // with the two calls whose order matters here.
    for (const auto& call : engines.calls())
        if (call.path != QLatin1String("control/playback")) calls.append(call);
    const QJsonArray names{filmName(1)};
    EXPECT_EQ(calls, (QList<FakeEngineControl::Call>{
                         {QStringLiteral("films"), QStringLiteral("control/prewarm"),
                          QJsonObject{{QStringLiteral("names"), names},
                                      {QStringLiteral("resume"), QJsonObject{{filmName(1), 0.25}}}}},
                         {QStringLiteral("films"), QStringLiteral("control/boost"),
                          QJsonObject{{QStringLiteral("names"), names}}},
                     }));
    EXPECT_EQ(itemRequests(key), 1);
    EXPECT_TRUE(logged(QStringLiteral("[intent] prewarming ") + filmName(1) + QStringLiteral(" (resuming: ") +
                       filmName(1) + u')'));
}

TEST_F(WatcherPrewarm, AFileIsNotPrewarmedAgainWithin120sNorWhileItPlays) {
    const QString key = film(1);
    frame(playingFrame(key));
    ASSERT_EQ(calls(QStringLiteral("films"), QStringLiteral("control/prewarm")).size(), 1);
    // The hold lasts 120 s from the prewarm: a notice at 119 s is refused, the one at 120 s goes
    // through.
    advance(119s);
    frame(playingFrame(key));
    EXPECT_EQ(calls(QStringLiteral("films"), QStringLiteral("control/prewarm")).size(), 1);
    EXPECT_EQ(itemRequests(key), 1); // refused before asking the server
    advance(1s);
    frame(playingFrame(key));
    EXPECT_EQ(calls(QStringLiteral("films"), QStringLiteral("control/prewarm")).size(), 2);

    // A file in a session is the session monitor's.
    advance(120s);
    // The 120 s have passed again, so only this entry can be the reason for refusing. The
    // unchanged item count shows that it too is checked before Plex is asked.
    watcher->inSession = {filmName(1)};
    frame(playingFrame(key));
    EXPECT_EQ(calls(QStringLiteral("films"), QStringLiteral("control/prewarm")).size(), 2);
    EXPECT_EQ(itemRequests(key), 2);
}

TEST_F(WatcherPrewarm, AnItemOutsideTheLibraryIsAskedForOnceAndNeverLogged) {
    const QString key = plex.addItem(filmSection, QStringLiteral("/srv/media/Home Video.mkv"));
    frame(FakePlexNotifications::activity(key));
    frame(FakePlexNotifications::activity(key));
    // Longer than the 120 s hold for prewarmed files: that an item is not in the library is
    // remembered beyond it.
    advance(200s);
    frame(FakePlexNotifications::activity(key));
    EXPECT_EQ(itemRequests(key), 1);
    EXPECT_TRUE(engines.calls().isEmpty());
    EXPECT_TRUE(lines.isEmpty());
}

TEST_F(WatcherPrewarm, AFailedLookupIsAskedAgainAtTheNextNotice) {
    const QString key = film(1);
    plex.script("GET", QStringLiteral("/library/metadata/") + key, FakeHttpServer::Reply::withStatus(500));
    frame(playingFrame(key));
    EXPECT_TRUE(calls(QStringLiteral("films"), QStringLiteral("control/prewarm")).isEmpty());
    // No time has passed since the failure, so a failed lookup must leave neither a 120 s hold nor
    // a "not in the library" mark behind.
    frame(playingFrame(key));
    EXPECT_EQ(calls(QStringLiteral("films"), QStringLiteral("control/prewarm")), QStringList{filmName(1)});
}

TEST_F(WatcherPrewarm, AResumePointIsAFractionPastTheFirst30sAndBeforeTheEnd) {
    // Both limits are exclusive: 30,000 ms gives no fraction and 30,001 of 60,000 gives about
    // 0.50002, while an offset equal to the length gives none. A length of 0 gives none either, as
    // there is nothing to divide by.
    const struct {
        std::optional<qint64> viewOffset;
        qint64 duration;
        std::optional<double> fraction;
    } cases[] = {
        {30'000, 60'000, std::nullopt}, {30'001, 60'000, 30'001.0 / 60'000.0},
        {60'000, 60'000, std::nullopt}, {std::nullopt, 60'000, std::nullopt},
        {45'000, 0, std::nullopt},
    };
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const QString key = film(i + 1, cases[i].viewOffset);
        plex.item(key)->duration = cases[i].duration;
        frame(FakePlexNotifications::activity(key));
        const QJsonObject table = resume(bodies(QStringLiteral("control/prewarm")).value(i));
        EXPECT_EQ(table.contains(filmName(i + 1)), cases[i].fraction.has_value()) << i;
        if (cases[i].fraction) {
            EXPECT_DOUBLE_EQ(table.value(filmName(i + 1)).toDouble(), *cases[i].fraction);
        }
    }
}

TEST_F(WatcherPrewarm, A4KFilmBringsItsCompanionAlongUnboosted) {
    config->setCompanionVersions(true);
    LibraryTitle title;
    title.name = filmName(1);
    title.url = QStringLiteral("https://cdn.example/4k.mkv");
    title.resolveURL = QStringLiteral("https://addon.example/4k");
    title.altVersion = AltStreamVersion{QStringLiteral("Film 1 (2019) {imdb-tt1000001} - 1080p.mkv"),
                                        QStringLiteral("https://addon.example/1080p"), 1000};
    store->upsert(title);
    const QString key = addFilmItem(filmName(1));
    plex.item(key)->viewOffset = 3'000'000;
    frame(playingFrame(key));
    const QJsonObject body = bodies(QStringLiteral("control/prewarm")).value(0);
    EXPECT_EQ(
        body.value(QStringLiteral("names")).toArray(),
        (QJsonArray{QStringLiteral("Film 1 (2019) {imdb-tt1000001} - 1080p.mkv"), filmName(1)})); // sorted
    // The companion gets the film's own fraction, 3,000,000 of 6,000,000 ms, although Plex has
    // reported a position for the film alone.
    EXPECT_EQ(resume(body),
              (QJsonObject{{filmName(1), 0.5},
                           {QStringLiteral("Film 1 (2019) {imdb-tt1000001} - 1080p.mkv"), 0.5}}));
    EXPECT_EQ(calls(QStringLiteral("films"), QStringLiteral("control/boost")), QStringList{filmName(1)});

    // With the setting off only the film goes.
    config->setCompanionVersions(false);
    // Lets the hold run out, or the film would be refused as a repeat.
    advance(120s);
    frame(playingFrame(key));
    EXPECT_EQ(calls(QStringLiteral("films"), QStringLiteral("control/prewarm")).value(1), filmName(1));
}

TEST_F(WatcherPrewarm, EpisodesGoToTheSeriesEngineAndOnesWithoutAStreamToTheResolver) {
    const QString filmKey = film(1, 1'500'000);
    addTitle(episodeName(1, 1));
    const QString episodeKey = addEpisodeItem(episodeName(1, 1));
    addTitle(episodeName(1, 2), QString());
    const QString bareKey = addEpisodeItem(episodeName(1, 2));

    QByteArray both = playingFrame(filmKey);
    // Puts an activity list in front of the playing list. The inserted text ends with the name it
    // replaces, so the frame stays valid JSON and carries all three items at once.
    both.replace(R"("PlaySessionStateNotification")",
                 R"("ActivityNotification":[{"Activity":{"Context":{"key":"/library/metadata/)" +
                     episodeKey.toUtf8() + R"("}}},{"Activity":{"Context":{"key":"/library/metadata/)" +
                     bareKey.toUtf8() + R"("}}}],"PlaySessionStateNotification")");
    frame(both);
    EXPECT_EQ(calls(QStringLiteral("series"), QStringLiteral("control/prewarm")),
              QStringList{episodeName(1, 1)});
    EXPECT_TRUE(calls(QStringLiteral("series"), QStringLiteral("control/boost")).isEmpty());
    EXPECT_EQ(calls(QStringLiteral("films"), QStringLiteral("control/boost")), QStringList{filmName(1)});
    // The episode without a stream is left to the resolver and appears neither in the engine calls
    // nor in the log line below.
    EXPECT_EQ(episodes->asked, (QList<std::pair<QString, bool>>{{QStringLiteral("tt7000001:1:2"), false}}));
    const QStringList sorted = [&] {
        QStringList names{filmName(1), episodeName(1, 1)};
        names.sort();
        return names;
    }();
    EXPECT_EQ(lines, QStringList{QStringLiteral("[intent] prewarming ") + sorted.join(QStringLiteral(", ")) +
                                 QStringLiteral(" (resuming: ") + filmName(1) + u')'});
}

TEST_F(WatcherPrewarm, AWatcherGoneWhileTheFilmEngineIsAskedSendsNothingMore) {
    const QString filmKey = film(1);
    addTitle(episodeName(1, 1));
    const QString episodeKey = addEpisodeItem(episodeName(1, 1));
    engines.films().on("POST", QStringLiteral("/control/prewarm")).handle([](const FakeHttpServer::Request&) {
        return FakeHttpServer::Reply::stall();
    });
    QByteArray both = playingFrame(filmKey);
    both.replace(R"("PlaySessionStateNotification")",
                 R"("ActivityNotification":[{"Activity":{"Context":{"key":"/library/metadata/)" +
                     episodeKey.toUtf8() + R"("}}}],"PlaySessionStateNotification")");
    socket().push(both);
    // The film engine is asked first and its answer is held, so the series engine's turn and the
    // log line are still to come when the watcher is destroyed. Ending the held request afterwards
    // must not bring either of them about.
    ASSERT_TRUE(spinUntil(
        [&] { return engines.films().requestsTo(QStringLiteral("/control/prewarm")).size() == 1; }));
    watcher.reset();
    timeOutHeldRequest();
    EXPECT_TRUE(engines.callsTo(QStringLiteral("control/prewarm")).isEmpty());
    EXPECT_TRUE(lines.isEmpty());
}

TEST_F(WatcherPrewarm, WithoutAFilmControlAddressNothingIsPrewarmed) {
    const QString key = film(1);
    addTitle(episodeName(1, 1));
    const QString episodeKey = addEpisodeItem(episodeName(1, 1));
    // A host with a space makes no usable address. That stops the episode as well, though it
    // belongs to the series engine, and it is noticed before Plex is asked for the film.
    config->setControlURLString(QStringLiteral("http://bad host"));
    frame(FakePlexNotifications::activity(key));
    frame(FakePlexNotifications::activity(episodeKey));
    EXPECT_TRUE(engines.calls().isEmpty());
    EXPECT_EQ(itemRequests(key), 0);
}

} // namespace
} // namespace qm::test
