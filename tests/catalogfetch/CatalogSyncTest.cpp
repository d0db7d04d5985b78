/*
 * Runs the store's catalog sync against a fake addon and checks what it asks for, which members it
 * keeps and whom it tells. A test opens a store with prepared collections, sets the addon's
 * answer, runs the sync as a task and then compares requests, members, dates, callbacks and the
 * file on disk. Pauses and delayed replies run on the fixture's virtual clock, so a test moves
 * time itself. The last test leaves the network aside and checks how new collection names are
 * made.
 */
#include "CatalogOnlineFixture.h"

#include <limits>

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Reply = FakeHttpServer::Reply;

// Catalog synchronisation against the Stremio addon fake at addon.example (catalogSource()'s address).
class CatalogSync : public CatalogOnlineTest {
  protected:
    // Sets the answer for movie/top, the catalog used throughout these tests. A later call in the
    // same test replaces the earlier list, which is how a catalog "changes" between two syncs.
    void serve(const QStringList& imdbIds, const std::optional<QString>& genre = std::nullopt) {
        addon.setCatalog(QStringLiteral("movie"), QStringLiteral("top"), metas(imdbIds), genre);
    }
    // Raw paths, in the order the requests arrived. They keep their percent signs, so a test can
    // check the escaping as well as the paging.
    QStringList catalogPaths() {
        QStringList paths;
        for (const auto& r : addon.server().requests())
            paths.append(r.rawPath);
        return paths;
    }
};

// Two ways to get nothing: first no catalog has been served, then the page answers with an error.
// Both must leave the members, the dates and the disk as they were, because taking "no titles" at
// its word would empty the collection.
TEST_F(CatalogSync, EmptyOrFailedFetchChangesNothing) {
    auto& s = openOnline({collectionOf(1, QStringLiteral("Top"), catalogSource(), ids({"a"}))}, {uuid(1)});
    // The last check on this file depends on this line: a save by either sync would bring the file
    // back.
    forget("collections.json");
    EXPECT_FALSE(runTask(s.syncCatalog(uuid(1), true)));
    EXPECT_TRUE(logs.contains(QStringLiteral("[CatalogStore] syncCatalog: empty or failed fetch for Top "
                                             "\u2014 skipping reconcile to avoid data loss")));
    EXPECT_EQ(catalogPaths(), QStringList{QStringLiteral("/cfg/catalog/movie/top.json")});

    // A page that fails twice (the client tries again after 1.5 s) fails the whole fetch.
    serve(ids({"b"}));
    // Set on the exact path, this reply takes the place of the catalog served just above.
    addon.server().on("GET", QStringLiteral("/cfg/catalog/movie/top.json")).reply(Reply::withStatus(500));
    EXPECT_FALSE(drive(s.syncCatalog(uuid(1), true), recording));
    // One recorded pause means one retry and no third attempt.
    EXPECT_EQ(recording.pauses(5s), std::vector<Millis>{1500ms});
    EXPECT_EQ(s.collection(uuid(1))->itemImdbIds, ids({"a"}));
    // A failed sync leaves no sync date, so the collection does not pass for an up-to-date one.
    EXPECT_FALSE(s.collection(uuid(1))->lastSyncedAt);
    EXPECT_FALSE(exists("collections.json"));
    // The mark has to go on failure too. A collection still marked as being fetched is refused by
    // the next sync.
    EXPECT_TRUE(s.fetchingIds().isEmpty());
}

// The fetch aims at the cap plus ten titles, here 105 + 10 = 115, and asks for pages until it has
// them. The catalog holds 150, so two pages are enough.
TEST_F(CatalogSync, PagesCarryTheGenreAndSkipUntilTheCapAndTenMore) {
    const QString genre = QStringLiteral("Sci-Fi & Fantasy");
    QStringList catalog;
    for (int i = 0; i < 150; ++i)
        catalog.append(tt(i));
    serve(catalog, genre);
    auto source = catalogSource();
    source.genre = genre;
    auto& s = openOnline({collectionOf(1, QStringLiteral("Top"), source, {}, {}, 105)});
    EXPECT_TRUE(runTask(s.syncCatalog(uuid(1), false)));
    // The ampersand inside the genre must become %26, since a bare one separates the genre from
    // skip in the same path segment.
    EXPECT_EQ(
        catalogPaths(),
        (QStringList{QStringLiteral("/cfg/catalog/movie/top/genre=Sci-Fi%20%26%20Fantasy.json"),
                     QStringLiteral("/cfg/catalog/movie/top/genre=Sci-Fi%20%26%20Fantasy&skip=100.json")}));
    EXPECT_EQ(s.collection(uuid(1))->itemImdbIds, catalog.mid(0, 105));
    // 100 titles from the first page and 15 of the 50 on the second. All 115 are cached, though
    // the collection itself stops at 105.
    EXPECT_EQ(s.metaCache().size(), 115);
}

TEST_F(CatalogSync, CapsAtTheEdgesOfTheirRange) {
    QStringList catalog;
    for (int i = 0; i < 30; ++i)
        catalog.append(tt(i));
    serve(catalog);
    // Far below 0 the cap counts as 0: ten titles are fetched and the sync goes through, leaving the pin.
    auto& s = openOnline(
        {collectionOf(1, QStringLiteral("Low"), catalogSource(), ids({"p", "a"}), idSet({"p"}), -20),
         collectionOf(2, QStringLiteral("High"), catalogSource(), {}, {},
                      std::numeric_limits<qint64>::max())});
    // With the cap taken as it stands the fetch would aim at -20 + 10 = -10 titles. Counted as 0
    // it aims at 10, gets an answer and can reconcile: "a" is neither pinned nor in the catalog
    // and goes, "p" is pinned and stays even with no room.
    EXPECT_TRUE(runTask(s.syncCatalog(uuid(1), true)));
    EXPECT_EQ(s.collection(uuid(1))->itemImdbIds, ids({"p"}));
    EXPECT_TRUE(s.collection(uuid(1))->lastSyncedAt);
    EXPECT_EQ(s.metaCache().size(), 10);
    // At the top of the range everything the catalog has is fetched, without overflowing the bound.
    EXPECT_TRUE(runTask(s.syncCatalog(uuid(2), false)));
    // Ten more than the largest qint64 does not fit in the type, so the bound has to stop at the
    // maximum. The collection then takes all 30 titles.
    EXPECT_EQ(s.collection(uuid(2))->itemImdbIds, catalog);
}

// One collection goes through four syncs, each starting from the members the one before left. It
// is opened as subscribed, which is what makes the "synced" callback apply to it.
TEST_F(CatalogSync, ReconcileOrReplaceAndTheirSignals) {
    auto& s = openOnline(
        {collectionOf(1, QStringLiteral("Top"), catalogSource(), ids({"a", "b", "c"}), idSet({"c"}), 3),
         collectionOf(2, QStringLiteral("Holder"), CollectionSource::library(), ids({"e"}))},
        {uuid(1)});
    s.markFailed(QStringLiteral("e"));
    serve(ids({"d", "a", "e"}));
    EXPECT_TRUE(runTask(s.syncCatalog(uuid(1), true)));
    // "a" is still in the catalog and stays, "b" is not and goes, "c" is missing too but pinned.
    // That leaves one place under the cap of 3, and the new "d" takes it. Kept members come first,
    // so the catalog's order d, a, e does not show.
    EXPECT_EQ(s.collection(uuid(1))->itemImdbIds, ids({"a", "c", "d"}));
    EXPECT_EQ(s.collection(uuid(1))->lastSyncedAt, clock.now());
    EXPECT_EQ(s.collection(uuid(1))->lastChangedAt, clock.now());
    EXPECT_EQ(synced, QList<QUuid>{uuid(1)});
    EXPECT_EQ(shrunk, 1);
    EXPECT_EQ(s.metaCache().value(QStringLiteral("d")).name, QStringLiteral("Name d"));
    EXPECT_EQ(s.metaCache().value(QStringLiteral("d")).posterURL, QStringLiteral("https://img.example/d"));
    // The result is already saved when the task ends.
    EXPECT_EQ(collectionsOnDisk(), s.collections());

    // Without reconcile: the catalog's own order, cooling titles included, pins not consulted.
    serve(ids({"e", "d", "e", "x"}));
    EXPECT_TRUE(runTask(s.syncCatalog(uuid(1))));
    // "e" comes twice in the answer and is taken once. "c" goes although it is pinned.
    EXPECT_EQ(s.collection(uuid(1))->itemImdbIds, ids({"e", "d", "x"}));

    // Only removals: no "synced" callback.
    synced.clear();
    serve(ids({"e"}));
    clock.advance(10s);
    EXPECT_TRUE(runTask(s.syncCatalog(uuid(1))));
    EXPECT_TRUE(synced.isEmpty());
    // Counted once per sync that lost members, not per title: "b" in the first, "a" and "c" in the
    // second, "d" and "x" in the third.
    EXPECT_EQ(shrunk, 3);

    // Unchanged members: stamped as synced, not as changed.
    const auto changedAt = s.collection(uuid(1))->lastChangedAt;
    // Time has to move here, or an old and a new date would look the same.
    clock.advance(10s);
    EXPECT_TRUE(runTask(s.syncCatalog(uuid(1))));
    EXPECT_EQ(s.collection(uuid(1))->lastChangedAt, changedAt);
    EXPECT_EQ(s.collection(uuid(1))->lastSyncedAt, clock.now());
}

// The sync has to read the collection again when the answer arrives. Working from a copy taken at
// the start would undo the user's rename, ignore the new cap and pin, and bring back a deleted
// collection.
TEST_F(CatalogSync, EditsMadeWhileTheFetchWaitsAreRespected) {
    auto& s = openOnline({collectionOf(1, QStringLiteral("Top"), catalogSource(), ids({"a", "b"}), {}, 5),
                          collectionOf(2, QStringLiteral("Gone"), catalogSource("gone"), ids({"g"}))});
    addon.server()
        .on("GET", QStringLiteral("/cfg/catalog/movie/top.json"))
        .reply(Reply::json(
                   QJsonDocument(QJsonObject{{QStringLiteral("metas"), metas(ids({"c", "a", "d", "e"}))}}))
                   .after(5s));
    addon.server()
        .on("GET", QStringLiteral("/cfg/catalog/movie/gone.json"))
        .reply(
            Reply::json(QJsonDocument(QJsonObject{{QStringLiteral("metas"), metas(ids({"h"}))}})).after(5s));
    auto top = startTask(s.syncCatalog(uuid(1), true));
    auto gone = startTask(s.syncCatalog(uuid(2), true));
    // Both requests must have reached the server before the edits below, otherwise these could
    // land before the fetch began.
    ASSERT_TRUE(spinUntil([&] { return addon.server().requestCount() == 2; }));
    // A second sync of a collection being fetched is refused at once.
    EXPECT_FALSE(runTask(s.syncCatalog(uuid(1), true)));

    CatalogCollection edited = *s.collection(uuid(1));
    edited.name = QStringLiteral("Renamed");
    edited.maxItems = 3;
    edited.pinnedImdbIds = idSet({"b"});
    s.upsertCollection(edited);
    s.deleteCollection(uuid(2));
    // Counted after the edits, so that only lines logged by the two endings would show. A
    // collection deleted meanwhile ends its sync without a warning.
    const qsizetype linesBefore = logs.lines().size();
    clock.advance(5s);

    EXPECT_TRUE(top.result());
    EXPECT_EQ(s.collection(uuid(1))->name, QStringLiteral("Renamed"));
    // "a" is in the catalog, "b" is pinned by the edit, and "c" fills the third place. With the
    // old cap of 5 and no pin the result would have been a, c, d, e.
    EXPECT_EQ(s.collection(uuid(1))->itemImdbIds, ids({"a", "b", "c"}));
    EXPECT_FALSE(gone.result());
    EXPECT_EQ(s.collection(uuid(2)), nullptr);
    EXPECT_EQ(logs.lines().size(), linesBefore);
    EXPECT_TRUE(s.fetchingIds().isEmpty());
}

// Four reasons to refuse: a source that is no catalog, an address that does not parse, an unknown
// id and no network.
TEST_F(CatalogSync, OnlyCatalogsWithAUsableAddressAreSynced) {
    auto broken = collectionOf(2, QStringLiteral("Broken"), catalogSource());
    broken.source.addonBaseURL = QStringLiteral("not a url");
    auto& s = openOnline({collectionOf(1, QStringLiteral("W"), CollectionSource::watchlist()), broken,
                          collectionOf(3, QStringLiteral("Top"), catalogSource())});
    serve(ids({"a"}));
    EXPECT_FALSE(runTask(s.syncCatalog(uuid(1), false)));
    EXPECT_FALSE(runTask(s.syncCatalog(uuid(2), false)));
    EXPECT_FALSE(runTask(s.syncCatalog(uuid(9), false)));
    EXPECT_EQ(addon.server().requestCount(), 0);
    // Without a network side nothing is fetched at all.
    s.setNetwork(nullptr);
    // Collection 3 has a usable address, so the missing network is the one thing that can stop it.
    EXPECT_FALSE(runTask(s.syncCatalog(uuid(3), false)));
    EXPECT_EQ(addon.server().requestCount(), 0);
}

TEST_F(CatalogSync, NewNamesAreUniqueInAnyLetterCaseAndShort) {
    auto& s = openOnline({collectionOf(1, QStringLiteral("Noir"), catalogSource()),
                          collectionOf(2, QStringLiteral("noir 2"), catalogSource()),
                          collectionOf(3, QStringLiteral("Twenty-five characters!!!"), catalogSource())});
    // A name has room for 25 characters, and the number that makes it unique counts towards them.
    // "NOIR" and "NOIR 2" are both taken when letter case is ignored, hence "NOIR 3".
    const struct {
        QString proposed;
        QString expected;
    } cases[] = {
        {QStringLiteral("  Westerns \n"), QStringLiteral("Westerns")},
        {QStringLiteral("   "), QString()},
        {QStringLiteral("NOIR"), QStringLiteral("NOIR 3")},
        {QStringLiteral("twenty-five characters!!! and more"), QStringLiteral("twenty-five characters! 2")},
        // Characters as a reader counts them: a letter with its combining accent is one.
        {QStringLiteral("Ame\u0301lie Ame\u0301lie Ame\u0301lie Ame\u0301lie Ame\u0301lie"),
         QStringLiteral("Ame\u0301lie Ame\u0301lie Ame\u0301lie Ame\u0301l")},
    };
    // The long name is first cut to 25 characters, which gives the third collection's name in
    // lower case. To make room for " 2" the base shrinks to 23, leaving one exclamation mark. In
    // the accented case three words with their spaces make 21 characters and four more letters
    // fill the 25; cutting by code units would stop earlier.
    for (const auto& c : cases)
        EXPECT_EQ(s.uniqueCollectionName(c.proposed), c.expected) << c.proposed.toStdString();
}

} // namespace
} // namespace qm::test
