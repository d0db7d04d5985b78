// Watch-now jobs against the addon, Real-Debrid, engine and Plex fakes on a recording clock: a film and
// an episode prepared, published and opened in Plex; the ways a job fails and what it takes back; one job
// per title; cancelling; the end of a ready job; the connect gate and the remembered episodes.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/ImdbIds.h"
#include "platform/NotificationSystem.h"
#include "playback/WatchNowNotifier.h"
#include "playback/WatchNowService.h"
#include "plex/LibraryKind.h"
#include "plex/PlexEndpoints.h"
#include "publish/PublishWorld.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Phase = WatchNowService::Phase;

// The desktop's notification centre as a test sees it: the notices handed over and the questions for
// leave, which it answers once `answer` is set.
class RecordedNotices final : public NotificationSystem {
  public:
    RecordedNotices() { answer.set(); }
    QCoro::Task<bool> requestAuthorization() override {
        ++asked;
        const Event pending = answer;
        co_await pending.wait();
        co_return true;
    }
    QCoro::Task<void> add(Request request) override {
        added.append(request);
        co_return;
    }

    int asked = 0;
    Event answer;
    QList<Request> added;
};

class WatchNowTest : public PublishResolveWorld {
  protected:
    WatchNowTest() {
        config->setPlexServerName(QStringLiteral("Home"));
        alsoPauses = {WatchNowService::kReadyLife};
        service = makeService();
    }
    ~WatchNowTest() override { service.reset(); }

    std::unique_ptr<WatchNowService> makeService() {
        WatchNowSetup setup;
        setup.defaults = defaults;
        setup.notices = &notices;
        setup.openInBrowser = [this](const QUrl& link) { opened.append(link); };
        setup.connectPrompt = [this](std::function<void()> pending) { prompts.append(std::move(pending)); };
        return std::make_unique<WatchNowService>(*config, *store, *catalog, *supervisor, std::move(setup));
    }
    static CatalogMeta film(int n) {
        CatalogMeta meta;
        meta.id = filmId(n);
        meta.name = QStringLiteral("Film %1").arg(n);
        meta.year = QStringLiteral("2019");
        return meta;
    }
    // A film of the library resolved a moment ago with the current key.
    void freshFilm(int n) {
        LibraryTitle title = addFilm(n);
        title.resolvedAt = clock.now();
        store->upsert(title);
    }
    std::optional<Phase> phase(const QString& id) const { return service->phase(id); }
    bool isPhase(const QString& id, Phase::Kind kind) const {
        const auto p = phase(id);
        return p && p->kind == kind;
    }
    bool filed(const QString& id) const { return catalog->libraryCollection()->itemImdbIds.contains(id); }
    bool inLibrary(int n) const { return store->titlesByImdb().contains(filmId(n)); }
    QString filmFolder() const { return libraryFolderPath(LibraryKind::movie, data); }
    QString allPath(const QString& section) const {
        return QStringLiteral("/library/sections/") + section + QStringLiteral("/all");
    }

    RecordedNotices notices;
    QList<QUrl> opened;
    QList<std::function<void()>> prompts;
    std::unique_ptr<WatchNowService> service;
};

TEST_F(WatchNowTest, AFilmIsResolvedPublishedAndOpenedInPlex) {
    goodFilm(1);
    // Plex lists the file from the third reading of its index on, polls 3 s apart.
    mirrorToPlex = false;
    QList<Millis> polls;
    QObject::connect(&plex.server(), &FakeHttpServer::requestReceived, &plex.server(),
                     [&](const QByteArray&, const QString& path) {
                         if (path != allPath(filmSection)) return;
                         polls.append(now());
                         if (polls.size() == 3)
                             plex.addItem(filmSection, filmFolder() + u'/' + resolvedName(1));
                     });

    service->watch(film(1));
    EXPECT_EQ(phase(filmId(1)), Phase::resolving());
    EXPECT_TRUE(filed(filmId(1)));
    ASSERT_TRUE(runUntil([&] { return isPhase(filmId(1), Phase::Kind::ready); }));
    const Millis readyAt = now();
    ASSERT_EQ(polls.size(), 3);
    EXPECT_EQ(polls[1] - polls[0], 3s);
    EXPECT_EQ(polls[2] - polls[1], 3s);

    // Stored, vetted, kept in the collection; prewarmed in the film engine; the link to the item.
    EXPECT_TRUE(inLibrary(1));
    EXPECT_TRUE(catalog->streamVetting().vetted.contains(filmId(1)));
    EXPECT_TRUE(filed(filmId(1)));
    ASSERT_EQ(engines.callsTo(QStringLiteral("control/prewarm")).size(), 1);
    const auto prewarm = engines.callsTo(QStringLiteral("control/prewarm")).first();
    EXPECT_EQ(prewarm.engine, QStringLiteral("films"));
    EXPECT_EQ(prewarm.body, (QJsonObject{{QStringLiteral("names"), QJsonArray{resolvedName(1)}},
                                         {QStringLiteral("resume"), QJsonObject()}}));
    const QString ratingKey = plex.itemByFileName(resolvedName(1))->ratingKey;
    const QUrl link(plexEndpoints::webApp() + QStringLiteral("/desktop/#!/server/") + plex.machineIdentifier +
                    QStringLiteral("/details?key=%2Flibrary%2Fmetadata%2F") + ratingKey);
    EXPECT_EQ(service->jobs().value(filmId(1)).openURL, link);

    ASSERT_TRUE(runUntil([&] { return service->filedByPress().isEmpty(); }));
    ASSERT_EQ(notices.added.size(), 1);
    const NotificationSystem::Request& notice = notices.added.first();
    EXPECT_TRUE(notice.identifier.startsWith(QStringLiteral("watchnow-ready-")));
    EXPECT_EQ(notice.title, QStringLiteral("Ready in Plex"));
    EXPECT_EQ(notice.body, QStringLiteral("Film 1 is ready to watch."));
    EXPECT_TRUE(notice.sound);
    EXPECT_EQ(notice.link, link);
    EXPECT_EQ(notices.asked, 1);

    // A click on the notice and opening the job both reach the item; a link that is no web link is not
    // opened.
    Q_EMIT notices.activated(link);
    Q_EMIT notices.activated(QUrl(QStringLiteral("file:///etc/passwd")));
    service->open(filmId(1));
    EXPECT_EQ(opened, (QList<QUrl>{link, link}));

    // Gone 90 s after it became ready; opening it then shows the web app's start page.
    ASSERT_TRUE(runUntil([&] { return service->jobs().isEmpty(); }));
    EXPECT_EQ(now() - readyAt, 90s);
    service->open(filmId(1));
    EXPECT_EQ(opened.last(), QUrl(plexEndpoints::webApp() + QStringLiteral("/desktop/")));
    EXPECT_TRUE(inLibrary(1));
}

// Continuing a series: its first released episode, resolved into the series folder and prewarmed in the
// series engine; then the next one, until the viewer has caught up.
TEST_F(WatchNowTest, AnEpisodeAndTheEpisodeToContinueWith) {
    const QString show = showId(1);
    QJsonArray videos;
    for (int e = 1; e <= 3; ++e) {
        const QString key = episodeKey(show, 1, e);
        videos.append(
            QJsonObject{{QStringLiteral("id"), key},
                        {QStringLiteral("season"), 1},
                        {QStringLiteral("episode"), e},
                        {QStringLiteral("name"), QStringLiteral("Episode %1").arg(e)},
                        {QStringLiteral("released"), QStringLiteral("2020-01-0%1T00:00:00.000Z").arg(e)}});
        const QString release = QStringLiteral("Show.1.S01E0%1.1080p.WEB-DL.x264-GRP.mkv").arg(e);
        const QString path = QStringLiteral("/resolve/realdebrid/%1/%2").arg(kKey, release);
        cdn.add(path, 1'000'000'000);
        torrentio.setStreams(
            QStringLiteral("series"), key,
            {FakeStremioAddon::torrentioRow(release, QStringLiteral("1080p"), QStringLiteral("1 GB"), 42,
                                            true, QStringLiteral("http://cdn.example") + path)});
    }
    cinemeta.setMeta(QStringLiteral("series"), show,
                     {{QStringLiteral("id"), show},
                      {QStringLiteral("type"), QStringLiteral("series")},
                      {QStringLiteral("name"), QStringLiteral("Show 1")},
                      {QStringLiteral("year"), QStringLiteral("2020")},
                      {QStringLiteral("videos"), videos}});
    CatalogMeta series;
    series.id = show;
    series.name = QStringLiteral("Show 1");
    series.year = QStringLiteral("2020");
    series.mediaType = QStringLiteral("series");
    const SeriesSkeleton skeleton = run(SeriesSkeleton::fetch(show, cinemeta.base(), clock));
    const QString first = episodeKey(show, 1, 1);

    EXPECT_EQ(service->continueTarget(show, skeleton),
              (WatchNowService::ContinueTarget{skeleton.releasedEpisodes(clock.now()).front(), std::nullopt,
                                               true}));
    service->continueSeries(series);
    ASSERT_TRUE(runUntil([&] { return isPhase(first, Phase::Kind::ready); }));
    EXPECT_EQ(service->jobs().value(first).displayName, QStringLiteral("Show 1 S1E1"));
    EXPECT_EQ(service->lastStartedEpisode().value(show), (WatchNowService::EpisodeMark{1, 1}));
    EXPECT_EQ(defaults->jsonValue(WatchNowService::kLastStartedKey),
              QJsonValue(QJsonObject{{show, QStringLiteral("1:1")}}));
    const auto stored = store->titlesByEpisodeKey().constFind(first);
    ASSERT_NE(stored, store->titlesByEpisodeKey().cend());
    EXPECT_TRUE(filed(show));
    const auto prewarm = engines.callsTo(QStringLiteral("control/prewarm"));
    ASSERT_EQ(prewarm.size(), 1);
    EXPECT_EQ(prewarm.first().engine, QStringLiteral("series"));
    EXPECT_EQ(prewarm.first().body.value(QStringLiteral("names")), QJsonArray{stored->name});
    EXPECT_EQ(notices.added.last().body, QStringLiteral("Show 1 S1E1 is ready to watch."));

    // While its job is ready, the episode is the target; once the job is gone, the next one.
    const auto released = skeleton.releasedEpisodes(clock.now());
    EXPECT_EQ(service->continueTarget(show, skeleton)->phase, Phase::ready());
    ASSERT_TRUE(runUntil([&] { return service->jobs().isEmpty(); }));
    EXPECT_EQ(service->continueTarget(show, skeleton),
              (WatchNowService::ContinueTarget{released[1], std::nullopt, false}));

    // Plex plays the last one (the supervisor hands on what is watched): caught up, so "continue" starts
    // the series again.
    QString last = stored->name;
    last.replace(QStringLiteral("s01e01"), QStringLiteral("s01e03"), Qt::CaseInsensitive);
    supervisor->forwardWatching({last, resolvedName(1)});
    EXPECT_EQ(service->lastStartedEpisode().value(show), (WatchNowService::EpisodeMark{1, 3}));
    EXPECT_FALSE(service->continueTarget(show, skeleton));
    service->continueSeries(series);
    ASSERT_TRUE(runUntil([&] { return phase(first).has_value(); }));
    EXPECT_TRUE(service->activeEpisodeJob(show));

    // Forgetting the series drops its jobs and its mark.
    service->forget(show);
    EXPECT_TRUE(service->jobs().isEmpty());
    EXPECT_TRUE(service->lastStartedEpisode().isEmpty());
    EXPECT_EQ(defaults->jsonValue(WatchNowService::kLastStartedKey), QJsonValue(QJsonObject()));
}

// A series whose episode list cannot be loaded, and one with no episode out yet: a failed record under the
// series id, without a notice.
TEST_F(WatchNowTest, ASeriesWithoutEpisodesToContinue) {
    QJsonArray future{QJsonObject{{QStringLiteral("id"), episodeKey(showId(2), 1, 1)},
                                  {QStringLiteral("season"), 1},
                                  {QStringLiteral("episode"), 1},
                                  {QStringLiteral("released"), QStringLiteral("2999-01-01T00:00:00.000Z")}}};
    cinemeta.setMeta(QStringLiteral("series"), showId(2),
                     {{QStringLiteral("id"), showId(2)},
                      {QStringLiteral("type"), QStringLiteral("series")},
                      {QStringLiteral("name"), QStringLiteral("Show 2")},
                      {QStringLiteral("videos"), future}});
    for (const auto& [n, message] : {std::pair(2, QStringLiteral("No aired episodes")),
                                     std::pair(3, QStringLiteral("Couldn't load episodes"))}) {
        CatalogMeta series;
        series.id = showId(n);
        series.name = QStringLiteral("Show %1").arg(n);
        service->continueSeries(series);
        ASSERT_TRUE(runUntil([&] { return phase(series.id).has_value(); }));
        EXPECT_EQ(phase(series.id), Phase::failed(message));
        EXPECT_EQ(service->jobs().value(series.id).displayName, series.name);
    }
    EXPECT_TRUE(notices.added.isEmpty());
}

// No stream while the Real-Debrid subscription has run out: the job says so in its text and its notice,
// and the film leaves the library collection it was filed into.
TEST_F(WatchNowTest, NoStreamWithALapsedAccountTakesTheFilingBack) {
    knownFilm(2);
    rd.user.insert(QStringLiteral("type"), QStringLiteral("free"));
    rd.user.insert(QStringLiteral("premium"), 0);

    service->watch(film(2));
    EXPECT_TRUE(filed(filmId(2)));
    ASSERT_TRUE(runUntil([&] { return isPhase(filmId(2), Phase::Kind::failed); }));
    EXPECT_EQ(phase(filmId(2)), Phase::failed(QStringLiteral("Your Real-Debrid subscription has run out")));
    ASSERT_TRUE(runUntil([&] { return !filed(filmId(2)); }));
    ASSERT_EQ(notices.added.size(), 1);
    EXPECT_TRUE(notices.added[0].identifier.startsWith(QStringLiteral("watchnow-failed-")));
    EXPECT_EQ(notices.added[0].title, QStringLiteral("Couldn't prepare Film 2"));
    EXPECT_EQ(notices.added[0].body, QStringLiteral("Your Real-Debrid subscription has run out."));
    EXPECT_FALSE(notices.added[0].sound);
    EXPECT_FALSE(inLibrary(2));
    EXPECT_TRUE(service->filedByPress().isEmpty());
    // The chain itself did not answer (the account), so the film's vetting is not failed.
    EXPECT_FALSE(catalog->streamVetting().failed.contains(filmId(2)));
}

// A film of the library resolved a moment ago goes straight to the wait for Plex. The ways that wait
// fails, each after its own time, leave the title stored and filed.
TEST_F(WatchNowTest, TheWaysTheWaitForPlexFails) {
    using Reply = FakeHttpServer::Reply;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QString message;
        QString notice; // empty: none
        Millis after;
    };
    const QList<Case> cases{
        {"401", [&] { plex.script("GET", QStringLiteral("/library/sections"), Reply::withStatus(401), -1); },
         QStringLiteral("Plex wants you to sign in again"),
         QStringLiteral("Plex wants you to sign in again \u2014 Settings \u2192 Plex."), 0s},
        {"unreachable",
         [&] { plex.script("", QStringLiteral(".*"), Reply::stall(Reply::Behavior::CloseWithoutReply), -1); },
         QStringLiteral("Plex Media Server isn't answering \u2014 is it running?"),
         QStringLiteral("Plex Media Server isn't answering. Is it running?"), 63s},
        {"500",
         [&] { plex.script("GET", QStringLiteral("/library/sections.*"), Reply::withStatus(500), -1); },
         QStringLiteral("Plex hasn't indexed it yet"),
         QStringLiteral("Plex is taking a while to index it \u2014 it should appear shortly."), 600s},
        {"no token", [&] { config->setToken(QString()); }, QStringLiteral("Plex isn't connected"), QString(),
         0s},
    };
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        freshFilm(n);
        plex.clearScripts();
        c.arrange();
        const qsizetype notes = notices.added.size();
        const Millis start = now();
        service->runFilmJob(film(n));
        ASSERT_TRUE(runUntil([&] { return isPhase(filmId(n), Phase::Kind::failed); }));
        EXPECT_EQ(phase(filmId(n)), Phase::failed(c.message));
        EXPECT_EQ(now() - start, c.after);
        ASSERT_TRUE(runUntil([&] { return service->filedByPress().isEmpty(); }));
        EXPECT_TRUE(inLibrary(n));
        EXPECT_TRUE(filed(filmId(n)));
        if (c.notice.isEmpty()) {
            EXPECT_EQ(notices.added.size(), notes);
        } else {
            ASSERT_EQ(notices.added.size(), notes + 1);
            EXPECT_EQ(notices.added.last().body, c.notice);
        }
    }
    // None of them asked the addon: the library's titles were fresh.
    EXPECT_EQ(torrentio.server().requestCount(), 0);
}

// A press while the film's job is in flight joins it; one after the job failed starts a new job.
TEST_F(WatchNowTest, OneJobPerTitleHoweverOftenAsked) {
    busyFilm(3);
    service->watch(film(3));
    const QDateTime startedAt = service->jobs().value(filmId(3)).startedAt;
    clock.inner.advance(1s);
    service->watch(film(3));
    service->runFilmJob(film(3));
    EXPECT_EQ(service->jobs().size(), 1);
    EXPECT_EQ(service->jobs().value(filmId(3)).startedAt, startedAt);
    ASSERT_TRUE(runUntil([&] { return isPhase(filmId(3), Phase::Kind::failed); }));
    EXPECT_EQ(phase(filmId(3)), Phase::failed(QStringLiteral("Source lookup failed \u2014 try again")));
    const int asked = torrentio.server().requestCount();

    service->watch(film(3));
    EXPECT_EQ(phase(filmId(3)), Phase::resolving());
    EXPECT_GT(service->jobs().value(filmId(3)).startedAt, startedAt);
    ASSERT_TRUE(runUntil([&] { return isPhase(filmId(3), Phase::Kind::failed); }));
    EXPECT_GT(torrentio.server().requestCount(), asked);
    EXPECT_EQ(notices.added.size(), 2);
}

// Cancelled while it waits for Plex: the job goes at once; the title it added leaves the library and the
// collection, a sync pass takes it out of Plex, and no notice comes.
TEST_F(WatchNowTest, CancellingDuringTheWaitTakesBackWhatTheJobAdded) {
    goodFilm(4);
    mirrorToPlex = false; // Plex never lists it
    service->watch(film(4));
    ASSERT_TRUE(runUntil([&] {
        return isPhase(filmId(4), Phase::Kind::publishing) &&
               !plex.server().requestsTo(allPath(filmSection)).isEmpty();
    }));
    EXPECT_TRUE(inLibrary(4));
    const int passes = syncPasses;

    service->cancel(filmId(4));
    EXPECT_TRUE(service->jobs().isEmpty());
    ASSERT_TRUE(runUntil([&] { return !inLibrary(4); }));
    EXPECT_FALSE(filed(filmId(4)));
    EXPECT_TRUE(service->filedByPress().isEmpty());
    EXPECT_EQ(syncPasses, passes + 1);
    EXPECT_TRUE(notices.added.isEmpty());
}

// The ready notice still waits for the user's answer on leave when the job's 90 s are up: the job record
// goes, but the title just prepared stays in the library and its collection.
TEST_F(WatchNowTest, AJobThatExpiresWhileItsNoticeIsPostedKeepsItsTitle) {
    goodFilm(5);
    notices.answer = Event();
    service->watch(film(5));
    ASSERT_TRUE(runUntil([&] { return isPhase(filmId(5), Phase::Kind::ready); }));
    ASSERT_TRUE(runUntil([&] { return service->jobs().isEmpty(); }));
    EXPECT_TRUE(notices.added.isEmpty());

    notices.answer.set();
    ASSERT_TRUE(spinUntil([&] { return notices.added.size() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return service->filedByPress().isEmpty(); }));
    EXPECT_TRUE(inLibrary(5));
    EXPECT_TRUE(filed(filmId(5)));
}

// Not connected: the request waits at the connect sheet and starts once the user has connected.
TEST_F(WatchNowTest, ARequestWaitsForTheConnection) {
    goodFilm(6);
    config->setPlexServerName(QString());
    service->watch(film(6));
    EXPECT_TRUE(service->jobs().isEmpty());
    ASSERT_EQ(prompts.size(), 1);
    config->setPlexServerName(QStringLiteral("Home"));
    prompts.first()();
    EXPECT_EQ(phase(filmId(6)), Phase::resolving());
}

TEST_F(WatchNowTest, TheRememberedEpisodesAreReadBackLeniently) {
    struct Case {
        QJsonValue stored;
        QHash<QString, WatchNowService::EpisodeMark> read;
    };
    const QList<Case> cases{
        {QJsonObject{{QStringLiteral("tt1"), QStringLiteral("2:x:5")},
                     {QStringLiteral("tt2"), QStringLiteral("3")},
                     {QStringLiteral("tt3"), QStringLiteral("1::2")}},
         {{QStringLiteral("tt1"), {2, 5}}, {QStringLiteral("tt3"), {1, 2}}}},
        {QJsonObject{{QStringLiteral("tt1"), QStringLiteral("2:5")}, {QStringLiteral("tt2"), 7}}, {}},
        {QJsonValue(QStringLiteral("2:5")), {}},
    };
    for (const Case& c : cases) {
        defaults->setJson(WatchNowService::kLastStartedKey, c.stored);
        EXPECT_EQ(makeService()->lastStartedEpisode(), c.read)
            << QJsonDocument(c.stored.toObject()).toJson().constData();
    }
}

} // namespace
} // namespace qm::test
