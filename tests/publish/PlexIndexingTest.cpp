// The end of a staged collection's publish: un-staging, the wait for Plex's index of both library
// folders, its polling rhythm and its deadline.
#include "PublishWorld.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Fixture for the staged publish's last step. It notes the clock reading of each poll while the
// supervisor's task runs, so tests can compare the whole rhythm with a list of times.
class PlexIndexingTest : public PublishWorld {
  protected:
    PlexIndexingTest() {
        // When the wait polls: Plex is asked for its sections once per folder and poll.
        QObject::connect(
            &plex.server(), &FakeHttpServer::requestReceived, [this](const QByteArray&, const QString& path) {
                // Requests at the same clock reading belong to one poll and add one entry: two
                // folders asked at 15 s give a single 15 s.
                if (path == QStringLiteral("/library/sections") && (polls.isEmpty() || polls.last() != now()))
                    polls.append(now());
            });
    }

    // The default limit lies beyond the 5400 s deadline, so a wait that runs out still ends within
    // it.
    void finish(const CatalogCollection& collection, Millis limit = 7200s) {
        run(supervisor->finishPlexIndexing(collection, catalog.get(), batch, CancelToken()), limit);
    }
    const QString fullyPublished =
        QStringLiteral("[supervisor] \"List 1\" fully published — finishing Plex indexing");

    // Shared with the running task, so an id put into its cancelled set reaches a wait already
    // under way.
    std::shared_ptr<EngineSupervisor::ResolveBatchState> batch =
        std::make_shared<EngineSupervisor::ResolveBatchState>();
    QList<Millis> polls;
};

TEST_F(PlexIndexingTest, AFilmCollectionIndexedAtTheFirstPollIsMetadataReadyAtOnce) {
    for (int n = 1; n <= 5; ++n)
        addFilm(n);
    const auto list = subscribe(1, filmIds(1, 5), true);
    bool applyingDuringWait = false;
    // Declared after the locals the lambda captures by reference, so it is destroyed first and the
    // connection ends before they do.
    QObject context;
    QObject::connect(&plex.server(), &FakeHttpServer::requestReceived, &context,
                     [&] { applyingDuringWait = supervisor->applyingIds.contains(list.id); });

    finish(list);
    EXPECT_TRUE(logged(fullyPublished));
    EXPECT_FALSE(catalog->stagingIds().contains(list.id));
    EXPECT_EQ(plex.items(filmSection).size(), 5); // the sync pass it asked for showed every file
    EXPECT_EQ(polls, QList<Millis>{Millis(0)});
    EXPECT_TRUE(applyingDuringWait);
    EXPECT_FALSE(supervisor->applyingIds.contains(list.id));
    EXPECT_EQ(catalog->plexDelivery().value(list.id), CollectionPlexDelivery::metadataReady);
}

TEST_F(PlexIndexingTest, EpisodesCountByTheirFileNamesInTheSeriesSection) {
    addFilm(1);
    for (int e = 1; e <= 3; ++e)
        addEpisode(1, 1, e);
    addEpisode(1, 2, 1);
    const auto list = subscribe(1, {filmId(1), showId(1)}, true);
    // One film, three episodes of season 1 and one of season 2 make five names.
    EXPECT_EQ(supervisor->libraryFileNames(list).size(), 5);
    finish(list, 60s);
    EXPECT_EQ(polls, QList<Millis>{Millis(0)});
    EXPECT_EQ(catalog->plexDelivery().value(list.id), CollectionPlexDelivery::metadataReady);
}

TEST_F(PlexIndexingTest, PollsEveryFifteenSecondsSoonerAfterLibraryActivityUntilTheDeadline) {
    addFilm(1);
    const auto list = subscribe(1, {filmId(1)}, true);
    catalog->markPlexPlayable(list.id);
    mirrorToPlex = false; // Plex never indexes the file
    auto task = startTask(supervisor->finishPlexIndexing(list, catalog.get(), batch, CancelToken()));
    ASSERT_TRUE(runUntil([&] { return now() >= 16s; }));
    // Set after the 15 s poll, this brings the next one forward from 30 s to 18 s; the 15 s step
    // then counts from there, giving 33 s.
    watcher().lastTimelineEvent = clock.now();
    ASSERT_TRUE(runUntil([&] { return task.done(); }, 7200s));

    ASSERT_GE(polls.size(), 4);
    EXPECT_EQ(polls.mid(0, 4), (QList<Millis>{0s, 15s, 18s, 33s}));
    for (qsizetype i = 3; i < polls.size(); ++i)
        EXPECT_EQ(polls[i] - polls[i - 1], 15s) << i;
    // In 15 s steps from 18 s the last poll falls at 5388 s. The next would be at 5403 s, so
    // ending before 5401 s shows that the deadline cuts the pause short.
    EXPECT_LT(polls.last(), 5400s);
    EXPECT_GE(now(), 5400s);
    EXPECT_LT(now(), 5400s + 1s);
    EXPECT_EQ(catalog->plexDelivery().value(list.id), CollectionPlexDelivery::metadataReady);
    EXPECT_FALSE(supervisor->applyingIds.contains(list.id));
}

TEST_F(PlexIndexingTest, ACancelledCollectionIsLeftAloneBeforeAndLetGoDuringTheWait) {
    addFilm(1);
    const auto list = subscribe(1, {filmId(1)}, true);
    batch->cancelled.insert(list.id);
    finish(list);
    EXPECT_TRUE(catalog->stagingIds().contains(list.id));
    EXPECT_FALSE(logged(fullyPublished));
    EXPECT_FALSE(catalog->plexDelivery().contains(list.id));

    // The first call left the collection staged, so the same one can go through the step again.
    batch->cancelled.clear();
    mirrorToPlex = false;
    auto task = startTask(supervisor->finishPlexIndexing(list, catalog.get(), batch, CancelToken()));
    ASSERT_TRUE(runUntil([&] { return now() >= 20s; }));
    batch->cancelled.insert(list.id);
    ASSERT_TRUE(runUntil([&] { return task.done(); }));
    // Half a second is far less than the 15 s interval, so the cancel must be noticed during the
    // pause, not at the next poll.
    EXPECT_LE(now(), 20s + 500ms);
    // Un-staging came before the wait, so a cancel this late does not undo it, and the delivery
    // still ends as ready.
    EXPECT_FALSE(catalog->stagingIds().contains(list.id));
    EXPECT_EQ(catalog->plexDelivery().value(list.id), CollectionPlexDelivery::metadataReady);
    EXPECT_FALSE(supervisor->applyingIds.contains(list.id));
}

TEST_F(PlexIndexingTest, WithoutAPlexServerNothingIsAwaited) {
    addFilm(1);
    const auto list = subscribe(1, {filmId(1)}, true);
    config->setToken(QString());
    // A limit of 1 s leaves no room for even one polling interval.
    finish(list, 1s);
    EXPECT_TRUE(logged(fullyPublished));
    EXPECT_TRUE(polls.isEmpty());
    EXPECT_EQ(catalog->plexDelivery().value(list.id), CollectionPlexDelivery::metadataReady);
}

} // namespace
} // namespace qm::test
