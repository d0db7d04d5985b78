/*
 * Builds an engine supervisor on temporary files, a recording clock and fake servers, and drives
 * it through virtual time. Each sync pass ends in mirror(), which copies the visible entries to
 * the fake Plex and notes how many films it then has. runUntil() spins the event loop and moves
 * the clock only when the pending sleeps are all pauses, so that traffic with the fakes can finish
 * before its time-outs. The resolve world adds the metadata, addon, debrid and video fakes and
 * points the shared endpoints at them until it is destroyed.
 */
#include "PublishWorld.h"

#include <QDir>

#include "core/ImdbIds.h"
#include "engine/ResolveBatchRun.h"
#include "plex/LibraryKind.h"
#include "plex/PMSClient.h"
#include "release/ReleaseNameReader.h"
#include "resolve/ResolveEndpoints.h"
#include "resolve/ResolveEnvironment.h"
#include "support/CountingSyncLoop.h"

namespace qm::test {

namespace {

using namespace std::chrono_literals;

// The waits of this world that are not a request's time-out.
bool isPause(Millis d) {
    // 5 s stays below the shortest request time-out of 8 s, and the other three are the follow-up
    // delays. A request with one of these lengths as its time-out would be taken for a pause and
    // expire while its answer is still on the way.
    return d <= 5s || d == 75s || d == 180s || d == 480s;
}

} // namespace

// data is derived from dir, which works because dir is declared before it and so is constructed
// first.
PublishWorld::PublishWorld() : data(dir.path() + QStringLiteral("/data")) {
    installReleaseNameReader();
    QDir().mkpath(libraryFolderPath(LibraryKind::movie, data));
    QDir().mkpath(libraryFolderPath(LibraryKind::tv, data));
    // The sections get the same folders mirror() builds its file paths from, so each item lies
    // inside its section's folder.
    filmSection = plex.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"),
                                  {libraryFolderPath(LibraryKind::movie, data)});
    seriesSection = plex.addSection(QStringLiteral("show"), QStringLiteral("Quillmoor TV"),
                                    {libraryFolderPath(LibraryKind::tv, data)});

    defaults = std::make_shared<DefaultsStore>(dir.path() + QStringLiteral("/settings.json"));
    secrets = std::make_unique<SecretStore>(nullptr, dir.path() + QStringLiteral("/secrets.json"));
    config = std::make_unique<AppConfig>(defaults, *secrets);
    config->setRdKey(QStringLiteral("RDKEY"));
    config->setControlURLString(engines.controlURL().toString());
    config->setPmsURLString(plex.baseURL().toString());
    config->setToken(plex.token);
    store = std::make_unique<LibraryStore>(dir.path() + QStringLiteral("/library.json"), clock);
    logFile = std::make_unique<LogFile>(dir.path() + QStringLiteral("/logs"));
    catalog = std::make_unique<CatalogStore>(data, clock);
    // The catalog runs on the same clock as the rest, so waits of this task could otherwise mix
    // with those runUntil() weighs.
    catalog->refreshSchedulerTask().cancel();

    EngineSupervisor::Setup setup;
    setup.clock = &clock;
    setup.dataFolder = data;
    setup.defaults = defaults;
    setup.logFile = logFile.get();
    setup.network = &network;
    setup.makePlexSync = [this](AppConfig&, LibraryStore&, PlexSyncLoop::Callbacks, Clock&) {
        auto loop = std::make_unique<CountingSyncLoop>(&syncPasses);
        loop->onPass = [this] {
            if (mirrorToPlex) mirror();
        };
        return loop;
    };
    // watcher() casts to StillWatcher without a check, so this must stay the type made here.
    setup.makeIntentWatcher = [](EngineSupervisor&) { return std::make_unique<StillWatcher>(); };
    supervisor = std::make_unique<EngineSupervisor>(*config, *store, std::move(setup));
    supervisor->setCatalogStore(catalog.get());
}

PublishWorld::~PublishWorld() {
    // The follow-up is cancelled first, then the supervisor goes while the stores it was given
    // still exist. Pending writes are waited for last, before the temporary folder is removed with
    // dir.
    supervisor->followUpTask.cancel();
    supervisor.reset();
    catalog->waitForPendingWrites();
    store->waitForPendingWrites();
}

QString PublishWorld::episodeName(int show, int season, int episode) {
    // Each arg() fills every place with the lowest number left, so show and season are passed once
    // though they appear twice. Show 1, season 2, episode 3 gives "Show 1 (2010)
    // {imdb-tt3000001}/Season 02/Show 1 (2010) - s02e03.mkv".
    return QStringLiteral("Show %1 (2010) {imdb-%2}/Season %3/Show %1 (2010) - s%3e%4.mkv")
        .arg(show)
        .arg(showId(show))
        .arg(season, 2, 10, QLatin1Char('0'))
        .arg(episode, 2, 10, QLatin1Char('0'));
}

QString PublishWorld::episodeKeyOf(int show, int season, int episode) {
    return episodeKey(showId(show), season, episode);
}

LibraryTitle PublishWorld::addFilm(int n) {
    LibraryTitle title;
    title.name = filmName(n);
    title.url = QStringLiteral("https://cdn.example/film-%1.mkv").arg(n);
    title.size = 2'000'000'000;
    return store->upsert(title);
}

LibraryTitle PublishWorld::addEpisode(int show, int season, int episode) {
    LibraryTitle title;
    title.name = episodeName(show, season, episode);
    title.url = QStringLiteral("https://cdn.example/show-%1-%2-%3.mkv").arg(show).arg(season).arg(episode);
    title.size = 1'000'000'000;
    title.seriesImdbId = showId(show);
    title.season = season;
    title.episode = episode;
    return store->upsert(title);
}

CatalogCollection PublishWorld::subscribe(int n, const QStringList& members, bool staged,
                                          CollectionSource source) {
    CatalogCollection c;
    // The id depends on n alone, so the same n names the same list again; 12 gives an id ending in
    // 000000000012.
    c.id = QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
    c.name = QStringLiteral("List %1").arg(n);
    c.source = std::move(source);
    c.itemImdbIds = members;
    c.maxItems = 200;
    catalog->upsertCollection(c);
    if (staged)
        catalog->materialise(c.id, 0, true);
    else
        catalog->materialiseWithoutStaging(c.id);
    // Read back from the catalog, so the caller gets the list as it stands after the calls above
    // and not the local draft.
    return *catalog->collection(c.id);
}

QStringList PublishWorld::filmIds(int first, int last) {
    QStringList ids;
    // Both ends are included, and a first above last gives an empty list.
    for (int n = first; n <= last; ++n)
        ids.append(filmId(n));
    return ids;
}

void PublishWorld::recordBatches() {
    // This takes the place of the installed publish pass. It finishes without waiting on anything,
    // so a batch resolves nothing and batches lists the passes in the order they began.
    supervisor->publishPass = [this](std::shared_ptr<ResolveBatchRun> run) -> QCoro::Task<void> {
        QList<QUuid> ids;
        for (const CatalogCollection& c : run->collections)
            ids.append(c.id);
        batches.append(ids);
        co_return;
    };
}

int PublishWorld::logCount(const QString& start) const {
    const QStringList lines = logLines();
    // Compares the beginning of a line, whereas logged() wants the whole line.
    return int(
        std::count_if(lines.cbegin(), lines.cend(), [&](const QString& l) { return l.startsWith(start); }));
}

void PublishWorld::mirror() {
    const auto entries = supervisor->buildEntries();
    const auto show = [&](const QList<EngineEntry>& list, LibraryKind kind, const QString& section) {
        for (const EngineEntry& entry : list) {
            // A file Plex already has is skipped, so repeated passes add no duplicates. Nothing is
            // taken away here: an entry hidden after it was shown stays in Plex.
            if (entry.hidden || plex.itemByFileName(PMSClient::lastPathComponent(entry.name))) continue;
            plex.addItem(section, libraryFolderPath(kind, data) + u'/' + entry.name);
        }
    };
    show(entries.first, LibraryKind::movie, filmSection);
    show(entries.second, LibraryKind::tv, seriesSection);
    filmsShown.append(int(plex.items(filmSection).size()));
}

bool PublishWorld::runUntil(const std::function<bool()>& done, Millis limit) {
    const Millis end = now() + limit;
    std::size_t from = 0; // sleeps before it have all ended
    for (;;) {
        std::shared_ptr<RecordingClock::Sleep> pause;
        // This ends in one of two ways: done() holds, or sleeps are pending and all of them are
        // pauses. With no sleep pending it goes on spinning, since the event loop may still have
        // work.
        const bool settled = spinUntil([&] {
            if (done()) return true;
            while (from < clock.sleeps.size() && clock.sleeps[from]->done)
                ++from;
            // Chosen afresh at each poll, because the sleep picked last time may have ended since.
            pause.reset();
            for (std::size_t i = from; i < clock.sleeps.size(); ++i) {
                const auto& s = clock.sleeps[i];
                if (s->done) continue;
                const bool paused = isPause(s->duration) || std::find(alsoPauses.cbegin(), alsoPauses.cend(),
                                                                      s->duration) != alsoPauses.cend();
                if (!paused) return false; // a request is under way
                // The pause that ends first wins, not the shortest: 5 s begun at 9 s ends at 14 s,
                // before 3 s begun at 12 s. Jumping further would skip the moment when the earlier
                // one wakes its task.
                if (!pause || s->at + s->duration < pause->at + pause->duration) pause = s;
            }
            return pause != nullptr;
        });
        if (!settled) return false;
        if (done()) return true;
        const Millis target = pause->at + pause->duration;
        // Gives up without moving the clock; a pause that ends exactly at the limit is still run.
        if (target > end) return false;
        clock.inner.advance(target - now());
    }
}

PublishResolveWorld::PublishResolveWorld() {
    torrentio.server().aliasHost(QStringLiteral("torrentio.example"));
    cdn.aliasHost(QStringLiteral("cdn.example"));
    // These addresses are shared settings outside this object, which is why the destructor puts
    // the defaults back.
    resolveEndpoints::setCinemetaBase(cinemeta.base());
    resolveEndpoints::setRealDebridBase(rd.base());
    // The fake, the registry, the settings and the addon address must all carry the same key. This
    // one replaces the key the base constructor set.
    rd.token = kKey;
    registry.setKey(kKey);
    config->setRdKey(kKey);
    config->setStreamAddonOverride(QStringLiteral("http://torrentio.example/realdebrid=") + kKey);

    auto env = std::make_shared<ResolveEnvironment>();
    // The resolve sleeps on the recording clock, so runUntil() sees its pauses and time-outs.
    env->clock = &clock;
    env->cache = &cache;
    env->health = &health;
    env->registry = &registry;
    supervisor->resolveEnvironment = env;
}

PublishResolveWorld::~PublishResolveWorld() {
    // The cache file lies in the temporary folder, which the base class removes later, so its
    // writes must end first.
    cache.waitForPendingWrites();
    resolveEndpoints::resetToDefaults();
}

void PublishResolveWorld::knownFilm(int n) {
    // The year ends up in resolvedName(), as in "Film 1 (2019)", while the names addFilm() stores
    // say 2001.
    cinemeta.setMeta(QStringLiteral("movie"), filmId(n),
                     {{QStringLiteral("id"), filmId(n)},
                      {QStringLiteral("type"), QStringLiteral("movie")},
                      {QStringLiteral("name"), QStringLiteral("Film %1").arg(n)},
                      {QStringLiteral("year"), QStringLiteral("2019")}});
}

void PublishResolveWorld::goodFilm(int n) {
    knownFilm(n);
    const QString release = QStringLiteral("Film.%1.2019.1080p.WEB-DL.x264-GRP.mkv").arg(n);
    const QString path = QStringLiteral("/resolve/realdebrid/%1/%2").arg(kKey, release);
    // The video host serves the very path the addon row links to; if the two differed, the link
    // would lead to no file.
    cdn.add(path, 3'000'000'000);
    torrentio.setStreams(
        QStringLiteral("movie"), filmId(n),
        {FakeStremioAddon::torrentioRow(release, QStringLiteral("1080p"), QStringLiteral("3 GB"), 42, true,
                                        QStringLiteral("http://cdn.example") + path)});
}

void PublishResolveWorld::busyFilm(int n) {
    // The metadata is there, so the failure comes from the addon alone.
    knownFilm(n);
    torrentio.server()
        .onRegex("GET", QStringLiteral(".*/stream/movie/%1\\.json").arg(filmId(n)))
        .reply(FakeHttpServer::Reply::withStatus(503));
}

} // namespace qm::test
