/*
 * Exercises how a CatalogStore changes and persists the members of its collections. A test seeds
 * collections, opens the store on them, makes calls, then compares the lists in memory with the
 * JSON on disk. Collection edits reach collections.json at once, whereas metadata edits stay
 * pending until the virtual clock moves on, which is why tests advance it by 300 ms before reading
 * or re-arming that save. The fixture's shrunk counter records the signal for a subscribed
 * collection losing a member, so whether an id is in the subscribed list decides what the counter
 * may show.
 */
#include "CatalogStoreFixture.h"
#include "support/RunTask.h"

namespace qm::test {
namespace {

class CatalogMembership : public CatalogStoreTest {
  protected:
    // The subscribed ids become the store's materialised ids in the order given here, which may
    // differ from the order of the collections. Left empty, no collection is subscribed, so losing
    // a member raises no shrink signal.
    CatalogStore& openWith(QList<CatalogCollection> collections, QList<QUuid> subscribed = {}) {
        return openRecording(collections, subscribed);
    }
    // Dereferences the lookup without a check, so the collection must exist when this is called.
    QStringList members(int n) { return store().collection(uuid(n))->itemImdbIds; }
};

TEST_F(CatalogMembership, AddTitlesAppendsOnlyNewIdsAndCachesTheirMetadata) {
    auto& s = openWith({collectionOf(1, QStringLiteral("L"), CollectionSource::manual(), ids({"a", "b"}))});
    // Manual lists are folded into the library collection at start; use the library collection.
    const QUuid library = s.libraryCollection()->id;
    // Deleting the file turns exists() into a test for saving: the file can only come back if the
    // store writes it again.
    forget("collections.json");
    EXPECT_EQ(s.addTitles({meta(QStringLiteral("a")), meta(QStringLiteral("b"))}, library), 0);
    EXPECT_FALSE(exists("collections.json"));
    EXPECT_FALSE(s.hasPendingMetaSave());

    auto known = meta(QStringLiteral("a"));
    known.name = QStringLiteral("Renamed");
    // The count goes by record, not by distinct id: both "c" records were absent beforehand and
    // give 2, while the list gains "c" once. "a" is a member already, so its new name is ignored.
    EXPECT_EQ(s.addTitles({meta(QStringLiteral("c")), known, meta(QStringLiteral("c"))}, library), 2);
    EXPECT_EQ(s.collection(library)->itemImdbIds, ids({"a", "b", "c"}));
    EXPECT_TRUE(s.metaCache().contains(QStringLiteral("c")));
    EXPECT_FALSE(s.metaCache().contains(QStringLiteral("a"))); // members already: not cached
    EXPECT_EQ(collectionsOnDisk(), s.collections());
    // An unknown collection id adds nothing and reports 0.
    EXPECT_EQ(s.addTitles({meta(QStringLiteral("z"))}, uuid(99)), 0);
    EXPECT_EQ(shrunk, 0);
}

TEST_F(CatalogMembership, RemoveTitleDropsMemberAndPinAndAlwaysSaves) {
    auto& s =
        openWith({collectionOf(1, QStringLiteral("C"), catalogSource(), ids({"a", "b", "a"}), idSet({"a"})),
                  collectionOf(2, QStringLiteral("W"), CollectionSource::watchlist(), ids({"a"})),
                  collectionOf(3, QStringLiteral("L"), CollectionSource::library(), ids({"a", "x"}))});
    forget("collections.json");
    // "zz" is no member, yet the file comes back: removeTitle saves whether or not it found
    // anything, unlike addTitles above.
    s.removeTitle(QStringLiteral("zz"), uuid(1));
    EXPECT_TRUE(exists("collections.json"));

    // Returns the collections that lost the title, each copied before the removal, so a caller
    // still sees the old order and pins. The watchlist holds "a" too but is passed over, hence 2
    // holders and not 3.
    const auto holders = s.removeFromAllLists(QStringLiteral("a"));
    ASSERT_EQ(holders.size(), 2);
    EXPECT_EQ(holders[0].id, uuid(1));
    EXPECT_EQ(holders[0].itemImdbIds, ids({"a", "b"})); // copies as they were (deduped at load)
    EXPECT_EQ(members(1), ids({"b"}));
    EXPECT_TRUE(s.collection(uuid(1))->pinnedImdbIds.isEmpty());
    EXPECT_EQ(members(2), ids({"a"})); // the watchlist keeps it
    EXPECT_EQ(members(3), ids({"x"}));
    // Taking a title out by hand leaves the change time unset, whereas trimming through
    // setMaxItems stamps it.
    EXPECT_FALSE(s.collection(uuid(1))->lastChangedAt);
    EXPECT_EQ(collectionsOnDisk(), s.collections());
}

TEST_F(CatalogMembership, SetMaxItemsTrimsUnpinnedMembersAndSignalsSubscribedShrink) {
    auto& s = openWith(
        {collectionOf(1, QStringLiteral("Sub"), catalogSource(), ids({"a", "P", "b", "c"}), idSet({"P"}), 4),
         collectionOf(2, QStringLiteral("Two pins"), catalogSource(), ids({"P", "a", "Q"}),
                      idSet({"P", "Q"})),
         collectionOf(3, QStringLiteral("Unsub"), catalogSource(), ids({"a", "b"}))},
        {uuid(1)});
    forget("collections.json");
    // The cap is 4 already, so the call ends without a write.
    s.setMaxItems(4, uuid(1));
    EXPECT_FALSE(exists("collections.json"));

    // Pins take their places first: with a cap of 2, "P" uses one and the first unpinned member,
    // "a", gets the other. "b" and "c" go, and the rest keep their order, so the result is a, P
    // rather than P, a.
    s.setMaxItems(2, uuid(1));
    EXPECT_EQ(members(1), ids({"a", "P"}));
    EXPECT_EQ(s.collection(uuid(1))->maxItems, 2);
    EXPECT_EQ(s.collection(uuid(1))->lastChangedAt, clock.now());
    // Two members left in that one call, but the signal counts calls, not members.
    EXPECT_EQ(shrunk, 1);
    EXPECT_EQ(collectionsOnDisk(), s.collections());

    // Pins outrank the cap: both stay although the cap is 1, and only the unpinned "a" is dropped.
    s.setMaxItems(1, uuid(2));
    EXPECT_EQ(members(2), ids({"P", "Q"}));
    s.setMaxItems(-5, uuid(3)); // a cap below zero counts as zero
    EXPECT_TRUE(members(3).isEmpty());
    EXPECT_EQ(shrunk, 1); // not subscribed

    s.setMaxItems(10, uuid(1)); // raising adds nothing and signals nothing
    EXPECT_EQ(members(1), ids({"a", "P"}));
    EXPECT_EQ(shrunk, 1);
}

TEST_F(CatalogMembership, SetItemsReplacesUnderTheCapAndSignalsOnlyWhenAMemberLeaves) {
    auto& s = openWith({collectionOf(1, QStringLiteral("C"), catalogSource(), ids({"x"}), idSet({"z"}), 2)},
                       {uuid(1)});
    // Duplicates are dropped before the cap cuts: x, y, x, z becomes x, y, z, and a cap of 2
    // leaves x, y. Here a pin gives "z" no priority, unlike in setMaxItems.
    s.setItems(ids({"x", "y", "x", "z"}), uuid(1));
    EXPECT_EQ(members(1), ids({"x", "y"}));
    // "x" was the only member before and is still there, so nobody left.
    EXPECT_EQ(shrunk, 0);
    EXPECT_FALSE(s.collection(uuid(1))->lastChangedAt);
    // The list has 2 members before and after, but "x" is gone. The signal follows from a
    // departure, not from a smaller count.
    s.setItems(ids({"v", "y"}), uuid(1));
    EXPECT_EQ(shrunk, 1);
    EXPECT_EQ(collectionsOnDisk(), s.collections());
}

TEST_F(CatalogMembership, ReconcileKeepsPinsAndSurvivorsAndSkipsCoolingTitles) {
    auto& s = openWith(
        {collectionOf(1, QStringLiteral("C"), catalogSource(), ids({"a", "b", "c"}), idSet({"c"}), 3),
         collectionOf(2, QStringLiteral("Holder"), CollectionSource::library(), ids({"e"}))});
    s.markFailed(QStringLiteral("e"));
    CatalogCollection c = *s.collection(uuid(1));
    // Members that were fetched again or are pinned stay in their old order, then new ids are
    // appended up to the cap. "a" is fetched and "c" is pinned, "b" is neither and goes, and "d"
    // takes the last of the 3 places.
    s.reconcileMembership({meta(QStringLiteral("d")), meta(QStringLiteral("a")), meta(QStringLiteral("e"))},
                          c);
    EXPECT_EQ(c.itemImdbIds, ids({"a", "c", "d"}));
    EXPECT_EQ(members(1), ids({"a", "b", "c"})); // only the given value changes

    // A pinned title cooling down stays; over-full pins leave no room for fetched ids.
    c.itemImdbIds = ids({"e", "c"});
    c.pinnedImdbIds = idSet({"e", "c"});
    c.maxItems = 1;
    // "e" is still marked as failed and the cap is 1, yet both pins remain; the cap limits what is
    // added, not what is pinned.
    s.reconcileMembership({meta(QStringLiteral("e")), meta(QStringLiteral("d"))}, c);
    EXPECT_EQ(c.itemImdbIds, ids({"e", "c"}));
}

TEST_F(CatalogMembership, FetchDistinctMetasPagesUntilTheLimitOrAStalePage) {
    struct Request {
        qint64 skip;
    };
    QList<qint64> skips;
    // Builds a fetcher that plays back scripted pages and records the skip of each request. The
    // inner lambda is a coroutine whose captures live in the closure and not in the coroutine
    // frame, so the closure has to outlive the task it returns.
    const auto pages = [&](QList<QList<const char*>> script, bool failThird = false) {
        return [&skips, script, failThird](QString, QString, std::optional<QString>,
                                           qint64 skip) -> QCoro::Task<std::optional<QList<CatalogMeta>>> {
            // Read before the append, so n is the zero-based number of this request. It counts
            // from the shared skips list, which therefore has to be cleared before each new
            // script.
            const qsizetype n = skips.size();
            skips.append(skip);
            if (failThird && n == 2) co_return std::nullopt;
            QList<CatalogMeta> page;
            // Past the end of the script the last page is served again, which is how a single
            // scripted page acts as a source that ignores skip.
            for (const char* id : script.value(std::min(n, script.size() - 1)))
                page.append(meta(QLatin1String(id)));
            co_return page;
        };
    };
    // Needs a result that holds a value; the failing case below checks has_value() instead.
    const auto idsOf = [](const std::optional<QList<CatalogMeta>>& metas) {
        QStringList out;
        for (const auto& m : *metas)
            out.append(m.id);
        return out;
    };
    const QString type = QStringLiteral("movie"), top = QStringLiteral("top");

    // The same page again and again: stops after the second page.
    auto repeated =
        runTask(CatalogStore::fetchDistinctMetas(pages({{"a", "b"}}), type, top, std::nullopt, 10));
    EXPECT_EQ(idsOf(repeated), ids({"a", "b"}));
    EXPECT_EQ(skips, (QList<qint64>{0, 2}));

    skips.clear();
    auto limited = runTask(CatalogStore::fetchDistinctMetas(pages({{"a", "b", "a"}, {"b", "c", "d", "e"}}),
                                                            type, top, std::nullopt, 4));
    // The first page brings 3 records but 2 distinct ids. The next skip is 3, as it counts records
    // received, not ids kept. From the second page "b" is a repeat, "c" and "d" reach the limit of
    // 4, and "e" is left out.
    EXPECT_EQ(idsOf(limited), ids({"a", "b", "c", "d"}));
    EXPECT_EQ(skips, (QList<qint64>{0, 3}));

    skips.clear();
    auto ended = runTask(CatalogStore::fetchDistinctMetas(pages({{"a"}, {}}), type, top, std::nullopt, 5));
    // An empty page means the end of the catalog, so what was gathered is returned as a success.
    EXPECT_EQ(idsOf(ended), ids({"a"}));

    skips.clear();
    auto failed = runTask(
        CatalogStore::fetchDistinctMetas(pages({{"a"}, {"b"}, {"c"}}, true), type, top, std::nullopt, 5));
    // A failed page discards the whole result, including "a" and "b" from the two pages before it,
    // so a partial list can't pass for a complete one.
    EXPECT_FALSE(failed.has_value());

    skips.clear();
    auto none = runTask(CatalogStore::fetchDistinctMetas(pages({{"a"}}), type, top, std::nullopt, 0));
    // With a limit of 0 the result is an empty list, not a failure, and no request is made.
    EXPECT_TRUE(none->isEmpty());
    EXPECT_TRUE(skips.isEmpty());
}

TEST_F(CatalogMembership, DeleteCollectionCleansUpAndRefusesSystemCollections) {
    auto& s = openWith({collectionOf(1, QStringLiteral("W"), CollectionSource::watchlist(), ids({"w"})),
                        collectionOf(2, QStringLiteral("C"), catalogSource(), ids({"a", "shared"})),
                        collectionOf(3, QStringLiteral("L"), CollectionSource::library(), ids({"shared"}))},
                       {uuid(2), uuid(1)});
    s.cacheMeta({meta(QStringLiteral("a")), meta(QStringLiteral("shared")), meta(QStringLiteral("w"))});
    s.markFailed(QStringLiteral("a:1:2"));
    s.markVetted(QStringLiteral("shared"));
    // Lets the metadata save from the setup run first, so the file read at the end reflects the
    // deletion.
    clock.advance(std::chrono::milliseconds(300));
    const auto before = s.collections();

    s.deleteCollection(uuid(1));
    s.deleteCollection(uuid(3));
    // Neither the watchlist nor the library collection can be deleted, subscribed or not.
    EXPECT_EQ(s.collections(), before);
    EXPECT_EQ(s.materialisedIds(), (QList<QUuid>{uuid(2), uuid(1)}));

    s.deleteCollection(uuid(2));
    EXPECT_EQ(s.collections().size(), 2);
    EXPECT_EQ(s.materialisedIds(), QList<QUuid>{uuid(1)});
    EXPECT_FALSE(s.stagingIds().contains(uuid(2)));
    // Metadata goes only when no remaining collection holds the title. "shared" survives through
    // collection 3, which isn't subscribed, so membership is what counts.
    EXPECT_EQ(QSet<QString>(s.metaCache().keyBegin(), s.metaCache().keyEnd()), idSet({"shared", "w"}));
    // The failure was recorded under an episode key, so the cleanup has to match keys that start
    // with the removed title's id, not just the bare id.
    EXPECT_FALSE(s.streamVetting().failed.contains(QStringLiteral("a:1:2")));
    EXPECT_TRUE(s.isVetted(QStringLiteral("shared")));
    clock.advance(std::chrono::milliseconds(300));
    EXPECT_EQ(collectionsOnDisk(), s.collections());
    EXPECT_EQ(json("catalog-meta.json").object().size(), 2);
}

TEST_F(CatalogMembership, MetadataUpsertsFillOrReplace) {
    auto& s = open();
    CatalogMeta cached = meta(QStringLiteral("a"));
    cached.posterURL = QStringLiteral("old.jpg");
    s.cacheMeta({cached});
    clock.advance(std::chrono::milliseconds(300));

    CatalogMeta fill = meta(QStringLiteral("a"));
    fill.name = QStringLiteral("Other name");
    fill.posterURL = QStringLiteral("new.jpg");
    fill.released = QStringLiteral("2020-01-01");
    // cacheMeta fills gaps only: the name and poster already there win, while the missing release
    // date is taken over.
    s.cacheMeta({fill});
    EXPECT_EQ(s.metaCache()[QStringLiteral("a")].name, cached.name);
    EXPECT_EQ(s.metaCache()[QStringLiteral("a")].posterURL, QStringLiteral("old.jpg"));
    EXPECT_EQ(s.metaCache()[QStringLiteral("a")].released, QStringLiteral("2020-01-01"));
    // Flushes the pending save, so one found pending afterwards could only come from the next
    // call.
    clock.advance(std::chrono::milliseconds(300));
    s.cacheMeta({fill}); // nothing left to fill: no save
    EXPECT_FALSE(s.hasPendingMetaSave());

    CatalogMeta fetched = meta(QStringLiteral("a"));
    fetched.name = QStringLiteral("Fetched");
    fetched.onlyInCinemasAt = std::nullopt;
    s.markOnlyInCinemas(QStringLiteral("a"));
    // Here the fetched record wins and the cached one fills its gaps: the name is replaced, while
    // the old poster and date stay because the fetched record has none.
    s.mergeFetchedMetas({fetched});
    const CatalogMeta merged = s.metaCache()[QStringLiteral("a")];
    EXPECT_EQ(merged.name, QStringLiteral("Fetched"));
    EXPECT_EQ(merged.posterURL, QStringLiteral("old.jpg"));
    EXPECT_EQ(merged.released, QStringLiteral("2020-01-01"));
    EXPECT_FALSE(merged.onlyInCinemasAt); // the fetched record's own
    clock.advance(std::chrono::milliseconds(300));
    // Even an empty merge schedules a save, unlike cacheMeta with nothing to fill.
    s.mergeFetchedMetas({});
    EXPECT_TRUE(s.hasPendingMetaSave());
}

TEST_F(CatalogMembership, Queries) {
    auto& s =
        openWith({collectionOf(1, QStringLiteral("W"), CollectionSource::watchlist(), ids({"w", "both"})),
                  collectionOf(2, QStringLiteral("C"), catalogSource(), ids({"c", "both"})),
                  collectionOf(3, QStringLiteral("L"), CollectionSource::library(), ids({"l"})),
                  collectionOf(4, QStringLiteral("D"), catalogSource("year"), ids({"d"}))},
                 {uuid(3), uuid(2), uuid(1)});
    EXPECT_TRUE(s.isOnWatchlist(QStringLiteral("w")));
    EXPECT_FALSE(s.isOnWatchlist(QStringLiteral("c")));
    EXPECT_TRUE(s.isInCatalogOrWatchlist(QStringLiteral("c")));
    EXPECT_FALSE(s.isInCatalogOrWatchlist(QStringLiteral("l")));
    const auto idsOf = [](const QList<CatalogCollection>& list) {
        QList<QUuid> out;
        for (const auto& c : list)
            out.append(c.id);
        return out;
    };
    // Subscribed as 3, 2, 1 but returned as 1, 2, 3: the result follows the order of the
    // collections, not of the subscriptions.
    EXPECT_EQ(idsOf(s.materialisedCollections()), (QList<QUuid>{uuid(1), uuid(2), uuid(3)}));
    // The library collection isn't counted among the lists.
    EXPECT_EQ(idsOf(s.materialisedListCollections()), (QList<QUuid>{uuid(1), uuid(2)}));
    // "d" is missing because collection 4 isn't subscribed, and "both" appears once although two
    // collections hold it.
    EXPECT_EQ(s.materialisedImdbIds(), idSet({"w", "both", "c", "l"}));
    EXPECT_EQ(CatalogStore::uniqued(ids({"b", "a", "b", "c", "a"})), ids({"b", "a", "c"}));
}

} // namespace
} // namespace qm::test
