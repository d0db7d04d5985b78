/*
 * Runs syncCatalog() against a catalog held in memory and checks the resulting members, time
 * stamps, callbacks and files. A client factory given to the store returns a fetcher that answers
 * from the fixture's own fields, so a test changes what the next sync sees by assigning to them.
 * Tasks are run to their end with runTask() before anything is checked.
 */
#include "CatalogStoreFixture.h"
#include "support/RunTask.h"

#include <limits>

namespace qm::test {
namespace {

// Catalog synchronisation against a scripted catalog: each call answers the next page, or fails.
class CatalogSync : public CatalogStoreTest {
  protected:
    CatalogStore& openWith(QList<CatalogCollection> collections, QList<QUuid> subscribed = {}) {
        auto& s = openRecording(collections, subscribed);
        s.setCatalogClientFactory([this](QUrl base) -> CatalogStore::CatalogPageFetcher {
            // Recorded when the store asks for a client, so an empty list proves that no address
            // was ever used.
            bases.append(base);
            return [this](QString, QString, std::optional<QString>,
                          qint64 skip) -> QCoro::Task<std::optional<QList<CatalogMeta>>> {
                // No value stands for a failed fetch, while an empty list is a page without
                // titles.
                if (failing) co_return std::nullopt;
                QList<CatalogMeta> page;
                // The whole catalog is the first page. A later skip gets an empty page, which
                // marks the end.
                if (skip == 0)
                    for (const QString& id : std::as_const(catalog))
                        page.append(meta(id));
                co_return page;
            };
        });
        return s;
    }
    QStringList catalog;
    bool failing = false;
    QList<QUrl> bases;
};

// The catalog is empty for the first sync and failing for the second. In both cases the members
// stay, no sync time is set, and nothing is saved, which the removed file shows. The collection
// must also no longer count as being fetched.
TEST_F(CatalogSync, EmptyOrFailedFetchChangesNothing) {
    auto& s = openWith({collectionOf(1, QStringLiteral("Top"), catalogSource(), ids({"a"}))}, {uuid(1)});
    forget("collections.json");
    EXPECT_FALSE(runTask(s.syncCatalog(uuid(1), true)));
    EXPECT_TRUE(logs.contains(QStringLiteral("[CatalogStore] syncCatalog: empty or failed fetch for Top "
                                             "\u2014 skipping reconcile to avoid data loss")));
    failing = true;
    EXPECT_FALSE(runTask(s.syncCatalog(uuid(1), true)));
    EXPECT_EQ(s.collection(uuid(1))->itemImdbIds, ids({"a"}));
    EXPECT_FALSE(s.collection(uuid(1))->lastSyncedAt);
    EXPECT_FALSE(exists("collections.json"));
    EXPECT_TRUE(s.fetchingIds().isEmpty());
    EXPECT_EQ(bases.first(), QUrl(QStringLiteral("https://addon.example/cfg")));
}

// No catalog can fill this cap, so the fetch has to end by what the pages return. Adding anything
// to the cap would overflow qint64.
TEST_F(CatalogSync, ACapAtTheTopOfItsRangeFetchesEverything) {
    auto& s = openWith({collectionOf(1, QStringLiteral("Top"), catalogSource(), {}, {},
                                     std::numeric_limits<qint64>::max())});
    catalog = ids({"a", "b"});
    EXPECT_TRUE(runTask(s.syncCatalog(uuid(1), false)));
    EXPECT_EQ(s.collection(uuid(1))->itemImdbIds, ids({"a", "b"}));
}

TEST_F(CatalogSync, ReconcileOrReplaceAndTheirSignals) {
    auto& s = openWith(
        {collectionOf(1, QStringLiteral("Top"), catalogSource(), ids({"a", "b", "c"}), idSet({"c"}), 3),
         collectionOf(2, QStringLiteral("Holder"), CollectionSource::library(), ids({"e"}))},
        {uuid(1)});
    s.markFailed(QStringLiteral("e"));
    catalog = ids({"d", "a", "e"});
    EXPECT_TRUE(runTask(s.syncCatalog(uuid(1), true)));
    // Reconciling keeps a, which is still listed, and c, which is pinned though the catalog lacks
    // it. b is dropped, and d is added and fills the cap of three. e, marked failed, stays out.
    EXPECT_EQ(s.collection(uuid(1))->itemImdbIds, ids({"a", "c", "d"}));
    EXPECT_EQ(s.collection(uuid(1))->lastSyncedAt, clock.now());
    EXPECT_EQ(s.collection(uuid(1))->lastChangedAt, clock.now());
    EXPECT_EQ(synced, QList<QUuid>{uuid(1)});
    EXPECT_EQ(shrunk, 1);
    EXPECT_EQ(s.metaCache().value(QStringLiteral("d")).name, QStringLiteral("Title d"));
    EXPECT_EQ(collectionsOnDisk(), s.collections());

    // Without reconcile: the catalog's own order, cooling titles included, pins not consulted.
    catalog = ids({"e", "d", "e", "x"});
    EXPECT_TRUE(runTask(s.syncCatalog(uuid(1))));
    // The second e is dropped as a repeat, and c goes although it is pinned.
    EXPECT_EQ(s.collection(uuid(1))->itemImdbIds, ids({"e", "d", "x"}));

    // Only removals: no "synced" callback.
    synced.clear();
    catalog = ids({"e"});
    using namespace std::chrono_literals;
    clock.advance(10s);
    EXPECT_TRUE(runTask(s.syncCatalog(uuid(1))));
    EXPECT_TRUE(synced.isEmpty());
    // One for each sync so far that removed members: b first, then a and c, then d and x.
    EXPECT_EQ(shrunk, 3);

    // Unchanged members: stamped as synced, not as changed.
    const auto changedAt = s.collection(uuid(1))->lastChangedAt;
    clock.advance(10s);
    EXPECT_TRUE(runTask(s.syncCatalog(uuid(1))));
    EXPECT_EQ(s.collection(uuid(1))->lastChangedAt, changedAt);
    EXPECT_EQ(s.collection(uuid(1))->lastSyncedAt, clock.now());
}

// Three ways to be refused: a source that is not a catalog, an address that is no usable URL, and
// an id that no collection has. Each returns false before a client is requested.
TEST_F(CatalogSync, OnlyCatalogsWithAUsableAddressAreSynced) {
    auto broken = collectionOf(2, QStringLiteral("Broken"), catalogSource());
    broken.source.addonBaseURL = QStringLiteral("not a url");
    auto& s = openWith({collectionOf(1, QStringLiteral("W"), CollectionSource::watchlist()), broken});
    catalog = ids({"a"});
    EXPECT_FALSE(runTask(s.syncCatalog(uuid(1), false)));
    EXPECT_FALSE(runTask(s.syncCatalog(uuid(2), false)));
    EXPECT_FALSE(runTask(s.syncCatalog(uuid(9), false)));
    EXPECT_TRUE(bases.isEmpty());
}

} // namespace
} // namespace qm::test
