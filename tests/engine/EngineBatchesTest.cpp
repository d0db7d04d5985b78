// Resolve batches and the library bookkeeping of the supervisor: shared batch tasks and their
// cancellation, the grouping of Plex sync requests, pruning around what plays, taking titles and lists
// off Plex, and the catalog store's synced callback.
#include "SupervisorFixture.h"

#include "catalog/CatalogStore.h"
#include "engine/ResolveBatchRun.h"
#include "plex/LibraryKind.h"
#include "support/CountingSyncLoop.h"
#include "support/FakePlexServer.h"

namespace qm::test {
namespace {

class FakeWatcher final : public PlayIntentWatching {
  public:
    void start() override {}
    void stop() override {}
};

class EngineBatchesTest : public SupervisorFixture {
  protected:
    EngineBatchesTest() {
        config->setRdKey(QStringLiteral("RDKEY"));
        auto s = setup();
        s.makePlexSync = [this](AppConfig&, LibraryStore&, PlexSyncLoop::Callbacks, Clock&) {
            return std::make_unique<CountingSyncLoop>(&passes);
        };
        s.makeIntentWatcher = [](EngineSupervisor&) { return std::make_unique<FakeWatcher>(); };
        remake(std::move(s));
        supervisor->setCatalogStore(catalog.get());
        supervisor->installCatalogCallbacks(catalog.get());
    }

    static QString film(int n) {
        return QStringLiteral("Film %1 (2001) {imdb-tt%2}.mkv").arg(n).arg(1000000 + n);
    }
    static QString filmId(int n) { return QStringLiteral("tt%1").arg(1000000 + n); }
    void addFilm(const QString& name) {
        LibraryTitle t;
        t.name = name;
        t.url = QStringLiteral("https://cdn.example/x.mkv");
        t.size = 1000;
        store->upsert(t);
    }
    QStringList libraryNames() const {
        QStringList names;
        for (const auto& t : store->titles())
            names.append(t.name);
        return names;
    }
    CatalogCollection publish(int n, const QString& name, QList<int> films, bool staged = false) {
        CatalogCollection c;
        c.id = QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
        c.name = name;
        c.source = CollectionSource::stremioCatalog(QStringLiteral("https://addon.example"),
                                                    QStringLiteral("movie"), name);
        c.maxItems = 100;
        for (int f : films)
            c.itemImdbIds.append(filmId(f));
        catalog->upsertCollection(c);
        if (staged)
            catalog->materialise(c.id, 0, true);
        else
            catalog->materialiseWithoutStaging(c.id);
        return *catalog->collection(c.id);
    }
    // A publish pass that works its collections in order and holds each until it is cancelled.
    void holdingPass() {
        supervisor->publishPass = [this](std::shared_ptr<ResolveBatchRun> run) -> QCoro::Task<void> {
            for (const auto& c : run->collections) {
                if (run->token.isCancelled()) break;
                if (run->batch->cancelled.contains(c.id)) continue;
                supervisor->resolvingIds.insert(c.id);
                while (!run->batch->cancelled.contains(c.id) && !run->token.isCancelled())
                    co_await clock.inner.sleep(Millis(100), run->token);
                supervisor->resolvingIds.remove(c.id);
            }
        };
    }

    int passes = 0;
    std::unique_ptr<CatalogStore> catalog =
        std::make_unique<CatalogStore>(dir.path() + QStringLiteral("/catalog"), clock);
};

TEST_F(EngineBatchesTest, CollectionsOfOneBatchShareItsTaskAndLeaveItOneByOne) {
    holdingPass();
    const auto a = publish(1, QStringLiteral("A"), {1});
    const auto b = publish(2, QStringLiteral("B"), {2});
    int completions = 0;
    supervisor->resolveCollections({a, b}, catalog.get(), {}, false,
                                   [&](const QSet<QString>&) { ++completions; });
    ASSERT_EQ(supervisor->resolveTasks.size(), 2);
    const TaskHandle task = supervisor->resolveTasks.value(a.id).task;
    EXPECT_EQ(supervisor->resolveTasks.value(b.id).task, task);
    EXPECT_TRUE(supervisor->resolvingIds.contains(a.id));

    // The first lets go once the pass has moved past it; the task goes on with the second.
    drive(supervisor->cancelResolve(a.id));
    EXPECT_FALSE(supervisor->resolvingIds.contains(a.id));
    EXPECT_FALSE(task.isFinished());
    EXPECT_FALSE(supervisor->resolveTasks.contains(a.id));
    EXPECT_TRUE(supervisor->resolvingIds.contains(b.id));

    // The last one's cancel ends the task and waits for it.
    drive(supervisor->cancelResolve(b.id));
    EXPECT_TRUE(task.isFinished());
    EXPECT_TRUE(supervisor->resolveTasks.isEmpty());
    EXPECT_EQ(completions, 1);

    // Nothing running for it: at once, nothing changes. No list, or no stream addon: no batch at all.
    drive(supervisor->cancelResolve(a.id));
    supervisor->resolveCollections({}, catalog.get(), {}, false,
                                   [&](const QSet<QString>&) { ++completions; });
    config->setRdKey(QString());
    supervisor->resolveCollections({a}, catalog.get(), {}, false,
                                   [&](const QSet<QString>&) { ++completions; });
    EXPECT_TRUE(supervisor->resolveTasks.isEmpty());
    EXPECT_EQ(completions, 1);
}

TEST_F(EngineBatchesTest, ANewerBatchTakesACollectionOverAndKeepsItsHandle) {
    holdingPass();
    const auto a = publish(1, QStringLiteral("A"), {1});
    const auto b = publish(2, QStringLiteral("B"), {2});
    supervisor->resolveCollections({a, b}, catalog.get(), {}, false, nullptr);
    const TaskHandle old = supervisor->resolveTasks.value(a.id).task;
    supervisor->resolveCollections({b}, catalog.get(), {}, false, nullptr);
    const TaskHandle newer = supervisor->resolveTasks.value(b.id).task;
    EXPECT_FALSE(newer == old);
    EXPECT_FALSE(old.isFinished()); // it still works for A

    drive(supervisor->cancelResolve(a.id));
    EXPECT_TRUE(pumpUntil([&] { return old.isFinished(); }));
    EXPECT_EQ(supervisor->resolveTasks.value(b.id).task, newer); // the old batch's end left it alone
}

TEST_F(EngineBatchesTest, ResolvedTitlesAskForPlexPassesInBursts) {
    supervisor->noteTitlesResolved(1); // long after the last flush: at once
    EXPECT_EQ(passes, 1);
    clock.inner.advance(Millis(1000));
    supervisor->noteTitlesResolved(1);
    clock.inner.advance(Millis(1000));
    supervisor->noteTitlesResolved(1);
    EXPECT_EQ(passes, 1);
    clock.inner.advance(Millis(3999)); // 5 s after the second title
    EXPECT_EQ(passes, 1);
    clock.inner.advance(Millis(1));
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(supervisor->pendingFlushCount, 0);

    supervisor->noteTitlesResolved(EngineSupervisor::kFlushCount); // eight at once: no waiting
    EXPECT_EQ(passes, 3);
    supervisor->flushPendingSync(); // nothing pending: no pass
    EXPECT_EQ(passes, 3);
}

TEST_F(EngineBatchesTest, PruningSparesWhatPlaysAndFinishesWhenPlaybackEnds) {
    const QString untagged = QStringLiteral("Home Movie.mkv");
    for (int n = 1; n <= 6; ++n)
        addFilm(film(n));
    addFilm(untagged);
    supervisor->intentWatcher()->inSession = {film(6)};

    // The orphans go in one change of the library: one pass over it, one save.
    int changes = 0;
    QObject::connect(store.get(), &LibraryStore::titlesChanged, [&] { ++changes; });
    supervisor->pruneOrphanedTitles({filmId(1)});
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(logged(QStringLiteral("[supervisor] keeping 1 playing title(s) until playback ends")));
    EXPECT_TRUE(
        logged(QStringLiteral("[supervisor] pruning 5 orphaned title(s) not in any published collection "
                              "(keeping 1 id(s)): ") +
               QStringList{film(2), film(3), film(4), film(5)}.join(QStringLiteral(", ")) +
               QStringLiteral(" \u2026 +1 more")));
    EXPECT_EQ(libraryNames(), (QStringList{film(1), film(6)}));
    EXPECT_EQ(passes, 1);

    // Playback over: the rerun prunes with what the catalog store publishes now (nothing).
    supervisor->intentWatcher()->inSession.clear();
    supervisor->intentWatcher()->onPlaybackEnded();
    EXPECT_TRUE(libraryNames().isEmpty());
}

TEST_F(EngineBatchesTest, TakingTitlesAndListsOffPlex) {
    FakePlexServer pms(&clock);
    config->setPmsURLString(pms.baseURL().toString());
    config->setToken(pms.token);
    const QString section = pms.addSection(QStringLiteral("movie"), QStringLiteral("Quillmoor"),
                                           {libraryFolderPath(LibraryKind::movie)});
    for (int n : {1, 2, 3})
        addFilm(film(n));
    const auto noir = publish(1, QStringLiteral("Noir"), {1, 2});
    const auto twin = publish(2, QStringLiteral("Twins"), {3});
    const auto twinAgain = publish(3, QStringLiteral("Twins"), {3});

    // One title off Plex: out of its lists and the library.
    supervisor->removeFromPlex(filmId(1), catalog.get());
    EXPECT_EQ(catalog->collection(noir.id)->itemImdbIds, QStringList{filmId(2)});
    EXPECT_EQ(libraryNames(), (QStringList{film(2), film(3)}));

    // A list whose name another published list shares: its Plex collection stays.
    const QString twinsInPlex = pms.addCollection(section, QStringLiteral("Twins"), {});
    drive(supervisor->unsubscribe(twin, catalog.get()));
    EXPECT_EQ(catalog->collection(twin.id), nullptr);
    EXPECT_EQ(libraryNames(), (QStringList{film(2), film(3)}));
    EXPECT_EQ(pms.collections().size(), 1);
    EXPECT_EQ(pms.collections()[0].ratingKey, twinsInPlex);

    // The last list of its name: deleted, its titles pruned, and taken out of Plex at once.
    drive(supervisor->unsubscribe(*catalog->collection(twinAgain.id), catalog.get()));
    EXPECT_EQ(libraryNames(), QStringList{film(2)});
    EXPECT_TRUE(pms.collections().isEmpty());
}

TEST_F(EngineBatchesTest, ASyncedCollectionStartsABatchOnlyWhenItHasWork) {
    supervisor->publishPass = [](std::shared_ptr<ResolveBatchRun>) -> QCoro::Task<void> { co_return; };
    int batches = 0;
    QObject::connect(supervisor.get(), &EngineSupervisor::jobsChanged, [&] {
        if (!supervisor->resolveTasks.isEmpty()) ++batches;
    });
    addFilm(film(1));
    const auto done = publish(1, QStringLiteral("Done"), {1});
    const auto missing = publish(2, QStringLiteral("Missing"), {2});
    const auto staged = publish(3, QStringLiteral("Staged"), {1}, /*staged=*/true);
    const auto paused = publish(4, QStringLiteral("Paused"), {2});
    catalog->setResolvePaused(true, paused.id);

    const struct {
        QUuid id;
        bool starts;
    } cases[] = {
        {done.id, false}, {missing.id, true}, {staged.id, true}, {paused.id, false}, {QUuid(), false}};
    for (const auto& c : cases) {
        batches = 0;
        catalog->onPublishedCatalogSynced(c.id);
        EXPECT_EQ(batches > 0, c.starts) << c.id.toString().toStdString();
    }
}

TEST_F(EngineBatchesTest, ASubtitleReimportRefreshesTheTitleInItsFolderAfterTheDelay) {
    FakePlexServer pms(&clock);
    config->setPmsURLString(pms.baseURL().toString());
    config->setToken(pms.token);
    const QString series = libraryFolderPath(LibraryKind::tv, data);
    const QString section = pms.addSection(QStringLiteral("show"), QStringLiteral("Quillmoor TV"), {series});
    LibraryTitle episode;
    episode.name = QStringLiteral("Show {imdb-tt2000001}/Season 01/Show - S01E02.mkv");
    episode.seriesImdbId = QStringLiteral("tt2000001");
    episode.season = 1;
    episode.episode = 2;
    const QString rk = pms.addItem(section, series + u'/' + episode.name);

    supervisor->requestSubtitleReimport(episode, 4.0);
    const QString line =
        QStringLiteral("[supervisor] requested subtitle re-import for \"") + episode.name + u'"';
    clock.inner.advance(Millis(3999));
    EXPECT_FALSE(spinUntil([&] { return logged(line); }, std::chrono::milliseconds(200)));
    clock.inner.advance(Millis(1));
    EXPECT_TRUE(spinUntil([&] { return logged(line); }));
    EXPECT_EQ(pms.item(rk)->refreshes, 1);

    // Plex failing the request: sent without a delay, and the line is written all the same.
    pms.script("GET", QStringLiteral("/library/sections"), FakeHttpServer::Reply::withStatus(500), -1);
    supervisor->requestSubtitleReimport(episode, 0);
    EXPECT_TRUE(spinUntil([&] { return logLines().count(line) == 2; }));
    EXPECT_EQ(pms.item(rk)->refreshes, 1);

    // The item found but its refresh refused: the line, and then what Plex answered.
    pms.clearScripts();
    pms.script("PUT", QStringLiteral("/library/metadata/.*/refresh"), FakeHttpServer::Reply::withStatus(503));
    supervisor->requestSubtitleReimport(episode, 0);
    EXPECT_TRUE(spinUntil([&] { return logLines().count(line) == 3; }));
    const QString refusal = QStringLiteral("[supervisor] Plex refused to refresh \"") + episode.name + u'"';
    EXPECT_TRUE(spinUntil([&] {
        return std::any_of(logLines().cbegin(), logLines().cend(),
                           [&](const QString& l) { return l.startsWith(refusal) && l.contains(u"503"); });
    }));
}

} // namespace
} // namespace qm::test
