#pragma once

#include <QJsonArray>
#include <QJsonObject>

#include <memory>

#include "resolve/ResolveWorld.h"
#include "catalog/CatalogStore.h"
#include "core/ActivityLog.h"
#include "core/LibraryStore.h"
#include "release/QualityLevel.h"
#include "release/ReleaseNameReader.h"
#include "resolvepasses/PassSupport.h"

namespace qm::test {

// The resolve world of one test (Cinemeta, Torrentio, Real-Debrid and the video host on 127.0.0.1, one
// recording clock) with the real library store, catalog store and activity log in its temporary folder.
// The probe films of the catalog health check are listed by the addon, so the catalog answers; the
// health verdict of an earlier test is forgotten. run() drives a pass over its own pauses.
struct PassWorld : ResolveWorld {
    static constexpr qint64 kGB = 1'000'000'000;

    StreamRanker ranker{QualityLevel(QualityLevel::best).preference(), {}};
    std::unique_ptr<LibraryStore> library;
    std::unique_ptr<CatalogStore> catalog;
    std::unique_ptr<ActivityLog> activity;
    QStringList passLog; // what the passes write to their caller's log

    void SetUp() override {
        ResolveWorld::SetUp();
        installReleaseNameReader();
        StreamResolver::healthCache().reset();
        registry.setKey(kKey);
        library = std::make_unique<LibraryStore>(dir.filePath(QStringLiteral("library.json")), clock);
        catalog = std::make_unique<CatalogStore>(dir.filePath(QStringLiteral("data")), clock);
        catalog->refreshSchedulerTask().cancel();
        activity = std::make_unique<ActivityLog>(dir.filePath(QStringLiteral("activity.json")), clock);
        for (const QString& id : StreamResolver::healthProbeIds())
            torrentio.setStreams(
                QStringLiteral("movie"), id,
                {torrentioRow(QStringLiteral("Probe.1994.1080p.WEB-DL.x264-P.mkv"), 2 * kGB)});
    }
    void TearDown() override {
        catalog->waitForPendingWrites();
        library->waitForPendingWrites();
        ResolveWorld::TearDown();
    }

    // The environment of the passes, with a token of its own.
    ResolveEnvironment passEnv(CancelToken token = CancelToken()) {
        ResolveEnvironment e = env();
        e.token = std::move(token);
        return e;
    }
    std::function<void(const QString&)> passLogger() {
        return [this](const QString& line) { passLog << line; };
    }
    bool passLogged(const QString& line) const { return passLog.contains(line); }

    // A film Cinemeta knows ("Film <n>" of 2019), and what the addon lists for it.
    static QString filmId(int n) { return QStringLiteral("tt%1").arg(4'000'000 + n); }
    QString release(int n, const QString& group = QStringLiteral("GRP")) const {
        return QStringLiteral("Film.%1.2019.1080p.WEB-DL.x264-%2.mkv").arg(n).arg(group);
    }
    void knownFilm(int n) {
        film(filmId(n), QStringLiteral("Film %1").arg(n), QStringLiteral("2019"), QStringLiteral("2h"));
    }
    // Resolves to one cached release of 3 GB.
    void goodFilm(int n) {
        knownFilm(n);
        torrentio.setStreams(QStringLiteral("movie"), filmId(n), {torrentioRow(release(n), 3 * kGB)});
    }
    // The addon answers with nothing for it: a no-stream verdict.
    void barrenFilm(int n) {
        knownFilm(n);
        torrentio.setStreams(QStringLiteral("movie"), filmId(n), {});
    }
    // The addon fails for it: a transient verdict.
    void busyFilm(int n) {
        knownFilm(n);
        torrentio.server()
            .onRegex("GET", QStringLiteral(".*/stream/movie/%1\\.json").arg(filmId(n)))
            .reply(FakeHttpServer::Reply::withStatus(503));
    }
    // Every stream request fails: the catalog health probe finds the catalog down.
    void addonDown() {
        torrentio.server()
            .onRegex("GET", QStringLiteral(".*/stream/.*"))
            .reply(FakeHttpServer::Reply::withStatus(503));
    }
    // The probe films fail, while other titles are answered: the health probe finds the catalog down.
    void probesFail() {
        for (const QString& id : StreamResolver::healthProbeIds())
            torrentio.server()
                .onRegex("GET", QStringLiteral(".*/stream/movie/%1\\.json").arg(id))
                .reply(FakeHttpServer::Reply::withStatus(503));
    }
    int streamRequests(const QString& id) {
        int n = 0;
        for (const auto& r : torrentio.server().requests())
            if (r.path.endsWith(QLatin1Char('/') + id + QStringLiteral(".json"))) ++n;
        return n;
    }

    // Cached metadata of a title.
    void metaOf(const QString& id, const QString& mediaType, std::optional<QString> released = std::nullopt,
                const QString& year = QStringLiteral("2019")) {
        CatalogMeta m;
        m.id = id;
        m.name = QStringLiteral("Title ") + id;
        m.year = year;
        m.released = std::move(released);
        m.mediaType = mediaType;
        catalog->cacheMeta({m});
    }
    // A subscribed collection.
    CatalogCollection publish(int n, CollectionSource source, QStringList ids, qint64 maxItems = 40) {
        CatalogCollection c;
        c.id = QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
        c.name = QStringLiteral("List %1").arg(n);
        c.source = std::move(source);
        c.itemImdbIds = std::move(ids);
        c.maxItems = maxItems;
        catalog->upsertCollection(c);
        catalog->materialiseWithoutStaging(c.id);
        return *catalog->collection(c.id);
    }
    CollectionSource catalogSource() {
        return CollectionSource::stremioCatalog(cinemeta.base().toString(), QStringLiteral("movie"),
                                                QStringLiteral("top"));
    }

    // A catalog page entry of a film.
    static QJsonObject catalogEntry(const QString& id) {
        return {{QStringLiteral("id"), id},
                {QStringLiteral("type"), QStringLiteral("movie")},
                {QStringLiteral("name"), QStringLiteral("Entry ") + id}};
    }

    // Harbor, a show Cinemeta knows, with the episodes given as (season, episode, release date or none),
    // and its runtime when given ("60 min").
    static inline const QString kShow = QStringLiteral("tt0300001");
    void show(std::initializer_list<std::tuple<int, int, const char*>> episodes,
              const QString& runtime = QString()) {
        QJsonArray videos;
        for (const auto& [season, episode, released] : episodes) {
            QJsonObject v{{QStringLiteral("id"), episodeKey(season, episode)},
                          {QStringLiteral("season"), season},
                          {QStringLiteral("episode"), episode},
                          {QStringLiteral("name"), QStringLiteral("Episode %1").arg(episode)}};
            if (released) v.insert(QStringLiteral("released"), QLatin1String(released));
            videos.append(v);
        }
        QJsonObject meta{{QStringLiteral("id"), kShow},
                         {QStringLiteral("type"), QStringLiteral("series")},
                         {QStringLiteral("name"), QStringLiteral("Harbor")},
                         {QStringLiteral("year"), QStringLiteral("2021")},
                         {QStringLiteral("videos"), videos}};
        if (!runtime.isEmpty()) meta.insert(QStringLiteral("runtime"), runtime);
        cinemeta.setMeta(QStringLiteral("series"), kShow, meta);
    }
    static QString episodeKey(int season, int episode) {
        return QStringLiteral("%1:%2:%3").arg(kShow).arg(season).arg(episode);
    }
    void playable(int season, int episode) {
        torrentio.setStreams(QStringLiteral("series"), episodeKey(season, episode),
                             {torrentioRow(QStringLiteral("Harbor.S%1E%2.1080p.WEB-DL.x264-GRP.mkv")
                                               .arg(season, 2, 10, QLatin1Char('0'))
                                               .arg(episode, 2, 10, QLatin1Char('0')),
                                           kGB)});
    }
    void busy(int season, int episode) {
        torrentio.server()
            .onRegex("GET", QStringLiteral(".*/stream/series/%1\\.json").arg(episodeKey(season, episode)))
            .reply(FakeHttpServer::Reply::withStatus(503));
    }
    // A library entry of a Harbor episode, with or without a link.
    static LibraryTitle episodeEntry(int season, int episode, const QString& url = QString()) {
        LibraryTitle t;
        t.name = QStringLiteral("Harbor (2021) {imdb-tt0300001}/Season %1/Harbor (2021) - s%1e%2.mkv")
                     .arg(season, 2, 10, QLatin1Char('0'))
                     .arg(episode, 2, 10, QLatin1Char('0'));
        t.url = url;
        t.seriesImdbId = kShow;
        t.season = season;
        t.episode = episode;
        return t;
    }

    // A pause of the passes (pace, retries, polling, the pauses between passes), never the time-out of
    // work under way (a request's watchdog, whatever its length).
    static bool isPause(const RecordingClock::Sleep& s) {
        using namespace std::chrono_literals;
        const Millis d = s.duration;
        return !s.timeout && (d <= 8s || d == 16s || d == 32s || d == 60s);
    }
    std::shared_ptr<RecordingClock::Sleep> nextPause() const {
        std::shared_ptr<RecordingClock::Sleep> best;
        for (const auto& s : clock.sleeps)
            if (!s->done && isPause(*s) &&
                (!best || s->at + s->duration < best->at + best->duration))
                best = s;
        return best;
    }
    // Runs the event loop until `done` holds, moving the clock to the end of each pause meanwhile.
    bool settle(const std::function<bool()>& done) {
        for (;;) {
            std::shared_ptr<RecordingClock::Sleep> pause;
            if (!spinUntil([&] { return done() || (pause = nextPause()) != nullptr; })) return false;
            if (done()) return true;
            clock.inner.advance(pause->at + pause->duration - clock.inner.monotonic());
        }
    }
    // Runs a task to its end, moving the clock to the end of each of its pauses.
    template <typename T> T run(QCoro::Task<T> task) {
        auto started = startTask(std::move(task));
        if (!settle([&] { return started.done(); }))
            throw std::runtime_error("task neither finished nor paused");
        return started.result();
    }
    // The pauses of the passes taken so far no longer than `limit`, in seconds (not the catalog store's
    // 0.3 s wait before it saves metadata).
    std::vector<double> pausesUpTo(Millis limit) const {
        std::vector<double> out;
        for (const auto& s : clock.sleeps)
            if (s->duration <= limit && isPause(*s) && s->duration != Millis(300))
                out.push_back(double(s->duration.count()) / 1000.0);
        return out;
    }
};

} // namespace qm::test
