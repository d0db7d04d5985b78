// Follow-up retries: which published collections still miss titles, the attempts booked per collection,
// the one delayed retry and what it starts.
#include "PublishWorld.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// The tests call the supervisor's scheduling directly and read the outcome from its attempt
// counts, its scheduled ids, its task, the log and the recorded batches.
class FollowUpTest : public PublishWorld {
  protected:
    FollowUpTest() {
        // The batches the retries start are only recorded.
        recordBatches();
    }

    // resolved says how many titles the finished pass found per collection; a collection that is
    // absent from it made no progress. The shared batch carries the cancelled ids.
    void schedule(const QList<CatalogCollection>& collections, QHash<QUuid, int> resolved = {}) {
        supervisor->scheduleFollowUp(collections, std::move(resolved), catalog.get(), batch);
    }
    QStringList retryLines() const {
        QStringList lines;
        for (const QString& line : logLines())
            if (line.contains(QStringLiteral("still missing titles"))) lines.append(line);
        return lines;
    }
    // A due retry starts its pass only while the engine is running, so tests that expect a batch
    // call this first.
    void setRunning() { supervisor->setState(EngineState::running, *supervisor->movie()); }

    std::shared_ptr<EngineSupervisor::ResolveBatchState> batch =
        std::make_shared<EngineSupervisor::ResolveBatchState>();
};

TEST_F(FollowUpTest, TheRetryWaitsForTheLongestDueDelayAndStartsOnePassForTheDueCollections) {
    const auto a = subscribe(1, {filmId(1)}, false);
    const auto b = subscribe(2, {filmId(2)}, false);
    // With two attempts behind it, b is due for the third delay, 480 s, while a is due for the
    // first, 75 s. One task serves both and waits for the longer.
    supervisor->followUpAttempts.insert(b.id, 2);
    setRunning();
    schedule({a, b});
    EXPECT_EQ(retryLines(), QStringList{QStringLiteral(
                                "[supervisor] 2 collection(s) still missing titles — retrying in 480s")});
    EXPECT_EQ(supervisor->followUpAttempts.value(a.id), 1);
    EXPECT_EQ(supervisor->followUpAttempts.value(b.id), 3);
    EXPECT_EQ(supervisor->followUpScheduledIds, (QSet<QUuid>{a.id, b.id}));

    // Nothing may start one second early. The wait then goes on to 480 s, where a single batch
    // holds both collections and the scheduled ids are cleared.
    EXPECT_FALSE(runUntil([&] { return !batches.isEmpty(); }, 479s));
    ASSERT_TRUE(runUntil([&] { return supervisor->followUpTask.isFinished(); }));
    EXPECT_EQ(now(), 480s);
    EXPECT_EQ(batches, (QList<QList<QUuid>>{{a.id, b.id}}));
    EXPECT_TRUE(supervisor->followUpScheduledIds.isEmpty());

    // The next pass books b no more; a resolved title brings a back to its first, short delay.
    schedule({a, b}, {{a.id, 1}});
    EXPECT_EQ(retryLines().last(),
              QStringLiteral("[supervisor] 1 collection(s) still missing titles — retrying in 75s"));
    EXPECT_EQ(supervisor->followUpAttempts.value(a.id), 1);
    EXPECT_EQ(supervisor->followUpAttempts.value(b.id), 3);
    EXPECT_EQ(supervisor->followUpScheduledIds, QSet<QUuid>{a.id});
}

TEST_F(FollowUpTest, AtMostThreeAttemptsWithoutProgress) {
    const auto a = subscribe(1, {filmId(1)}, false);
    // The delays for attempts one, two and three. The attempt is booked when the retry is
    // scheduled, so the loop need not wait for one to run.
    const QList<Millis> delays = {75s, 180s, 480s};
    for (const Millis delay : delays) {
        schedule({a});
        EXPECT_EQ(retryLines().last(),
                  QStringLiteral("[supervisor] 1 collection(s) still missing titles — retrying in %1s")
                      .arg(delay.count() / 1000));
    }
    // The fourth call finds the count at three: it logs no line and books nothing.
    schedule({a});
    EXPECT_EQ(retryLines().size(), 3);
    EXPECT_EQ(supervisor->followUpAttempts.value(a.id), 3);
}

TEST_F(FollowUpTest, CancelledCompleteAndPausedCollectionsAreNotRetried) {
    const auto cancelled = subscribe(1, {filmId(1)}, false);
    const auto complete = subscribe(2, {filmId(2)}, false);
    const auto paused = subscribe(3, {filmId(3)}, false);
    addFilm(2);
    catalog->setResolvePaused(true, paused.id);
    for (const auto& c : {cancelled, complete, paused}) {
        // All three start with an attempt and a scheduled id, so the checks show whose entries are
        // removed: the complete and the paused collection lose theirs, the cancelled one keeps
        // both.
        supervisor->followUpAttempts.insert(c.id, 1);
        supervisor->followUpScheduledIds.insert(c.id);
    }
    batch->cancelled.insert(cancelled.id);
    // An hour's sleep stands in for a retry scheduled earlier. Scheduling with nothing to retry
    // must neither replace nor cancel it.
    const TaskHandle pending =
        TaskHandle::start([this](CancelToken token) { return clock.sleep(1h, token); });
    supervisor->followUpTask = pending;

    schedule({cancelled, complete, paused});
    EXPECT_TRUE(retryLines().isEmpty());
    EXPECT_EQ(supervisor->followUpAttempts, (QHash<QUuid, int>{{cancelled.id, 1}}));
    EXPECT_EQ(supervisor->followUpScheduledIds, QSet<QUuid>{cancelled.id});
    EXPECT_EQ(supervisor->followUpTask, pending); // a pending retry stays
    EXPECT_FALSE(pending.isFinished());
    pending.cancel();
}

TEST_F(FollowUpTest, ARetryDueWhileTheEngineIsDownOrTheCollectionResolvesStartsNothing) {
    const auto a = subscribe(1, {filmId(1)}, false);
    const auto b = subscribe(2, {filmId(2)}, false);
    // setRunning() has not been called yet, so the retry comes due and starts no batch. Its ids
    // are released, but the attempt stays booked.
    schedule({a, b});
    ASSERT_TRUE(runUntil([&] { return supervisor->followUpTask.isFinished(); }));
    EXPECT_TRUE(batches.isEmpty());
    EXPECT_TRUE(supervisor->followUpScheduledIds.isEmpty());
    EXPECT_EQ(supervisor->followUpAttempts.value(a.id), 1);

    setRunning();
    // a is being resolved when the retry comes due, so the batch holds b alone.
    supervisor->resolvingIds.insert(a.id);
    schedule({a, b});
    ASSERT_TRUE(runUntil([&] { return supervisor->followUpTask.isFinished(); }));
    EXPECT_EQ(batches, (QList<QList<QUuid>>{{b.id}}));
    supervisor->resolvingIds.clear();
}

TEST_F(FollowUpTest, ACatalogListWithATitleInBackOffMissesTitlesAManualListDoesNot) {
    addFilm(1);
    // Film 2 is missing and marked failed. That keeps the catalog list in need of a pass, while
    // the manual list with the same two films counts as done.
    catalog->markFailed(filmId(2));
    const auto catalogList =
        subscribe(1, {filmId(1), filmId(2)}, false,
                  CollectionSource::stremioCatalog(QStringLiteral("https://addon.example"),
                                                   QStringLiteral("movie"), QStringLiteral("top")));
    const auto manual = subscribe(2, {filmId(1), filmId(2)}, false);
    EXPECT_TRUE(supervisor->collectionNeedsPass(catalogList, *catalog));
    EXPECT_FALSE(supervisor->collectionNeedsPass(manual, *catalog));
    // Once film 2 is in the library and vetted, the catalog list has nothing left to wait for.
    addFilm(2);
    catalog->markVetted(filmId(2));
    EXPECT_FALSE(supervisor->collectionNeedsPass(catalogList, *catalog));
}

TEST_F(FollowUpTest, StagedCollectionsAlwaysMissTitlesPausedOnesNever) {
    addFilm(1);
    // Its one film is already in the library, so being staged is the sole reason it is listed;
    // done has the same film, is not staged and stays out.
    const auto staged = subscribe(1, {filmId(1)}, true);
    const auto done = subscribe(2, {filmId(1)}, false);
    const auto missing = subscribe(3, {filmId(2)}, false);
    // Staged and short of a film, this collection has both reasons to be listed, yet the pause
    // outweighs them.
    const auto paused = subscribe(4, {filmId(2)}, true);
    catalog->setResolvePaused(true, paused.id);
    QList<QUuid> ids;
    for (const auto& c : supervisor->collectionsMissingTitles(*catalog))
        ids.append(c.id);
    EXPECT_EQ(ids, (QList<QUuid>{staged.id, missing.id}));
    (void)done;
}

} // namespace
} // namespace qm::test
