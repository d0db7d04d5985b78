/*
 * Exercises the time between subscribing to a collection and showing its titles. Subscribing with
 * materialise puts a collection into staging, where its titles are held back until markRevealed
 * names them or unstage ends the wait; dematerialise clears all of that state. Other tests compare
 * a collection with a LibraryStore to find which members are still to be resolved, and check what
 * is recorded on launch and publishing. Files have to be seeded before open(), which loads them,
 * and a collection must be staging before anything can be revealed in it.
 */
#include "CatalogStoreFixture.h"
#include "core/LibraryStore.h"
#include "core/LibraryTitle.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// The {imdb-...} tag in the name is what ties a film to its id: the untagged case further down
// keeps the same URL and yields no id.
LibraryTitle film(const char* imdb) {
    LibraryTitle t;
    t.name = QStringLiteral("Film (2020) {imdb-%1}.mkv").arg(QLatin1String(imdb));
    t.url = QStringLiteral("https://stream.example/") + QLatin1String(imdb);
    t.size = 1000;
    t.source = QStringLiteral("stremio");
    return t;
}

// Season and number are optional so that tests can choose where the keys come from. If both are
// given they win over the file name; if both are missing, "s02e05" in the name is read as season
// 2, episode 5, and a tag such as "special" leaves only the series id.
LibraryTitle episode(const char* series, std::optional<qint64> season, std::optional<qint64> number,
                     const char* fileTag = "s02e05") {
    LibraryTitle t;
    t.name = QStringLiteral("Show (2020) {imdb-%1}/Season 02/Show (2020) - %2.mkv")
                 .arg(QLatin1String(series), QLatin1String(fileTag));
    t.url = QStringLiteral("https://stream.example/ep");
    t.size = 1000;
    t.source = QStringLiteral("stremio");
    t.seriesImdbId = QLatin1String(series);
    if (season) t.season = *season;
    if (number) t.episode = *number;
    return t;
}

class CatalogStaging : public CatalogStoreTest {
  protected:
    // Made on first use in the test's own folder and kept for the rest of that test, so titles
    // upserted in several steps add up. It runs on the same virtual clock as the catalog.
    LibraryStore& library() {
        if (!library_)
            library_ = std::make_unique<LibraryStore>(dir() + QStringLiteral("/library.json"), clock);
        return *library_;
    }

  private:
    std::unique_ptr<LibraryStore> library_;
};

TEST_F(CatalogStaging, SubscribingStagesOnceAtTheClampedPosition) {
    auto paused = collectionOf(1, QStringLiteral("A"), catalogSource(), ids({"tt1"}));
    paused.resolvePaused = true;
    seedCollections({paused, collectionOf(2, QStringLiteral("B"), catalogSource()),
                     collectionOf(3, QStringLiteral("C"), catalogSource())});
    auto& s = open();
    s.materialise(uuid(1), 0, true);
    s.materialise(uuid(2), -3, false);
    s.materialise(uuid(3), 99, false);
    // Positions are clamped to the list as it stands: 1 goes in at 0, then 2 at -3 becomes 0 and
    // pushes 1 back, then 3 at 99 becomes the end. That gives 2, 1, 3.
    EXPECT_EQ(s.materialisedIds(), (QList<QUuid>{uuid(2), uuid(1), uuid(3)}));
    EXPECT_EQ(s.stagingIds(), (QSet<QUuid>{uuid(1), uuid(2), uuid(3)}));
    // Subscribing also lifts the pause the collection was seeded with.
    EXPECT_FALSE(s.collection(uuid(1))->resolvePaused);
    EXPECT_EQ(json("staging.json").array().size(), 3);
    EXPECT_EQ(json("materialised.json").array().size(), 3);

    // Again: nothing changes, nothing is written, the delivery state stays.
    s.markPlexPlayable(uuid(1));
    s.markRevealed(idSet({"tt1"}), uuid(1));
    for (const char* name :
         {"materialised.json", "staging.json", "staging-revealed.json", "collections.json"})
        forget(name);
    // Asks for position 0 while the collection sits at index 1. That materialised.json stays
    // absent shows a repeated subscription isn't a move.
    s.materialise(uuid(1), 0, false);
    EXPECT_EQ(s.plexDelivery().value(uuid(1)), CollectionPlexDelivery::playable);
    EXPECT_EQ(s.stagedRevealedIds().value(uuid(1)), idSet({"tt1"}));
    for (const char* name :
         {"materialised.json", "staging.json", "staging-revealed.json", "collections.json"})
        EXPECT_FALSE(exists(name)) << name;
}

TEST_F(CatalogStaging, UnsubscribingWritesOnlyWhatChanged) {
    seedCollections({collectionOf(1, QStringLiteral("A"), catalogSource(), ids({"tt1"}))});
    auto& s = open();
    // This id was never subscribed, so neither of the two staging files is created.
    s.dematerialise(uuid(7));
    EXPECT_EQ(json("materialised.json").array(), QJsonArray());
    EXPECT_FALSE(exists("staging.json"));
    EXPECT_FALSE(exists("staging-revealed.json"));

    s.materialise(uuid(1), 0, true);
    // Neither an empty set nor a collection that isn't staging counts as a reveal, so the file
    // isn't created until the first real one below.
    s.markRevealed({}, uuid(1));
    s.markRevealed(idSet({"tt1"}), uuid(9)); // not staging
    EXPECT_FALSE(exists("staging-revealed.json"));
    s.markRevealed(idSet({"tt1"}), uuid(1));
    s.markPlexPlayable(uuid(1));
    // One call has to clear the subscription, staging mark, revealed ids and delivery state
    // together. Revealed ids left behind would let tt1 through at once on the next subscription.
    s.dematerialise(uuid(1));
    EXPECT_TRUE(s.materialisedIds().isEmpty());
    EXPECT_TRUE(s.stagingIds().isEmpty());
    EXPECT_TRUE(s.stagedRevealedIds().isEmpty());
    EXPECT_TRUE(s.plexDelivery().isEmpty());
    EXPECT_EQ(json("staging.json").array(), QJsonArray());
    EXPECT_EQ(json("staging-revealed.json").array(), QJsonArray());

    // A fresh subscription starts with a fresh staging mark and nothing revealed.
    s.materialise(uuid(1), 0, true);
    EXPECT_TRUE(s.stagingIds().contains(uuid(1)));
    EXPECT_FALSE(s.stagedRevealedIds().contains(uuid(1)));
}

TEST_F(CatalogStaging, HoldBackFollowsEveryStagingHolder) {
    seedCollections(
        {collectionOf(1, QStringLiteral("Staging A"), catalogSource(), ids({"tt1", "tt2", "tt5", "tt6"})),
         collectionOf(2, QStringLiteral("Staging B"), catalogSource(), ids({"tt1"})),
         collectionOf(3, QStringLiteral("Shown"), catalogSource(), ids({"tt2"})),
         collectionOf(4, QStringLiteral("Unsubscribed"), catalogSource(), ids({"tt3"}))});
    // A title is held back while some staging collection has it unrevealed, unless a subscribed
    // collection that isn't staging has it too. Unsubscribed collections have no say.
    auto& s = open();
    EXPECT_FALSE(s.isHeldBackByStaging(film("tt1"))); // nothing staging

    s.materialise(uuid(1), 0, true);
    s.materialise(uuid(2), 0, true);
    // Subscribed and shown at once, so it overrides the staging list that also holds tt2.
    s.materialiseWithoutStaging(uuid(3));
    // heldBefore is the answer expected before anything is revealed. A check further down picks
    // the untagged film as cases[3], so the order of the table matters.
    struct Case {
        const char* what;
        LibraryTitle title;
        bool heldBefore;
    };
    const Case cases[] = {
        {"film in two staging lists", film("tt1"), true},
        {"film also in a shown list", film("tt2"), false},
        {"film in no subscribed list", film("tt3"), false},
        {"film without a tag",
         [] {
             auto t = film("tt1");
             t.name = QStringLiteral("Untagged.mkv");
             return t;
         }(),
         false},
        {"episode by numbers", episode("tt5", 2, 5), true},
        {"episode from its name", episode("tt5", std::nullopt, std::nullopt), true},
        {"series-only keys", episode("tt6", std::nullopt, std::nullopt, "special"), true},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(s.isHeldBackByStaging(tc.title), tc.heldBefore) << tc.what;

    // An episode has two keys, the series id and then series:season:episode, and revealing either
    // one is enough. The 64-bit case below uses 2^32 + 2: cut to 32 bits it would become season 2
    // and share the key tt5:2:5.
    EXPECT_EQ(CatalogStore::revealKeys(episode("tt5", 2, 5)).keys, ids({"tt5", "tt5:2:5"}));
    // The record's numbers are 64-bit: a season past 32 bits keeps its own key.
    EXPECT_EQ(CatalogStore::revealKeys(episode("tt5", 4294967298LL, 5)).keys,
              ids({"tt5", "tt5:4294967298:5"}));
    EXPECT_EQ(CatalogStore::revealKeys(episode("tt5", std::nullopt, std::nullopt)).keys,
              ids({"tt5", "tt5:2:5"}));
    // Without numbers from the record or the name there is no episode key, so only the series id
    // can reveal this title.
    EXPECT_EQ(CatalogStore::revealKeys(episode("tt6", std::nullopt, std::nullopt, "special")).keys,
              ids({"tt6"}));
    EXPECT_FALSE(CatalogStore::revealKeys(cases[3].title).imdbId);

    s.markRevealed(idSet({"tt1"}), uuid(1));
    EXPECT_TRUE(s.isHeldBackByStaging(film("tt1"))); // B has not revealed it
    s.markRevealed(idSet({"tt1"}), uuid(2));
    EXPECT_FALSE(s.isHeldBackByStaging(film("tt1")));

    // An episode key opens that one episode; episode 6 of the same season stays held.
    s.markRevealed(idSet({"tt5:2:5"}), uuid(1));
    EXPECT_FALSE(s.isHeldBackByStaging(episode("tt5", 2, 5)));
    EXPECT_TRUE(s.isHeldBackByStaging(episode("tt5", 2, 6, "s02e06")));
    s.markRevealed(idSet({"tt5"}), uuid(1)); // the series id reveals every episode
    EXPECT_FALSE(s.isHeldBackByStaging(episode("tt5", 2, 6, "s02e06")));

    // tt6 was never revealed, so ending the staging is what lets it through.
    s.unstage(uuid(1));
    s.unstage(uuid(2));
    EXPECT_FALSE(s.isHeldBackByStaging(film("tt6")));
}

TEST_F(CatalogStaging, PendingItemsSkipUnreleasedCinemaOnlyAndHandledTitles) {
    seedCollections(
        {collectionOf(1, QStringLiteral("List"), catalogSource(),
                      ids({"tt11", "tt12", "tt13", "tt14", "tt15", "tt16", "tt17"})),
         collectionOf(2, QStringLiteral("All titles"), CollectionSource::library(), ids({"tt18"}))});
    // Subscribes both collections through the file the store loads, so neither goes through
    // materialise.
    seedUuids("materialised.json", {uuid(1), uuid(2)});
    auto& s = open();
    // Worked out from the virtual clock, so it stays in the future through the 24 hours this test
    // lets pass.
    const QString inTwoDays = clock.now().addDays(2).date().toString(Qt::ISODate);
    s.recordRelease(QStringLiteral("tt11"), inTwoDays, QStringLiteral("2026"));
    s.recordRelease(QStringLiteral("tt12"), QStringLiteral("2020-01-01"), QStringLiteral("2020"));
    // The cinema mark outweighs the release date of 2020, so tt12 counts as unreleased until the
    // mark lapses.
    s.markOnlyInCinemas(QStringLiteral("tt12"));
    s.cacheMeta({meta(QStringLiteral("tt13"), QStringLiteral("movie")), meta(QStringLiteral("tt14")),
                 meta(QStringLiteral("tt16"), QStringLiteral("series")),
                 meta(QStringLiteral("tt17"), QStringLiteral("series")),
                 meta(QStringLiteral("tt18"), QStringLiteral("series"))});
    s.markSeriesComplete(QStringLiteral("tt17"));
    // tt13 is in the library already, so it never shows up as pending.
    library().upsert(film("tt13"));
    // A copy, which can still be passed in after the collection is unsubscribed at the end.
    const auto list = *s.collection(uuid(1));

    EXPECT_TRUE(s.isUnreleased(QStringLiteral("tt11")));
    clock.advance(11h);
    EXPECT_TRUE(s.isUnreleased(QStringLiteral("tt12")));
    // Left out are tt11 (not out yet), tt12 (cinema mark, 11 hours old), tt13 (in the library) and
    // tt17 (marked complete). tt15 has no metadata at all and still counts as pending.
    EXPECT_EQ(s.pendingItems(list, library()), ids({"tt14", "tt15", "tt16"}));
    clock.advance(2h);
    EXPECT_FALSE(s.isUnreleased(QStringLiteral("tt12")));
    // At 13 hours the cinema mark has lapsed and tt12 joins, in its place in the collection's
    // order.
    EXPECT_EQ(s.pendingItems(list, library()), ids({"tt12", "tt14", "tt15", "tt16"}));
    clock.advance(11h); // the completed show's 24 hours are over
    // 11 + 2 + 11 is exactly 24 hours, and tt17 is back, so the last moment of the period no
    // longer counts as complete.
    EXPECT_EQ(s.pendingItems(list, library()), ids({"tt12", "tt14", "tt15", "tt16", "tt17"}));

    EXPECT_TRUE(s.isOnDemandSeries(QStringLiteral("tt18")));
    // tt18 is a series held only by the library collection, which makes it on demand: it isn't in
    // the library, yet nothing is pending for it.
    EXPECT_TRUE(s.pendingItems(*s.collection(uuid(2)), library()).isEmpty());
    EXPECT_FALSE(s.isUnreleased(QStringLiteral("tt15")));

    // A single episode is enough for the whole series to count as in the library.
    library().upsert(episode("tt16", 1, 1, "s01e01"));
    EXPECT_TRUE(CatalogStore::isInLibrary(QStringLiteral("tt16"), library()));
    EXPECT_EQ(s.libraryCount(list, library()), 2); // tt13 and the series tt16
    s.dematerialise(uuid(1));
    // Both results depend on the subscription and not just on the members passed in, so they drop
    // to nothing although the copy and the library are unchanged.
    EXPECT_EQ(s.libraryCount(list, library()), 0);
    EXPECT_TRUE(s.pendingItems(list, library()).isEmpty());
}

TEST_F(CatalogStaging, ReleaseRecordsWriteOnlyOnChange) {
    auto& s = open();
    s.recordRelease(QStringLiteral("tt1"), std::nullopt, QString());
    const CatalogMeta created = s.metaCache().value(QStringLiteral("tt1"));
    // A title not seen before gets a new record, with its id standing in for the name.
    EXPECT_EQ(created.name, QStringLiteral("tt1"));
    EXPECT_EQ(created.year, QString());
    EXPECT_TRUE(s.hasPendingMetaSave());
    clock.advance(300ms);
    // Repeats the same values after the first save has run, so a pending save here would mean an
    // unchanged record is written again.
    s.recordRelease(QStringLiteral("tt1"), std::nullopt, QString());
    EXPECT_FALSE(s.hasPendingMetaSave());
    s.recordRelease(QStringLiteral("tt1"), QStringLiteral("2027-02-02"), QStringLiteral("2027"));
    EXPECT_EQ(s.metaCache().value(QStringLiteral("tt1")).year, QStringLiteral("2027"));
    // The save is delayed, so the clock has to move before the file can show the new date.
    clock.advance(300ms);
    EXPECT_EQ(json("catalog-meta.json")
                  .object()
                  .value(QStringLiteral("tt1"))
                  .toObject()
                  .value(QStringLiteral("released")),
              QJsonValue(QStringLiteral("2027-02-02")));
}

TEST_F(CatalogStaging, LaunchSubscribesListsWithMembersAndSystemListsWithoutStaging) {
    seedCollections(
        {collectionOf(1, QStringLiteral("Plex Watchlist"), CollectionSource::watchlist(), ids({"w"})),
         collectionOf(2, QStringLiteral("Full"), catalogSource(), ids({"a"})),
         collectionOf(3, QStringLiteral("Empty"), catalogSource()),
         collectionOf(4, QStringLiteral("All titles"), CollectionSource::library(), ids({"l"}))});
    auto& s = open();
    s.materialiseAtLaunch();
    // System collections come first, the library ahead of the watchlist, whatever their stored
    // order. The empty list isn't subscribed at all.
    EXPECT_EQ(s.materialisedIds(), (QList<QUuid>{uuid(4), uuid(1), uuid(2)}));
    // Only the ordinary list goes through staging. The two system collections skip it and are
    // marked metadataReady straight away, while the ordinary list gets no delivery state yet.
    EXPECT_EQ(s.stagingIds(), QSet<QUuid>{uuid(2)});
    EXPECT_EQ(s.plexDelivery().value(uuid(4)), CollectionPlexDelivery::metadataReady);
    EXPECT_EQ(s.plexDelivery().value(uuid(1)), CollectionPlexDelivery::metadataReady);
    EXPECT_FALSE(s.plexDelivery().contains(uuid(2)));
}

TEST_F(CatalogStaging, PublishingBookkeeping) {
    auto paused = collectionOf(1, QStringLiteral("A"), catalogSource(), ids({"tt1"}));
    paused.resolvePaused = true;
    seedCollections({paused});
    seedUuids("materialised.json", {uuid(1)});
    auto& s = open();
    // A film outside the collection: a library that has titles, but not tt1, mustn't end the
    // pause.
    library().upsert(film("tt2"));
    s.resumeIfNothingPending(uuid(1), library());
    EXPECT_TRUE(s.collection(uuid(1))->resolvePaused); // tt1 is still to resolve
    library().upsert(film("tt1"));
    s.resumeIfNothingPending(uuid(1), library());
    EXPECT_FALSE(s.collection(uuid(1))->resolvePaused);

    forget("collections.json");
    s.markPublished({}, clock.now());
    // An id the store doesn't know changes nothing, so nothing is saved.
    s.markPublished({uuid(8)}, clock.now());
    s.setPlexRatingKey(QStringLiteral("k"), uuid(8));
    EXPECT_FALSE(exists("collections.json"));
    // An unknown id in the set is skipped and doesn't keep the known one from getting its time.
    s.markPublished({uuid(1), uuid(8)}, clock.now());
    s.setPlexRatingKey(QStringLiteral("k"), uuid(1));
    EXPECT_EQ(s.collection(uuid(1))->lastPublishedAt, clock.now());
    EXPECT_EQ(collectionsOnDisk(), s.collections());
    forget("collections.json");
    // The same key again is no change, so the file deleted just above stays absent.
    s.setPlexRatingKey(QStringLiteral("k"), uuid(1));
    EXPECT_FALSE(exists("collections.json"));
}

} // namespace
} // namespace qm::test
