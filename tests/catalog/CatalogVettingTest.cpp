/*
 * Checks the record the store keeps of which streams worked, which failed and which shows are
 * complete, and what that record does to the lists. Marks are made at the fixture clock's current
 * time, so advancing the clock is what ends a cool-down or a completeness window. The tests stop
 * one second before a limit and again exactly on it. Where a call should not write, the record's
 * file is removed beforehand and must stay absent.
 */
#include "CatalogStoreFixture.h"
#include "platform/StoreDate.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Adds repeated failures to the store fixture. The store has to be open before failTimes() is
// called, since it works through store().
class CatalogVetting : public CatalogStoreTest {
  protected:
    // Fails a key `n` times, so its count is n and its last failure is now.
    void failTimes(const QString& key, int n) {
        for (int i = 0; i < n; ++i)
            store().markFailed(key);
    }
};

TEST_F(CatalogVetting, CoolDownGrowsWithFailuresAndEndsExactlyAtItsLength) {
    auto& s = open();
    struct Case {
        int failures;
        qint64 coolDownSeconds;
    };
    // The wait grows from 1 hour to 6 hours, 24 hours and 7 days; the ninth failure still gives 7
    // days, so the fourth step is the ceiling.
    const Case cases[] = {{1, 3600}, {2, 21600}, {3, 86400}, {4, 604800}, {9, 604800}};
    for (const auto& tc : cases) {
        // Each case has its own key, so the counts do not add up across cases although the clock
        // keeps moving on.
        const QString key = QStringLiteral("tt%1").arg(tc.failures);
        failTimes(key, tc.failures);
        EXPECT_EQ(s.streamVetting().failCounts->value(key), tc.failures);
        // The end is exclusive: after one failure the key still cools down at 3599 s and is free
        // at 3600 s.
        clock.advance(std::chrono::seconds(tc.coolDownSeconds - 1));
        EXPECT_TRUE(s.isCoolingDown(key)) << tc.failures << " failures, one second before the end";
        clock.advance(1s);
        EXPECT_FALSE(s.isCoolingDown(key)) << tc.failures << " failures, at the end";
        EXPECT_TRUE(s.streamVetting().failed.contains(key)); // stays failed, just no longer cooling
    }
    EXPECT_FALSE(s.isCoolingDown(QStringLiteral("never failed")));
}

TEST_F(CatalogVetting, AFailureWithoutACountCoolsDownForOneHour) {
    // Fixed notation with three decimals keeps the whole timestamp; the default format has six
    // significant digits and would round away the seconds this test measures.
    seed("stream-vetting.json", QByteArray(R"({"vetted":{},"failed":{"tt1":)") +
                                    QByteArray::number(toStoreDate(clock.now()), 'f', 3) + "}}");
    seedCollections({collectionOf(1, QStringLiteral("L"), CollectionSource::library(), ids({"tt1"}))});
    auto& s = open();
    // The count map is absent rather than empty, and the key is then treated like one with a
    // single failure.
    EXPECT_FALSE(s.streamVetting().failCounts);
    clock.advance(3599s);
    EXPECT_TRUE(s.isCoolingDown(QStringLiteral("tt1")));
    clock.advance(1s);
    EXPECT_FALSE(s.isCoolingDown(QStringLiteral("tt1")));
}

TEST_F(CatalogVetting, SuccessClearsTheFailureCount) {
    auto& s = open();
    failTimes(QStringLiteral("tt1"), 3);
    s.markVetted(QStringLiteral("tt1"));
    EXPECT_TRUE(s.isVetted(QStringLiteral("tt1")));
    EXPECT_FALSE(s.isCoolingDown(QStringLiteral("tt1")));
    EXPECT_FALSE(s.streamVetting().failCounts->contains(QStringLiteral("tt1")));
    // Counting restarts at 1, so the wait is 3600 s again. Had the three earlier failures
    // survived, this would be the fourth and would last 604800 s.
    s.markFailed(QStringLiteral("tt1"));
    EXPECT_FALSE(s.isVetted(QStringLiteral("tt1")));
    EXPECT_EQ(s.streamVetting().failCounts->value(QStringLiteral("tt1")), 1);
    clock.advance(3600s);
    EXPECT_FALSE(s.isCoolingDown(QStringLiteral("tt1")));
}

// A failed title is taken out of lists with a catalog source, pins included, but stays in the
// watchlist and the library, which hold it for other reasons than the catalog's offer.
TEST_F(CatalogVetting, FailureLeavesCatalogListsOnlyAndSignalsPublishedShrinkOnce) {
    auto& s = openRecording(
        {collectionOf(1, QStringLiteral("W"), CollectionSource::watchlist(), ids({"tt1"})),
         collectionOf(2, QStringLiteral("A"), catalogSource(), ids({"tt1", "tt2"}), idSet({"tt1"})),
         collectionOf(3, QStringLiteral("B"), catalogSource("year"), ids({"tt1"})),
         collectionOf(4, QStringLiteral("L"), CollectionSource::library(), ids({"tt1"}))},
        {uuid(1), uuid(2), uuid(3)});
    s.markFailed(QStringLiteral("tt1"));
    // Two subscribed catalog lists lose tt1 here, yet the signal comes once per failure and not
    // once per list.
    EXPECT_EQ(shrunk, 1);
    EXPECT_EQ(s.collection(uuid(2))->itemImdbIds, ids({"tt2"}));
    EXPECT_TRUE(s.collection(uuid(2))->pinnedImdbIds.isEmpty());
    EXPECT_EQ(s.collection(uuid(2))->lastChangedAt, clock.now());
    EXPECT_TRUE(s.collection(uuid(3))->itemImdbIds.isEmpty());
    EXPECT_EQ(s.collection(uuid(1))->itemImdbIds, ids({"tt1"}));
    EXPECT_EQ(s.collection(uuid(4))->itemImdbIds, ids({"tt1"}));
    EXPECT_EQ(collectionsOnDisk(), s.collections());

    s.markFailed(QStringLiteral("tt2:1:1")); // an episode key matches no member
    EXPECT_EQ(shrunk, 1);
}

// Completeness counts as recent for 24 hours, with the same exclusive end as a cool-down: true at
// 86399 s, false at 86400 s.
TEST_F(CatalogVetting, CompletedShowsAndTheirWindow) {
    auto& s = open();
    s.markSeriesComplete(QStringLiteral("tt5"));
    clock.advance(86399s);
    EXPECT_TRUE(s.isSeriesCompleteRecently(QStringLiteral("tt5")));
    clock.advance(1s);
    EXPECT_FALSE(s.isSeriesCompleteRecently(QStringLiteral("tt5")));

    forget("stream-vetting.json");
    // Clearing a show that was not marked changes nothing and must not write the file.
    s.clearSeriesComplete(QStringLiteral("tt6"));
    EXPECT_FALSE(exists("stream-vetting.json"));
    s.clearSeriesComplete(QStringLiteral("tt5"));
    // Removing the last entry drops the whole map, so the key disappears from the JSON instead of
    // remaining as an empty object.
    EXPECT_FALSE(s.streamVetting().seriesComplete);
    EXPECT_FALSE(json("stream-vetting.json").object().contains(QStringLiteral("seriesComplete")));
}

// An episode key is judged by the show id before its first colon: tt5:1:2 stays because the
// library holds tt5, while tt7:1:1 goes along with its failure count.
TEST_F(CatalogVetting, PruneKeepsEpisodesOfHeldShowsAndWritesOnlyWhenSomethingGoes) {
    seedCollections({collectionOf(1, QStringLiteral("L"), CollectionSource::library(), ids({"tt1", "tt5"}))});
    auto& s = open();
    s.markVetted(QStringLiteral("tt1"));
    s.markFailed(QStringLiteral("tt5:1:2"));
    s.markSeriesComplete(QStringLiteral("tt5"));
    s.markSeriesComplete(QStringLiteral("tt7"));
    s.markFailed(QStringLiteral("tt7:1:1"));
    forget("stream-vetting.json");

    s.pruneStreamVetting();
    const StreamVetting& v = s.streamVetting();
    EXPECT_TRUE(v.vetted.contains(QStringLiteral("tt1")));
    EXPECT_TRUE(v.failed.contains(QStringLiteral("tt5:1:2")));
    EXPECT_FALSE(v.failed.contains(QStringLiteral("tt7:1:1")));
    EXPECT_FALSE(v.failCounts->contains(QStringLiteral("tt7:1:1")));
    EXPECT_TRUE(v.seriesComplete->contains(QStringLiteral("tt5")));
    EXPECT_FALSE(v.seriesComplete->contains(QStringLiteral("tt7")));
    // Reading the file back and comparing it with memory shows that the prune was saved as a
    // whole.
    EXPECT_EQ(StreamVetting::fromJson(json("stream-vetting.json").object()), v);

    forget("stream-vetting.json");
    // Everything left belongs to a held title, so the second prune finds nothing to remove and
    // writes nothing.
    s.pruneStreamVetting();
    EXPECT_FALSE(exists("stream-vetting.json"));
}

} // namespace
} // namespace qm::test
