/*
 * Checks how the store looks after its built-in lists: what opening does to seeded files, how
 * played file names grow the library collection, when a list becomes subscribed, and which series
 * count as on demand. Seeds have to be on disk before open(), because opening is the step that
 * normalises them; the results are then read from the store and, where persistence matters, from
 * its files. Later steps in a test build on the state left by earlier ones.
 */
#include <sys/stat.h>

#include "CatalogStoreFixture.h"
#include "support/RunTask.h"

namespace qm::test {
namespace {

using CatalogSystem = CatalogStoreTest;

// Opening merges the manual lists into collection 2, the first library in order, and removes them.
// Their subscription passes to that library, while collection 4 only takes the fixed name.
TEST_F(CatalogSystem, NamesAreEnforcedAndOnlyTheFirstLibraryReceivesFoldedLists) {
    seedCollections(
        {collectionOf(1, QStringLiteral("Manual 1"), CollectionSource::manual(), ids({"tt1", "tt2"})),
         collectionOf(2, QStringLiteral("My library"), CollectionSource::library(), ids({"tt2", "tt3"})),
         collectionOf(3, QStringLiteral("Manual 2"), CollectionSource::manual(), ids({"tt4"})),
         collectionOf(4, QStringLiteral("Second library"), CollectionSource::library()),
         collectionOf(5, QStringLiteral("Watch"), CollectionSource::watchlist())});
    seedUuids("materialised.json", {uuid(1), uuid(3), uuid(5)});
    seedUuids("staging.json", {uuid(1), uuid(3)});
    // The file is a flat array in which a collection id is followed by the list of its title ids.
    seed("staging-revealed.json", QJsonDocument(QJsonArray{uuid(1).toString(QUuid::WithoutBraces),
                                                           QJsonArray::fromStringList(ids({"tt1"}))})
                                      .toJson());
    auto& s = open();
    ASSERT_EQ(s.collections().size(), 3);
    EXPECT_EQ(s.collections()[0].name, QStringLiteral("All titles"));
    EXPECT_EQ(s.collections()[1].name, QStringLiteral("All titles"));
    EXPECT_EQ(s.collections()[2].name, QStringLiteral("Plex Watchlist"));
    // Folded from the last manual list to the first.
    EXPECT_EQ(s.collection(uuid(2))->itemImdbIds, ids({"tt2", "tt3", "tt4", "tt1"}));
    EXPECT_TRUE(s.collection(uuid(4))->itemImdbIds.isEmpty());
    // Names are noted in fold order, so Manual 2 comes first. The merge starts from tt2 and tt3,
    // appends tt4, then tt1; the tt2 of Manual 1 is already there and is not added twice.
    EXPECT_EQ(s.retiredPlexGroupings(), ids({"Manual 2", "Manual 1"}));
    // Ids 1 and 3 leave with their lists, and the library that took their titles is appended after
    // the watchlist's 5.
    EXPECT_EQ(s.materialisedIds(), (QList<QUuid>{uuid(5), uuid(2)}));
    EXPECT_TRUE(s.stagingIds().isEmpty());
    EXPECT_TRUE(s.stagedRevealedIds().isEmpty());
    EXPECT_EQ(s.plexDelivery().value(uuid(2)), CollectionPlexDelivery::metadataReady);
    EXPECT_FALSE(s.plexDelivery().contains(uuid(1)));
    EXPECT_EQ(collectionsOnDisk(), s.collections());
    EXPECT_EQ(json("materialised.json").array().size(), 2);
    EXPECT_EQ(json("staging.json").array(), QJsonArray());
    EXPECT_EQ(json("staging-revealed.json").array(), QJsonArray());

    // Nothing left to normalise: a second start leaves the file alone (a rewrite would replace its inode).
    const auto inode = [&] {
        struct stat st {};
        ::stat(QFile::encodeName(path("collections.json")).constData(), &st);
        return st.st_ino;
    };
    const auto before = inode();
    auto& again = open();
    // A rewrite could still be queued when open() returns, so the inode is compared only once
    // pending writes are done.
    again.waitForPendingWrites();
    EXPECT_EQ(inode(), before);
    EXPECT_TRUE(again.retiredPlexGroupings().isEmpty());
}

// No materialised.json is seeded, so nothing is subscribed: the titles still move into a newly
// created library, but no grouping is retired and the library stays unsubscribed.
TEST_F(CatalogSystem, UnsubscribedManualListsFoldWithoutRetiringAnything) {
    seedCollections({collectionOf(1, QStringLiteral("Hand list"), CollectionSource::manual(), ids({"tt1"}))});
    auto& s = open();
    ASSERT_EQ(s.collections().size(), 2); // created watchlist and library
    EXPECT_EQ(s.libraryCollection()->itemImdbIds, ids({"tt1"}));
    EXPECT_EQ(s.libraryCollection()->maxItems, 200);
    EXPECT_TRUE(s.retiredPlexGroupings().isEmpty());
    EXPECT_TRUE(s.materialisedIds().isEmpty());
}

// Ids come from the imdb tag in the path, so a tag on the show folder is enough for an episode,
// and a name without a tag adds nothing.
TEST_F(CatalogSystem, PlayedTitlesJoinTheLibraryCollectionSortedAsText) {
    auto& s = open();
    const QUuid library = s.libraryCollection()->id;
    CatalogMeta cached = meta(QStringLiteral("tt9"), QStringLiteral("movie"));
    s.cacheMeta({cached});
    const QSet<QString> played = {
        QStringLiteral("Show (2020) {imdb-tt5}/Season 01/Show (2020) - s01e02.mkv"),
        QStringLiteral("Film (2020) {imdb-tt4}.mkv"),
        QStringLiteral("Other (2021) {imdb-tt10}.mkv"),
        QStringLiteral("Cached (2019) {imdb-tt9}.mkv"),
        QStringLiteral("No tag at all.mkv"),
    };
    s.syncLibraryCollection(played);
    // Text order compares character by character, which puts tt10 before tt4.
    EXPECT_EQ(s.collection(library)->itemImdbIds, ids({"tt10", "tt4", "tt5", "tt9"}));
    EXPECT_TRUE(s.materialisedIds().contains(library));
    EXPECT_EQ(s.plexDelivery().value(library), CollectionPlexDelivery::metadataReady);
    // An uncached title gets a placeholder record named after its id. The episode path makes tt5 a
    // series, while the type of the film tt4 is left unset; the record already cached for tt9 is
    // kept unchanged.
    EXPECT_EQ(s.metaCache()[QStringLiteral("tt5")].mediaType, QStringLiteral("series"));
    EXPECT_EQ(s.metaCache()[QStringLiteral("tt5")].name, QStringLiteral("tt5"));
    EXPECT_EQ(s.metaCache()[QStringLiteral("tt5")].year, QString());
    EXPECT_FALSE(s.metaCache()[QStringLiteral("tt4")].mediaType);
    EXPECT_EQ(s.metaCache()[QStringLiteral("tt9")], cached);
    EXPECT_FALSE(s.collection(library)->lastChangedAt);

    // With the file removed first, its absence after the repeated sync shows that unchanged
    // members cause no write.
    forget("collections.json");
    s.syncLibraryCollection(played);
    EXPECT_FALSE(exists("collections.json"));

    // No cap here: a full library collection still grows.
    QStringList many;
    for (int i = 100; i < 300; ++i)
        many.append(QStringLiteral("tt%1").arg(i));
    // This replaces the four earlier members with tt100 to tt299, which is 200 titles and equals
    // the maxItems of a created library; tt99 then makes 201.
    s.setItems(many, library);
    s.syncLibraryCollection({QStringLiteral("New (2022) {imdb-tt99}.mkv")});
    EXPECT_EQ(s.collection(library)->itemImdbIds.size(), 201);
}

// A sync that yields no ids must not subscribe the library, whereas the explicit call does so even
// for an empty list.
TEST_F(CatalogSystem, LibraryIsNotSubscribedWhenNothingNewArrives) {
    auto& s = open();
    s.syncLibraryCollection({QStringLiteral("No tag.mkv")});
    EXPECT_TRUE(s.materialisedIds().isEmpty());
    const auto library = s.materialiseLibraryIfNeeded();
    ASSERT_TRUE(library);
    EXPECT_EQ(s.materialisedIds(), QList<QUuid>{library->id}); // subscribed even when empty
    s.materialiseWatchlistIfNeeded();
    EXPECT_EQ(s.materialisedIds().size(), 1); // the empty watchlist is not
}

// A series is on demand when its cached record says series and no subscribed list contains it.
// Unsubscribing the list of tt1 therefore flips the answer; tt2 is cached without being a series,
// and tt3 is not cached at all.
TEST_F(CatalogSystem, OnDemandSeriesAreKnownSeriesNoSubscribedListHolds) {
    seedCollections({collectionOf(1, QStringLiteral("Shows"), catalogSource(), ids({"tt1"}))});
    seedUuids("materialised.json", {uuid(1)});
    auto& s = open();
    s.cacheMeta({meta(QStringLiteral("tt1"), QStringLiteral("series")), meta(QStringLiteral("tt2"))});
    EXPECT_FALSE(s.isOnDemandSeries(QStringLiteral("tt1")));
    s.dematerialise(uuid(1));
    EXPECT_TRUE(s.isOnDemandSeries(QStringLiteral("tt1")));
    EXPECT_FALSE(s.isOnDemandSeries(QStringLiteral("tt2")));
    EXPECT_FALSE(s.isOnDemandSeries(QStringLiteral("tt3")));
}

} // namespace
} // namespace qm::test
