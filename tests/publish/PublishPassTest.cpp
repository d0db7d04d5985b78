// Whole publish passes against the addon, Real-Debrid, engine and Plex fakes: a staged list revealed in
// waves and indexed, a list shown at the end of its pass, batches that take collections over from older
// ones, and the follow-ups of a list that still misses a title.
#include "PublishWorld.h"

#include "engine/ResolveBatchRun.h"
#include "publish/Publishing.h"
#include "resolvepasses/ResolvePasses.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// The constructor installs the resolve and publish passes on the supervisor the base class built.
// A test then calls start() and lets runUntil() carry virtual time forward until idle() holds.
class PublishPassTest : public PublishResolveWorld {
  protected:
    PublishPassTest() {
        installResolvePasses(*supervisor);
        installPublishing(*supervisor);
        // applyingIds is empty again once a pass is over, so a check made afterwards would find
        // nothing. Gathering the ids at each change keeps a trace of the lists that were in it
        // along the way.
        QObject::connect(supervisor.get(), &EngineSupervisor::jobsChanged, supervisor.get(), [this] {
            for (const QUuid& id : supervisor->applyingIds)
                everApplying.insert(id);
        });
    }

    void start(const QList<CatalogCollection>& collections) {
        // The tests rely on resolveTasks being filled by the time this returns: runUntil() checks
        // its condition first, so without an entry idle() would hold at once and nothing would
        // run.
        supervisor->resolveCollections(collections, catalog.get(), {}, false, nullptr);
    }
    bool idle() const { return supervisor->resolveTasks.isEmpty(); }
    // A batch of a short list y and a longer list x, once it has booked y and works on x.
    struct OlderBatch {
        CatalogCollection y;
        CatalogCollection x;
        TaskHandle task;
    };
    // y holds films 1 and 2, x films 3 to 12. They share no film, so 2 stored titles mean that
    // only y was booked and 12 mean both.
    OlderBatch olderBatchOnItsSecondList() {
        for (int n = 1; n <= 12; ++n)
            goodFilm(n);
        OlderBatch older{subscribe(1, filmIds(1, 2), false), subscribe(2, filmIds(3, 12), false), {}};
        start({older.y, older.x});
        // Both lists went into one batch, so the entry of x gives the task of the whole batch. It
        // is read now because a later start() with x puts another batch in that entry.
        older.task = supervisor->resolveTasks.value(older.x.id).task;
        EXPECT_TRUE(runUntil([&] { return supervisor->resolvingIds.contains(older.x.id); }));
        return older;
    }
    // Gives the first line with this beginning, or -1 when there is none.
    int indexOfLine(const QString& start) const {
        const QStringList lines = logLines();
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].startsWith(start)) return int(i);
        return -1;
    }

    QSet<QUuid> everApplying;
};

TEST_F(PublishPassTest, AStagedListGoesToPlexInAWaveThenTheRestAndIsIndexedBeforeThePassEnds) {
    for (int n = 1; n <= 30; ++n) {
        goodFilm(n);
        // Films 25 to 30 are never reported ready, which leaves a first wave of 24 and a rest of 6
        // that goes out at the warm deadline.
        if (n <= 24) engines.filmStatus.ready.insert(resolvedName(n));
    }
    const auto list = subscribe(1, filmIds(1, 30), true);
    start({list});
    ASSERT_TRUE(runUntil([&] { return idle(); }));

    EXPECT_EQ(store->titles().size(), 30);
    // Plex saw nothing, then the 24 ready films, then all of them: never part of a wave.
    QList<int> seen;
    // filmsShown has one entry for each mirrored sync pass, also when nothing was added. Dropping
    // repeats leaves the steps alone: 0, 0, 24, 24, 30 becomes 0, 24, 30.
    for (int shown : filmsShown)
        if (seen.isEmpty() || seen.last() != shown) seen.append(shown);
    EXPECT_EQ(seen, (QList<int>{0, 24, 30}));

    const int wave = indexOfLine(QStringLiteral("[supervisor] \"List 1\": wave of 24 file(s) → Plex"));
    const int deadline = indexOfLine(
        QStringLiteral("[supervisor] warm deadline — publishing 6 file(s) with incomplete probe cache"));
    const int rest = indexOfLine(QStringLiteral("[supervisor] \"List 1\": wave of 6 file(s) → Plex"));
    const int finished =
        indexOfLine(QStringLiteral("[supervisor] \"List 1\" fully published — finishing Plex indexing"));
    const int summary = indexOfLine(QStringLiteral("[resolve] 1 collection · 30 streams"));
    // A missing line has index -1. Asking for 0 or more here, and for a higher index at each later
    // step, makes the chain fail for a missing line as well as for a wrong order.
    EXPECT_GE(wave, 0);
    EXPECT_LT(wave, deadline);
    EXPECT_EQ(rest, deadline + 1);
    EXPECT_LT(rest, finished);
    EXPECT_LT(finished, summary);
    EXPECT_GT(now(), 600s);

    EXPECT_FALSE(catalog->stagingIds().contains(list.id));
    EXPECT_EQ(catalog->plexDelivery().value(list.id), CollectionPlexDelivery::metadataReady);
    EXPECT_EQ(plex.items(filmSection).size(), 30);
    EXPECT_TRUE(everApplying.contains(list.id)); // while Plex indexed it
    EXPECT_TRUE(supervisor->applyingIds.isEmpty());
    EXPECT_TRUE(supervisor->resolvingIds.isEmpty());
    EXPECT_EQ(logCount(QStringLiteral("[supervisor] 1 collection(s) still missing")), 0);
}

TEST_F(PublishPassTest, AListThatIsNotStagedIsShownByTheSyncAtTheEndOfItsPass) {
    for (int n = 1; n <= 3; ++n)
        goodFilm(n);
    const auto list = subscribe(1, filmIds(1, 3), false);
    start({list});
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    EXPECT_EQ(plex.items(filmSection).size(), 3);
    EXPECT_TRUE(logged(QStringLiteral("[resolve] 1 collection · 3 streams")));
    EXPECT_FALSE(logged(QStringLiteral("[supervisor] \"List 1\" fully published — finishing Plex indexing")));
    EXPECT_TRUE(everApplying.contains(list.id));
    EXPECT_TRUE(supervisor->applyingIds.isEmpty());

    // Titles no published list holds, or that carry no IMDb tag, are not stored.
    LibraryTitle stray;
    // The name carries the tag of film 9, while the only list holds films 1 to 3.
    stray.name = filmName(9);
    stray.url = QStringLiteral("https://cdn.example/9.mkv");
    LibraryTitle untagged = stray;
    // Name and year look like a resolved film 1, but without the tag it is not matched to the
    // list.
    untagged.name = QStringLiteral("Film 1 (2019).mkv");
    supervisor->titleResolved({stray, untagged}, catalog.get());
    EXPECT_EQ(store->titles().size(), 3);
}

TEST_F(PublishPassTest, ANewerBatchTakesAListOverAndTheOlderOneGoesOnWithTheRest) {
    // The binding named older is the task handle of the batch, not the OlderBatch itself.
    const auto [y, x, older] = olderBatchOnItsSecondList();
    start({x});
    const auto newer = supervisor->resolveTasks.value(x.id).batch;
    EXPECT_FALSE(older.isCancelled()); // y still holds it

    ASSERT_TRUE(runUntil([&] { return older.isFinished(); }));
    // The count of collections still includes the list that was taken away, while the streams are
    // only the two films of y.
    EXPECT_TRUE(logged(QStringLiteral("[resolve] 2 collections · 2 streams"))); // x is not booked
    // The older batch must leave the entry of x alone when it ends, as that entry now belongs to
    // the newer batch.
    EXPECT_EQ(supervisor->resolveTasks.value(x.id).batch, newer);
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    EXPECT_EQ(store->titles().size(), 12);
    // The older summary begins with "2 collections", so this prefix counts the newer batch alone.
    EXPECT_EQ(logCount(QStringLiteral("[resolve] 1 collection · ")), 1);
}

TEST_F(PublishPassTest, ABatchTakenOverWholeIsCancelledAndStillEndsWithItsSummary) {
    const auto [y, x, older] = olderBatchOnItsSecondList();
    // With both lists in the new batch the older one has none left, unlike in the test above,
    // where y kept it going.
    start({x, y});
    EXPECT_TRUE(older.isCancelled());
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    EXPECT_TRUE(logged(QStringLiteral("[resolve] 2 collections · 2 streams")));
    EXPECT_EQ(store->titles().size(), 12);
}

TEST_F(PublishPassTest, AListStillMissingATitleIsRetriedAtMostThreeTimes) {
    // isPause() takes waits of up to 5 s and the follow-up delays. An 8 s wait would otherwise
    // pass for a request under way, and runUntil() would never move the clock past it.
    alsoPauses = {8s}; // the resolve's pause after a second failure; no Plex read is made here
    goodFilm(1);
    busyFilm(2);
    const auto list = subscribe(1, filmIds(1, 2), false);
    supervisor->setState(EngineState::running, *supervisor->movie());
    start({list});
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    EXPECT_TRUE(logged(QStringLiteral("[resolve] 1 collection · 1 streams")));
    EXPECT_TRUE(
        logged(QStringLiteral("[supervisor] 1 collection(s) still missing titles — retrying in 75s")));
    EXPECT_EQ(supervisor->followUpScheduledIds, QSet<QUuid>{list.id});

    ASSERT_TRUE(runUntil([&] { return supervisor->followUpAttempts.value(list.id) == 3 && idle(); }));
    EXPECT_TRUE(
        logged(QStringLiteral("[supervisor] 1 collection(s) still missing titles — retrying in 180s")));
    EXPECT_TRUE(
        logged(QStringLiteral("[supervisor] 1 collection(s) still missing titles — retrying in 480s")));
    // Film 2 fails in the last retry too, yet no fourth is scheduled: the log keeps its three
    // lines, for 75, 180 and 480 s. These delays add up to 735 s, well within the hour runUntil()
    // allows by default.
    ASSERT_TRUE(runUntil([&] { return supervisor->followUpTask.isFinished() && idle(); }));
    EXPECT_EQ(logCount(QStringLiteral("[supervisor] 1 collection(s) still missing titles")), 3);
    EXPECT_EQ(supervisor->followUpAttempts.value(list.id), 3);
    EXPECT_TRUE(supervisor->followUpScheduledIds.isEmpty());
}

} // namespace
} // namespace qm::test
