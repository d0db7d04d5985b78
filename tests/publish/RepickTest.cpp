// The quality re-pick against the fakes a resolve talks to (Cinemeta, the addon, the video host whose
// files carry real-shaped heads for the media probe) and a stateful Plex server.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "DutyFixture.h"
#include "MediaFixtures.h"
#include "core/ActivityLog.h"
#include "plex/LibraryKind.h"
#include "release/QualityLevel.h"
#include "resolve/ResolveWorld.h"
#include "support/FakePlexServer.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using media::matroskaOf;

constexpr qint64 kGB = 1'000'000'000;

class RepickTest : public ResolveWorld {
  protected:
    void SetUp() override {
        ResolveWorld::SetUp();
        duty = std::make_unique<DutySupervisor>(clock, dir.path(), [this](AppConfig& config) {
            config.setRdKey(kKey);
            config.setStreamAddonOverride(addon().toString());
        });
        supervisor().resolveEnvironment = std::make_shared<ResolveEnvironment>(env());
    }
    void TearDown() override {
        duty.reset();
        ResolveWorld::TearDown();
    }

    EngineSupervisor& supervisor() { return *duty->supervisor; }
    static QString filmId(int n) { return QStringLiteral("tt%1").arg(5000000 + n); }
    static QString filmName(int n) {
        return QStringLiteral("Film %1 (2019) {imdb-%2}.mkv").arg(n).arg(filmId(n));
    }
    static QString release(int n, const QString& kind) {
        return QStringLiteral("Film.%1.2019.%2.x264-G%1.mkv").arg(n).arg(kind);
    }

    // A film in the library playing `current` (the head of its file on the video host), whose best
    // release on the addon is now `next` (with its own head).
    LibraryTitle film(int n, const QString& current, const QByteArray& currentHead, const QString& next,
                      const QByteArray& nextHead, bool subtitled = false) {
        ResolveWorld::film(filmId(n), QStringLiteral("Film %1").arg(n), QStringLiteral("2019"));
        const QJsonObject row = torrentioRow(next, 3 * kGB);
        cdn.add(QStringLiteral("/resolve/realdebrid/%1/%2").arg(kKey, next), 3 * kGB).head = nextHead;
        torrentio.setStreams(QStringLiteral("movie"), filmId(n), {row});
        LibraryTitle t;
        t.name = filmName(n);
        t.url = video(QStringLiteral("/current/%1.mkv").arg(n), 3 * kGB);
        cdn.add(QStringLiteral("/current/%1.mkv").arg(n), 3 * kGB).head = currentHead;
        t.size = 3 * kGB;
        t.rdFilename = current;
        t.resolvedAt = clock.now().addDays(-30);
        if (subtitled) {
            t.subtitlePath = QStringLiteral("subs/%1.srt").arg(n);
            t.subtitleLang = QStringLiteral("en");
            t.subtitleLang2 = QStringLiteral("fr");
            t.subtitleState = SubtitleState::Synced;
        }
        return duty->store->upsert(t);
    }
    std::optional<LibraryTitle> stored(int n) const {
        const auto& films = duty->store->titlesByImdb();
        const auto it = films.constFind(filmId(n));
        if (it == films.cend()) return std::nullopt;
        return *it;
    }
    // Runs the re-pick to its end, moving the clock over its own pauses.
    void repick(bool recordingsOnly) {
        supervisor().repickReleases(recordingsOnly);
        const TaskHandle run = supervisor().rerankTask;
        drive(run.wait(), clock);
    }
    // The lengths probed on the video host: ranged reads of a file's first 256 KiB.
    int probes(const QString& path) {
        int n = 0;
        for (const auto& r : cdn.server().requestsTo(path))
            n += r.header("Range") == "bytes=0-262143";
        return n;
    }
    static QString doneLine(int moved, int kept) {
        return QStringLiteral(
                   "[quality] re-pick done \u2014 %1 title(s) moved to a different release, %2 kept "
                   "(started or subtitled, and the new release runs a different length)")
            .arg(moved)
            .arg(kept);
    }
    int count(const QString& line) const { return int(duty->logLines().count(line)); }
    ActivityLog::Event lastActivity() const {
        const auto& events = ActivityLog::shared().events();
        return events.isEmpty() ? ActivityLog::Event{} : events.last();
    }

    std::unique_ptr<DutySupervisor> duty;
};

// Recordings only: a cinema recording moves to the film's own release (a dub is fine, another recording
// is not); its subtitles stay when both releases run the same length.
TEST_F(RepickTest, ARecordingMovesToTheFilmsOwnRelease) {
    duty->config->setAllowTS(true);
    const QByteArray twoHours = matroskaOf(7200);
    film(1, release(1, QStringLiteral("TS")), twoHours, release(1, QStringLiteral("1080p.WEB-DL")),
         matroskaOf(7200.6), true);
    film(2, release(2, QStringLiteral("1080p.WEB-DL")), twoHours, release(2, QStringLiteral("2160p.WEB-DL")),
         twoHours); // neither recording nor dub: not looked at
    film(3, release(3, QStringLiteral("CAM")), twoHours, release(3, QStringLiteral("TS")), twoHours);
    film(4, release(4, QStringLiteral("HDTS")), twoHours, release(4, QStringLiteral("FRENCH.1080p.WEB-DL")),
         twoHours);
    const qsizetype activities = ActivityLog::shared().events().size();

    repick(true);
    EXPECT_EQ(
        duty->logLines().first(),
        QStringLiteral("[quality] looking for better releases of 3 title(s) picked as a recording or a dub"));
    EXPECT_TRUE(duty->logged(doneLine(2, 0)));

    const auto moved = stored(1);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->rdFilename, release(1, QStringLiteral("1080p.WEB-DL")));
    EXPECT_EQ(moved->withKey(kKey).url,
              QStringLiteral("http://cdn.example/resolve/realdebrid/%1/%2").arg(kKey, *moved->rdFilename));
    EXPECT_EQ(moved->subtitlePath, QStringLiteral("subs/1.srt"));
    EXPECT_EQ(moved->subtitleLang, QStringLiteral("en"));
    EXPECT_EQ(moved->subtitleLang2, QStringLiteral("fr"));
    EXPECT_EQ(moved->subtitleState, SubtitleState::Synced);
    EXPECT_EQ(probes(QStringLiteral("/current/1.mkv")), 1); // both lengths were probed
    EXPECT_EQ(probes(QStringLiteral("/resolve/realdebrid/%1/%2").arg(kKey, *moved->rdFilename)), 1);
    EXPECT_EQ(stored(2)->rdFilename, release(2, QStringLiteral("1080p.WEB-DL")));
    EXPECT_TRUE(torrentio.server()
                    .requestsTo(QStringLiteral("/%1/stream/movie/%2.json")
                                    .arg(QStringLiteral("realdebrid=") + kKey, filmId(2)))
                    .isEmpty());
    EXPECT_EQ(stored(3)->rdFilename, release(3, QStringLiteral("CAM")));
    EXPECT_EQ(stored(4)->rdFilename, release(4, QStringLiteral("FRENCH.1080p.WEB-DL")));

    // One sync at the end, one activity entry, and the handle given back.
    EXPECT_EQ(duty->syncPasses, 1);
    ASSERT_EQ(ActivityLog::shared().events().size(), activities + 1);
    const ActivityLog::Event entry = lastActivity();
    EXPECT_EQ(entry.kind, ActivityLog::Event::Kind::Quality);
    EXPECT_EQ(entry.title, QStringLiteral("Better releases found"));
    EXPECT_EQ(entry.detail,
              QStringLiteral("2 titles moved off a cinema recording or a dub to the film's own release"));
    EXPECT_EQ(entry.imdb, std::nullopt);
    EXPECT_EQ(supervisor().rerankTask.id(), 0u);
    EXPECT_EQ(supervisor().rerankGeneration, 1);
}

// All titles: started (Plex has a position) or subtitled titles move only to a release of the same
// length, within a second; a title Plex plays stays; a title whose best release did not change stays.
TEST_F(RepickTest, EachTitleMovesOrKeepsItsRelease) {
    FakePlexServer plex(&clock.inner);
    const QString films = libraryFolderPath(LibraryKind::movie, duty->data);
    const QString section = plex.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"), {films});
    plex.addSection(QStringLiteral("show"), QStringLiteral("Quillmoor TV"),
                    {libraryFolderPath(LibraryKind::tv, duty->data)});
    duty->config->setPmsURLString(plex.baseURL().toString());
    duty->config->setToken(plex.token);
    const auto started = [&](int n) {
        FakePlexServer::Item* item = plex.item(plex.addItem(section, films + u'/' + filmName(n)));
        item->viewOffset = 1;
        item->duration = 7'200'000;
    };
    const QByteArray twoHours = matroskaOf(7200);
    const QString web = QStringLiteral("1080p.WEB-DL");
    const QString old = QStringLiteral("720p.WEB-DL");
    film(1, release(1, old), twoHours, release(1, web), matroskaOf(7202)); // started, 2 s longer: kept
    started(1);
    film(2, release(2, old), twoHours, release(2, web), matroskaOf(7200.6)); // started, same length: moved
    started(2);
    // Started, and the new release's head states a length that is no number: kept. A NaN would pass
    // the "more than a second apart" test and move a watched title to a release of unknown length.
    film(3, release(3, old), twoHours, release(3, web), media::matroska(media::doubleValue(std::nan(""))));
    started(3);
    // Subtitled, unknown to Plex: both releases probed, same length: moved with the subtitles.
    film(4, release(4, old), matroskaOf(5400), release(4, web), matroskaOf(5400.9), true);
    film(5, release(5, old), twoHours, release(5, web), twoHours); // neither: moved without a probe
    const LibraryTitle playing = film(6, release(6, old), twoHours, release(6, web), twoHours);
    duty->watcher().inSession.insert(playing.name);
    film(7, release(7, web), twoHours, release(7, web), twoHours); // the same release again
    duty->config->setQuality(QualityLevel::high);
    const qsizetype activities = ActivityLog::shared().events().size();

    repick(false);
    EXPECT_EQ(duty->logLines().first(),
              QStringLiteral("[quality] re-picking 7 movie(s) and 0 episode(s) at High"));
    EXPECT_TRUE(duty->logged(doneLine(3, 2)));
    for (int n : {1, 3, 6, 7})
        EXPECT_EQ(stored(n)->rdFilename, n == 7 ? release(7, web) : release(n, old)) << n;
    for (int n : {2, 4, 5})
        EXPECT_EQ(stored(n)->rdFilename, release(n, web)) << n;
    EXPECT_EQ(stored(4)->subtitlePath, QStringLiteral("subs/4.srt"));
    EXPECT_EQ(probes(QStringLiteral("/current/1.mkv")), 0); // Plex's length stands for the current one
    EXPECT_EQ(probes(QStringLiteral("/current/4.mkv")), 1);
    EXPECT_EQ(probes(QStringLiteral("/resolve/realdebrid/%1/%2").arg(kKey, release(5, web))), 0);
    EXPECT_EQ(duty->syncPasses, 1);
    ASSERT_EQ(ActivityLog::shared().events().size(), activities + 1);
    EXPECT_EQ(lastActivity().title, QStringLiteral("Quality set to High"));
    EXPECT_EQ(lastActivity().detail, QStringLiteral("3 titles moved to a release that fits"));
}

// Plex hears of the moves every tenth title and once at the end.
TEST_F(RepickTest, EveryTenthMoveAsksForASync) {
    for (int n = 1; n <= 21; ++n)
        film(n, release(n, QStringLiteral("720p.WEB-DL")), QByteArray(),
             release(n, QStringLiteral("1080p.WEB-DL")), QByteArray());
    QList<int> passesAtMove;
    QObject::connect(duty->store.get(), &LibraryStore::titlesChanged,
                     [&] { passesAtMove.append(duty->syncPasses); });
    repick(false);
    EXPECT_TRUE(duty->logged(doneLine(21, 0)));
    ASSERT_EQ(passesAtMove.size(), 21);
    EXPECT_EQ(passesAtMove[9], 0); // asked right after the tenth move was stored
    EXPECT_EQ(passesAtMove[10], 1);
    EXPECT_EQ(passesAtMove[20], 2);
    EXPECT_EQ(duty->syncPasses, 3);
    // One pause of 3 s before the work, one of 0.9 s after each title.
    const auto pauses = clock.pauses(5s);
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 3000ms), 1);
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 900ms), 21);
}

TEST_F(RepickTest, EpisodesAreFoundInTheirShowsEpisodeList) {
    const QString show = QStringLiteral("tt6100001");
    QJsonArray videos;
    for (int e = 1; e <= 2; ++e)
        videos.append(
            QJsonObject{{QStringLiteral("season"), 1},
                        {QStringLiteral("episode"), e},
                        {QStringLiteral("released"), QStringLiteral("2021-01-0%1T00:00:00.000Z").arg(e)},
                        {QStringLiteral("id"), QStringLiteral("%1:1:%2").arg(show).arg(e)}});
    cinemeta.setMeta(QStringLiteral("series"), show,
                     QJsonObject{{QStringLiteral("id"), show},
                                 {QStringLiteral("type"), QStringLiteral("series")},
                                 {QStringLiteral("name"), QStringLiteral("Harbor")},
                                 {QStringLiteral("year"), QStringLiteral("2021")},
                                 {QStringLiteral("videos"), videos}});
    torrentio.setStreams(QStringLiteral("series"), show + QStringLiteral(":1:2"),
                         {torrentioRow(QStringLiteral("Harbor.S01E02.1080p.WEB-DL.x264-GRP.mkv"), kGB)});
    const auto episode = [&](const QString& name, std::optional<int> number, const QString& series) {
        LibraryTitle t;
        t.name = name;
        t.url = video(QLatin1Char('/') + QString::number(qHash(name)), kGB);
        t.rdFilename = QStringLiteral("Harbor.S01E0x.720p.WEB-DL.x264-OLD.mkv");
        t.seriesImdbId = series;
        t.season = number ? std::optional<qint64>(1) : std::nullopt;
        t.episode = number;
        duty->store->upsert(t);
    };
    episode(QStringLiteral("Harbor (2021) {imdb-tt6100001}/Season 01/Harbor (2021) - s01e02.mkv"), 2, show);
    episode(QStringLiteral("Harbor (2021) {imdb-tt6100001}/Season 01/Harbor (2021) - s01e03.mkv"), 3,
            show); // not listed
    episode(QStringLiteral("Harbor (2021) {imdb-tt6100001}/Season 01/Harbor (2021) - s01e04.mkv"),
            std::nullopt,
            show); // no season recorded
    episode(QStringLiteral("Gone (2020) {imdb-tt6100009}/Season 01/Gone (2020) - s01e01.mkv"), 1,
            QStringLiteral("tt6100009")); // a show Cinemeta does not know

    repick(false);
    EXPECT_EQ(duty->logLines().first(),
              QStringLiteral("[quality] re-picking 0 movie(s) and 4 episode(s) at Balanced"));
    EXPECT_TRUE(duty->logged(doneLine(1, 0)));
    const auto moved = duty->store->titlesByEpisodeKey().value(show + QStringLiteral(":1:2"));
    EXPECT_EQ(moved.rdFilename, QStringLiteral("Harbor.S01E02.1080p.WEB-DL.x264-GRP.mkv"));
    EXPECT_EQ(lastActivity().detail, QStringLiteral("1 title moved to a release that fits"));
    // Only the episode that was resolved is followed by a pause.
    const auto pauses = clock.pauses(5s);
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 900ms), 1);
}

// A title taken off the library while the run works is not brought back by its move.
TEST_F(RepickTest, ATitleRemovedDuringTheRunStaysRemoved) {
    film(1, release(1, QStringLiteral("720p.WEB-DL")), QByteArray(),
         release(1, QStringLiteral("1080p.WEB-DL")), QByteArray());
    film(2, release(2, QStringLiteral("720p.WEB-DL")), QByteArray(),
         release(2, QStringLiteral("1080p.WEB-DL")), QByteArray());
    supervisor().repickReleases(false);
    const TaskHandle run = supervisor().rerankTask;
    duty->store->remove(filmName(1));
    drive(run.wait(), clock);
    EXPECT_FALSE(stored(1));
    EXPECT_EQ(duty->store->titles().size(), 1);
    EXPECT_EQ(stored(2)->rdFilename, release(2, QStringLiteral("1080p.WEB-DL")));
    EXPECT_TRUE(duty->logged(doneLine(1, 0)));
}

TEST_F(RepickTest, OnlyTheNewestRunWorks) {
    film(1, release(1, QStringLiteral("720p.WEB-DL")), QByteArray(),
         release(1, QStringLiteral("1080p.WEB-DL")), QByteArray());
    film(2, release(2, QStringLiteral("720p.WEB-DL")), QByteArray(),
         release(2, QStringLiteral("1080p.WEB-DL")), QByteArray());

    // Starts in quick succession: the first ends in its delay, unheard of.
    supervisor().repickReleases(false);
    const TaskHandle first = supervisor().rerankTask;
    supervisor().repickReleases(false);
    EXPECT_TRUE(first.isCancelled());
    // Nothing is a recording or a dub: no run, but the running one is cancelled all the same.
    const TaskHandle second = supervisor().rerankTask;
    supervisor().repickReleases(true);
    EXPECT_TRUE(second.isCancelled());
    EXPECT_EQ(supervisor().rerankGeneration, 2);
    drive(second.wait(), clock);
    EXPECT_TRUE(duty->logLines().isEmpty());
    EXPECT_EQ(supervisor().rerankTask.id(), 0u); // still the newest run: it gives the handle back

    // A new start while a run resolves: the old run stops before its next title and writes no end line.
    supervisor().repickReleases(false);
    const TaskHandle third = supervisor().rerankTask;
    clock.inner.advance(3s);
    ASSERT_TRUE(spinUntil([&] { return !torrentio.server().requests().isEmpty(); }));
    supervisor().repickReleases(false);
    const TaskHandle fourth = supervisor().rerankTask;
    drive(third.wait(), clock);
    EXPECT_EQ(supervisor().rerankTask, fourth); // the old run did not clear the new one's handle
    drive(fourth.wait(), clock);
    EXPECT_EQ(count(QStringLiteral("[quality] re-picking 2 movie(s) and 0 episode(s) at Balanced")), 2);
    EXPECT_EQ(count(doneLine(2, 0)) + count(doneLine(1, 0)), 1);
    EXPECT_EQ(supervisor().rerankTask.id(), 0u);

    // Without a stream addon nothing starts.
    duty->config->setStreamAddonOverride(QString());
    duty->config->setRdKey(QString());
    supervisor().repickReleases(false);
    EXPECT_EQ(supervisor().rerankTask.id(), 0u);
    EXPECT_EQ(supervisor().rerankGeneration, 4);
}

} // namespace
} // namespace qm::test
