/*
 * Checks how a CatalogStore loads its seven JSON files on opening and how it writes them back. A
 * typical test seeds files, calls open(), then compares the store's state, the captured log and
 * the files on disk. The fixture's exists(), bytes() and json() wait for pending writes first, so
 * an assertion sees the outcome of the latest save. Time is virtual: a metadata save reaches the
 * disk only once the test has moved the clock 300 ms. The last test covers the store's change
 * signals instead of its files.
 */
#include <sys/stat.h>

#include <limits>

#include "CatalogStoreFixture.h"
#include "support/RunTask.h"

namespace qm::test {
namespace {

// The mask drops the file type bits and leaves the nine permission bits. A path that cannot be
// examined gives -1, which equals no real mode, so a missing file fails a mode check.
int modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 0777);
}

// Lists folders as well as files, because a folder standing where a store file belongs is set
// aside under the same kind of name. The result holds bare names, without the directory.
QStringList unreadableCopies(const QString& dir, const char* name) {
    return QDir(dir).entryList({QLatin1String(name) + QStringLiteral(".unreadable-*")},
                               QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
}

using CatalogStoreFiles = CatalogStoreTest;

// The order in the name shows in the files: grouping names are taken from the collections while
// there are none yet, so the two system collections created afterwards do not appear among them.
TEST_F(CatalogStoreFiles, FirstStartSeedsGroupingsThenCreatesSystemCollections) {
    auto& s = open();
    EXPECT_FALSE(logs.contains(QStringLiteral("Failed to decode")));
    EXPECT_FALSE(s.didSetAsideStoreFile());
    // This has to stop the test on failure, since first() and last() below need a list that is not
    // empty.
    ASSERT_EQ(s.collections().size(), 2);
    EXPECT_EQ(s.collections().first().name, QStringLiteral("Plex Watchlist"));
    EXPECT_EQ(s.collections().last().name, QStringLiteral("All titles"));
    for (const auto& c : s.collections()) {
        EXPECT_EQ(c.maxItems, 200);
        EXPECT_EQ(c.refreshInterval, CatalogRefreshInterval::sixHours);
    }
    EXPECT_EQ(collectionsOnDisk(), s.collections());
    EXPECT_EQ(json("owned-groupings.json").array(), QJsonArray());
    EXPECT_TRUE(s.materialisedIds().isEmpty());
    // Opening starts a two-minute deferral. The virtual clock stands still unless a test advances
    // it, so the end can be compared exactly.
    EXPECT_EQ(s.refreshDeferredUntil(), clock.now().addSecs(120));
    // Owner has full access, while group and others may pass through the directory but not list
    // it.
    EXPECT_EQ(modeOf(dir()), 0711);
    // Nothing else is written at start.
    for (const char* name : {"catalog-meta.json", "materialised.json", "staging.json",
                             "staging-revealed.json", "stream-vetting.json"})
        EXPECT_FALSE(exists(name)) << name;
}

// An empty array decodes to zero collections, so nothing is logged, flagged or set aside. The
// count of two comes from the system collections, which are added after the load.
TEST_F(CatalogStoreFiles, EmptyArrayIsAnEmptyListNotAFailure) {
    seed("collections.json", "[]");
    auto& s = open();
    EXPECT_FALSE(logs.contains(QStringLiteral("Failed to decode")));
    EXPECT_TRUE(unreadableCopies(dir(), "collections.json").isEmpty());
    EXPECT_FALSE(s.didSetAsideStoreFile());
    EXPECT_EQ(s.collections().size(), 2);
}

// These two files get stronger handling than the others: a bad one is renamed with a time stamp
// and raises didSetAsideStoreFile(). Vetting records must survive this, even for titles that no
// remaining collection holds.
TEST_F(CatalogStoreFiles, UndecodableCollectionsOrSubscriptionsAreSetAsideAndFlagged) {
    const QByteArray goodCollections =
        QJsonDocument(
            QJsonArray{collectionOf(1, QStringLiteral("Top"), catalogSource(), ids({"tt1"})).toJson()})
            .toJson();
    // One bad file per case. The content and noise fields also decide whether the log should speak
    // of a failed read or a failed decode.
    struct Case {
        const char* file;
        std::optional<QByteArray> content; // none: a folder stands where the file should be
        bool noise = false;                 // 300 MB: set aside from its size, unread
    };
    // The cases fail at different levels: a wrong top-level type, a well-formed array with one
    // element that is refused, no bytes at all, a folder, and an oversized file. A single bad
    // element makes the whole file undecodable.
    const Case cases[] = {
        {"collections.json", "{}"},
        {"collections.json",
         R"([{"id":"00000000-0000-4000-8000-000000000001","name":"x","source":{"kind":"manual"},
            "itemImdbIds":[]}])"},
        {"collections.json", ""},
        {"collections.json", std::nullopt},
        {"collections.json", "[", true},
        {"materialised.json", R"(["not-a-uuid"])"},
        {"materialised.json", "[1]"},
        {"materialised.json", std::nullopt},
    };
    // Builds the suffix the store is expected to use: the UTC time with hyphens for colons, so
    // 10:20:30 becomes 10-20-30. The clock does not move in the loop, so one stamp serves each
    // case.
    const QString stamp =
        clock.now().toUTC().toString(Qt::ISODate).replace(QLatin1Char(':'), QLatin1Char('-'));
    // A vetting record of a title the set-aside collections held.
    const QByteArray vetting = R"({"vetted":{"tt1":1},"failed":{}})";
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.file) + " " + (tc.content ? tc.content->toStdString() : "(folder)"));
        // Since the stamp is the same throughout, a copy left by an earlier case would be listed
        // again, and an old log line could satisfy the log check. Both are cleared before anything
        // is seeded.
        QDir(dir()).removeRecursively();
        logs.clear();
        // With sound collections in place, the flag in a materialised.json case can only come from
        // materialised.json itself.
        if (QLatin1String(tc.file) != QLatin1String("collections.json"))
            seed("collections.json", goodCollections);
        seed("stream-vetting.json", vetting);
        if (tc.content) {
            seed(tc.file, *tc.content);
            // The file is first written with its one byte and then extended. The log must say
            // "read" and not "decode", which shows that the content never got as far as the
            // decoder.
            if (tc.noise) ASSERT_TRUE(QFile::resize(path(tc.file), 300'000'000)); // sparse: no disk used
        } else {
            QDir().mkpath(path(tc.file));
            // A file inside means the folder cannot be removed as an empty one, so the store has
            // to move it away with its content.
            QFile inside(path(tc.file) + QStringLiteral("/kept"));
            ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
        }
        auto& s = open();
        // A folder and the oversized file fail while being read; the remaining cases are read and
        // then fail to decode.
        EXPECT_TRUE(logs.contains(QStringLiteral("[CatalogStore] Failed to %1 %2: ")
                                      .arg(tc.content && !tc.noise ? QStringLiteral("decode")
                                                                   : QStringLiteral("read"),
                                           QLatin1String(tc.file))));
        // Comparing the whole list checks both the exact name and that there is just one copy.
        EXPECT_EQ(unreadableCopies(dir(), tc.file),
                  QStringList{QLatin1String(tc.file) + QStringLiteral(".unreadable-") + stamp});
        EXPECT_TRUE(s.didSetAsideStoreFile());
        // No collection holds tt1 in the collections.json cases, yet its vetting record stays in
        // memory, and the file below keeps its exact bytes.
        EXPECT_TRUE(s.isVetted(QStringLiteral("tt1")));
        EXPECT_EQ(bytes("stream-vetting.json"), vetting);
        if (QLatin1String(tc.file) == QLatin1String("collections.json")) {
            EXPECT_EQ(s.collections().size(), 2); // the system collections only
            // The fresh file lies beside the set-aside one.
            EXPECT_EQ(collectionsOnDisk(), s.collections());
        } else {
            // Without readable subscriptions the store starts with none and writes no replacement.
            // The file stays absent, unlike collections.json, which is written afresh for the
            // system collections.
            EXPECT_TRUE(s.materialisedIds().isEmpty());
            EXPECT_FALSE(exists(tc.file));
        }
    }
}

// For these four files the store logs the failure, starts with empty state and leaves the bad file
// where it is. The flag stays down, and the file is overwritten as a whole by its next save.
TEST_F(CatalogStoreFiles, OtherUndecodableFilesStayInPlaceUntilTheirNextSave) {
    seed("catalog-meta.json", R"({"tt1":{"id":"tt1"}})");
    seed("staging.json", "{}");
    // This file alternates a collection id with the list of its revealed titles. Here the id has
    // no list after it.
    seed("staging-revealed.json", R"(["00000000-0000-4000-8000-000000000001"])");
    // The "failed" object is absent, and without it the record is refused. A record without
    // "failCounts" is accepted, as the vetting seeded in the test above shows.
    seed("stream-vetting.json", R"({"vetted":{}})");
    auto& s = open();
    for (const char* name :
         {"catalog-meta.json", "staging.json", "staging-revealed.json", "stream-vetting.json"}) {
        EXPECT_TRUE(
            logs.contains(QStringLiteral("[CatalogStore] Failed to decode %1: ").arg(QLatin1String(name))))
            << name;
        EXPECT_TRUE(unreadableCopies(dir(), name).isEmpty()) << name;
        EXPECT_TRUE(exists(name)) << name;
    }
    EXPECT_FALSE(s.didSetAsideStoreFile());
    EXPECT_TRUE(s.metaCache().isEmpty());
    // The fail counts are optional, so an empty state has them unset, which differs from an empty
    // map.
    EXPECT_TRUE(s.streamVetting().vetted.isEmpty() && !s.streamVetting().failCounts);

    // After the 300 ms delay the save writes the cache as it stands in memory. The tt1 entry of
    // the undecodable file never reached the cache, so tt9 is the only key left.
    s.cacheMeta({meta(QStringLiteral("tt9"))});
    clock.advance(std::chrono::milliseconds(300));
    EXPECT_EQ(json("catalog-meta.json").object().keys(), QStringList{QStringLiteral("tt9")});
}

// A name cut inside an emoji, as QJsonDocument wrote it in older builds, reads as U+FFFD from the files
// read on demand (the reader would refuse it, and the subscriptions with it); the store's own saves write
// U+FFFD, so every reader takes their files back.
TEST_F(CatalogStoreFiles, HalfAnEmojiReadsFromOlderFilesAndIsWrittenAsAReplacementCharacter) {
    // U+D83C is the first half of a surrogate pair. Without its second half it is no valid
    // character and has no valid UTF-8 form.
    const QChar half(0xD83C);
    seedCollections({collectionOf(1, QStringLiteral("Top ") + half, catalogSource(), ids({"tt1"}))});
    CatalogMeta cut = meta(QStringLiteral("tt1"));
    cut.name += half;
    // Written with QJsonDocument and not by the store, so that the file carries the half character
    // the way the older builds left it.
    seed("catalog-meta.json", QJsonDocument(QJsonObject{{cut.id, cut.toJson()}}).toJson());
    auto& s = open();
    EXPECT_FALSE(logs.contains(QStringLiteral("Failed to decode")));
    EXPECT_FALSE(s.didSetAsideStoreFile());
    ASSERT_TRUE(s.collection(uuid(1)));
    EXPECT_EQ(s.collection(uuid(1))->name, QStringLiteral("Top \uFFFD"));
    EXPECT_EQ(s.metaCache().value(QStringLiteral("tt1")).name, QStringLiteral("Title tt1\uFFFD"));

    // The write direction: the name goes in with the half character and must come out of the
    // store's own save as U+FFFD.
    s.addOwnedGrouping(QStringLiteral("Mine ") + half);
    EXPECT_TRUE(json("owned-groupings.json").array().contains(QStringLiteral("Mine \uFFFD")));
}

// A folder in place of any other file could never be replaced by that file's save: it is logged and set
// aside, and the next save of the file lands.
TEST_F(CatalogStoreFiles, AFolderInPlaceOfAnyOtherFileIsSetAsideSoItsNextSaveLands) {
    // The seven files without collections.json and materialised.json, whose folders are covered by
    // the set-aside test above.
    const char* const names[] = {"catalog-meta.json", "owned-groupings.json", "staging.json",
                                 "staging-revealed.json", "stream-vetting.json"};
    for (const char* name : names)
        ASSERT_TRUE(QDir().mkpath(path(name) + QStringLiteral("/inside")));
    // Both important files are sound, so the flag must stay down, and collection 1 is subscribed
    // before it is staged below.
    seedCollections({collectionOf(1, QStringLiteral("Top"), catalogSource(), ids({"tt1"}))});
    seedUuids("materialised.json", {uuid(1)});
    auto& s = open();
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // Exactly one line for each file: the folder is reported once and not met again during the
        // same opening.
        EXPECT_EQ(logs.count(QStringLiteral("[CatalogStore] Failed to read %1: ").arg(QLatin1String(name))),
                  1);
        EXPECT_EQ(unreadableCopies(dir(), name).size(), 1);
    }
    EXPECT_FALSE(s.didSetAsideStoreFile());

    // Each call changes the state behind one of the files whose folder was moved away. The
    // metadata save also needs the clock to advance; the others are written without that.
    s.cacheMeta({meta(QStringLiteral("tt1"))});
    clock.advance(std::chrono::milliseconds(300));
    s.stage(uuid(1));
    s.markRevealed({QStringLiteral("tt1")}, uuid(1));
    s.markVetted(QStringLiteral("tt1"));
    EXPECT_EQ(json("catalog-meta.json").object().keys(), QStringList{QStringLiteral("tt1")});
    EXPECT_EQ(json("owned-groupings.json").array(), QJsonArray{QStringLiteral("Top")}); // the seed
    EXPECT_EQ(json("staging.json").array().size(), 1);
    // One staged collection takes two elements, its id and the list of its titles.
    EXPECT_EQ(json("staging-revealed.json").array().size(), 2);
    EXPECT_TRUE(json("stream-vetting.json")
                    .object()
                    .value(QStringLiteral("vetted"))
                    .toObject()
                    .contains(QStringLiteral("tt1")));
}

// Saves killed before their rename left temporary files beside each of the seven: the store removes
// them when it opens.
TEST_F(CatalogStoreFiles, OpeningRemovesTheTemporaryFilesOfInterruptedSaves) {
    // The names are turned into the form of an unfinished save: a leading dot, the file name and a
    // suffix, as in ".staging.json.k1LLed".
    const char* const names[] = {"collections.json",     "catalog-meta.json", "materialised.json",
                                 "owned-groupings.json", "staging.json",      "staging-revealed.json",
                                 "stream-vetting.json"};
    for (const char* name : names)
        seed(QStringLiteral(".%1.k1LLed").arg(QLatin1String(name)).toUtf8().constData(), "[");
    const auto opened = runTask(CatalogStore::open(dir(), clock));
    opened->waitForPendingWrites();
    // Names with a leading dot count as hidden on Unix, and entryList() leaves them out unless
    // QDir::Hidden is given. Without it the list would be empty whether or not the files were
    // removed.
    EXPECT_EQ(QDir(dir()).entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden), QStringList());
}

// The seven files are read and decoded on a worker; the store made from them is the one the constructor
// makes.
TEST_F(CatalogStoreFiles, OpenReadsTheFilesOnAWorkerThread) {
    // The repeated tt1 shows that this way of opening also repairs the lists, leaving tt1 and tt2.
    seedCollections({collectionOf(1, QStringLiteral("Top"), catalogSource(), ids({"tt1", "tt1", "tt2"}))});
    seedUuids("materialised.json", {uuid(1)});
    // An undecodable file is seeded for its log line, which tells on which thread the decoding
    // ran.
    seed("catalog-meta.json", "{");
    const auto opened = runTask(CatalogStore::open(dir(), clock));
    opened->waitForPendingWrites();
    // If the line were missing, the thread check that follows would pass without proving anything,
    // so the test stops here.
    ASSERT_TRUE(logs.contains(QStringLiteral("[CatalogStore] Failed to decode catalog-meta.json")));
    EXPECT_FALSE(
        logs.writtenOnMainThread(QStringLiteral("[CatalogStore] Failed to decode catalog-meta.json")));
    EXPECT_EQ(opened->collection(uuid(1))->itemImdbIds, ids({"tt1", "tt2"}));
    EXPECT_EQ(opened->materialisedIds(), QList<QUuid>{uuid(1)});
    EXPECT_EQ(opened->plexDelivery().value(uuid(1)), CollectionPlexDelivery::metadataReady);
    EXPECT_EQ(collectionsOnDisk(), opened->collections());
    // Opens the same directory through the constructor and expects equal collections from both
    // ways.
    EXPECT_EQ(open().collections(), opened->collections());
}

// An undecodable groupings file is rebuilt from the collections' names. Library collections are
// left out and a repeated name counts once, so A, B, C, D and a second A give A, B and C.
TEST_F(CatalogStoreFiles, OwnedGroupingsSeededFromCollectionsWhenUnreadable) {
    const QList<CatalogCollection> four = {
        collectionOf(1, QStringLiteral("A"), catalogSource()),
        collectionOf(2, QStringLiteral("B"), CollectionSource::manual()),
        collectionOf(3, QStringLiteral("C"), CollectionSource::watchlist()),
        collectionOf(4, QStringLiteral("D"), CollectionSource::library()),
        collectionOf(5, QStringLiteral("A"), catalogSource("year")),
    };
    // No bytes at all and an object in place of an array are both undecodable, and both lead to
    // the same seeding.
    for (const QByteArray& content : {QByteArray(), QByteArray("{\"x\":1}")}) {
        QDir(dir()).removeRecursively();
        seedCollections(four);
        seed("owned-groupings.json", content);
        auto& s = open();
        EXPECT_EQ(s.ownedGroupings(), idSet({"A", "B", "C"}));
        const QJsonArray written = json("owned-groupings.json").array();
        EXPECT_EQ(written.size(), 3);
    }
    QDir(dir()).removeRecursively();
    seedCollections(four);
    // An empty array is a valid answer, "owns nothing", so it must not trigger seeding although
    // collections exist. The file keeps its bytes.
    seed("owned-groupings.json", "[]");
    auto& s = open();
    EXPECT_TRUE(s.ownedGroupings().isEmpty());
    EXPECT_EQ(bytes("owned-groupings.json"), QByteArray("[]"));

    // Removing the file does not touch the set in memory. From here on, the file's presence after
    // a call tells whether that call saved.
    forget("owned-groupings.json");
    s.addOwnedGrouping(QStringLiteral("X"));
    EXPECT_EQ(json("owned-groupings.json").array(), QJsonArray{QStringLiteral("X")});
    forget("owned-groupings.json");
    // X is already owned, so adding it again changes nothing, and neither does the removal below.
    // The file must still be missing after both.
    s.addOwnedGrouping(QStringLiteral("X"));
    s.removeOwnedGrouping(QStringLiteral("x")); // case-sensitive: absent
    EXPECT_FALSE(exists("owned-groupings.json"));
    s.removeOwnedGrouping(QStringLiteral("X"));
    EXPECT_EQ(json("owned-groupings.json").array(), QJsonArray());
}

// Loading drops repeated members, keeping the first of each, and cuts catalog lists to their cap.
// Pinned titles count towards the cap but are never cut: the unpinned ones fill what room is left,
// in their old order. The repaired lists are also written back.
TEST_F(CatalogStoreFiles, LoadRepairsDuplicatesAndOverCapCatalogs) {
    QStringList fifty;
    for (int i = 1; i <= 50; ++i)
        fifty.append(QStringLiteral("tt%1").arg(i));
    QSet<QString> fivePinned;
    for (int i : {3, 10, 44, 48, 50})
        fivePinned.insert(QStringLiteral("tt%1").arg(i));
    // Skips tt1 to tt5 and pins the other 45, which is more than the cap of 40 allows.
    QSet<QString> fortyFivePinned(fifty.begin() + 5, fifty.end());
    seedCollections({
        collectionOf(1, QStringLiteral("Dupes"), CollectionSource::watchlist(),
                     ids({"t1", "t2", "t1", "t3", "t2"})),
        collectionOf(2, QStringLiteral("Five pinned"), catalogSource(), fifty, fivePinned, 40),
        collectionOf(3, QStringLiteral("Many pinned"), catalogSource(), fifty, fortyFivePinned, 40),
        collectionOf(4, QStringLiteral("At cap"), catalogSource(), fifty, {}, 50),
        collectionOf(5, QStringLiteral("No room"), catalogSource(), ids({"a", "p", "b"}), idSet({"p"}), 0),
        collectionOf(6, QStringLiteral("Library"), CollectionSource::library(), fifty, {}, 10),
    });
    auto& s = open();
    const auto members = [&](int n) { return s.collection(uuid(n))->itemImdbIds; };

    EXPECT_EQ(members(1), ids({"t1", "t2", "t3"}));
    EXPECT_TRUE(logs.contains(QStringLiteral("[CatalogStore] deduped \"Dupes\": 5 \u2192 3 item(s)")));

    // tt1…tt37 (the first 35 unpinned members with the pinned tt3 and tt10), then the pinned tt44, tt48,
    // tt50.
    QStringList expectFive;
    // Of tt1 to tt37, two are pinned, which leaves the 35 unpinned titles that fit beside five
    // pins under a cap of 40. The three later pins bring the total to 40.
    for (int i = 1; i <= 50; ++i)
        if (i <= 37 || i == 44 || i == 48 || i == 50) expectFive.append(QStringLiteral("tt%1").arg(i));
    EXPECT_EQ(members(2), expectFive);
    EXPECT_TRUE(
        logs.contains(QStringLiteral("[CatalogStore] capped \"Five pinned\" at 40: 50 \u2192 40 item(s)")));
    // With 45 pins there is no room for unpinned titles, so tt1 to tt5 go and the list stays five
    // over its cap.
    EXPECT_EQ(members(3), fifty.mid(5));
    EXPECT_TRUE(
        logs.contains(QStringLiteral("[CatalogStore] capped \"Many pinned\" at 40: 50 \u2192 45 item(s)")));
    EXPECT_EQ(members(4).size(), 50);
    // Fifty members under a cap of fifty are within the limit, so no repair is logged.
    EXPECT_FALSE(logs.contains(QStringLiteral("\"At cap\"")));
    // A cap of 0 leaves no unpinned member, but the pin still holds p.
    EXPECT_EQ(members(5), ids({"p"}));
    EXPECT_EQ(members(6).size(), 50); // library lists are never cut
    EXPECT_EQ(collectionsOnDisk(), s.collections());
}

// Staging is cut down to subscribed collections, and revealed titles to staged ones. Collection 3
// is staged but not subscribed, and collection 1 has revealed titles but is not staged, so just
// collection 2 stays in both.
TEST_F(CatalogStoreFiles, StagingFilesAreTrimmedToSubscriptionsAndDeliveryRestored) {
    seedCollections({collectionOf(1, QStringLiteral("A"), catalogSource(), ids({"tt1"})),
                     collectionOf(2, QStringLiteral("B"), catalogSource(), ids({"tt2"})),
                     collectionOf(3, QStringLiteral("C"), catalogSource(), ids({"tt3"}))});
    seedUuids("materialised.json", {uuid(1), uuid(2)});
    seedUuids("staging.json", {uuid(2), uuid(3)});
    seed("staging-revealed.json",
         QJsonDocument(
             QJsonArray{uuid(2).toString(QUuid::WithoutBraces), QJsonArray::fromStringList(ids({"tt2"})),
                        uuid(1).toString(QUuid::WithoutBraces), QJsonArray::fromStringList(ids({"tt1"}))})
             .toJson());
    const QByteArray stagingBefore = bytes("staging.json");
    auto& s = open();
    EXPECT_EQ(s.stagingIds(), QSet<QUuid>{uuid(2)});
    EXPECT_EQ(s.stagedRevealedIds().keys(), QList<QUuid>{uuid(2)});
    EXPECT_EQ(s.stagedRevealedIds().value(uuid(2)), idSet({"tt2"}));
    EXPECT_EQ(bytes("staging.json"), stagingBefore); // catches up at the next staging save
    // A subscribed collection that is not staged comes back as metadataReady. One still in staging
    // gets no delivery state.
    EXPECT_EQ(s.plexDelivery().value(uuid(1)), CollectionPlexDelivery::metadataReady);
    EXPECT_FALSE(s.plexDelivery().contains(uuid(2)));
}

// Each cacheMeta() call restarts the 300 ms wait. With calls at 0, 100 and 200 ms the save is due
// at 500 ms, so at 499 ms there is still no file, and one save then holds all three titles.
TEST_F(CatalogStoreFiles, MetadataSavesAreDebounced) {
    auto& s = open();
    using std::chrono::milliseconds;
    s.cacheMeta({meta(QStringLiteral("tt1"))});
    clock.advance(milliseconds(100));
    s.cacheMeta({meta(QStringLiteral("tt2"))});
    clock.advance(milliseconds(100));
    s.cacheMeta({meta(QStringLiteral("tt3"))});
    clock.advance(milliseconds(299));
    EXPECT_FALSE(exists("catalog-meta.json"));
    EXPECT_TRUE(s.hasPendingMetaSave());
    clock.advance(milliseconds(1));
    auto keys = json("catalog-meta.json").object().keys();
    keys.sort();
    EXPECT_EQ(keys, ids({"tt1", "tt2", "tt3"}));
    EXPECT_FALSE(s.hasPendingMetaSave());

    // A prune that finds every cached title still held schedules nothing.
    s.addTitles({meta(QStringLiteral("tt1")), meta(QStringLiteral("tt2")), meta(QStringLiteral("tt3"))},
                s.libraryCollection()->id);
    // Lets a save scheduled by addTitles() run out first, so a pending save after the prune could
    // only come from the prune.
    clock.advance(milliseconds(300));
    s.pruneMetaCache();
    EXPECT_FALSE(s.hasPendingMetaSave());
}

// The end of the deferral is exclusive: 119 seconds after opening it still holds, and at exactly
// 120 it is over. No time set means not deferred.
TEST_F(CatalogStoreFiles, RefreshDeferral) {
    auto& s = open();
    EXPECT_TRUE(s.isRefreshDeferred());
    clock.advance(std::chrono::seconds(119));
    EXPECT_TRUE(s.isRefreshDeferred());
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(s.isRefreshDeferred());
    s.setRefreshDeferredUntil(std::nullopt);
    EXPECT_FALSE(s.isRefreshDeferred());
}

// A count at the top of qint64 must pass through JSON as an integer. A double cannot hold
// 9223372036854775807 exactly and would round it up past the range.
TEST_F(CatalogStoreFiles, CountsAtTheEdgesOfTheirRangeSurviveARestart) {
    constexpr qint64 top = std::numeric_limits<qint64>::max();
    seed("stream-vetting.json", R"({"vetted":{},"failed":{},"failCounts":{"tt1":9223372036854775807}})");
    seedCollections({collectionOf(1, QStringLiteral("A"), catalogSource(), ids({"tt1"})),
                     collectionOf(2, QStringLiteral("B"), catalogSource(), ids({"tt1", "p"}), idSet({"p"}))});
    auto& s = open();
    ASSERT_FALSE(s.didSetAsideStoreFile());
    s.setMaxItems(top, uuid(1));
    s.setMaxItems(-5, uuid(2)); // a cap is a count: stored as 0, which keeps only the pinned
    EXPECT_EQ(s.collection(uuid(2))->maxItems, 0);
    EXPECT_EQ(s.collection(uuid(2))->itemImdbIds, ids({"p"}));
    s.markVetted(QStringLiteral("tt3")); // writes the vetting file again
    s.waitForPendingWrites();
    // Looks for the digits in the raw bytes, so a value rounded on writing cannot be hidden by the
    // way it is parsed back.
    EXPECT_TRUE(bytes("collections.json").contains("\"maxItems\":9223372036854775807"));

    CatalogStore reopened(dir(), clock);
    EXPECT_FALSE(reopened.didSetAsideStoreFile());
    EXPECT_EQ(reopened.collection(uuid(1))->maxItems, top);
    // The fail counts are optional and are dereferenced next, so the test must stop if they are
    // unset.
    ASSERT_TRUE(reopened.streamVetting().failCounts);
    EXPECT_EQ(reopened.streamVetting().failCounts->value(QStringLiteral("tt1")), top);
}

// Every file, written through its own writer, holds the whole state once the writers drain, mode 0600.
TEST_F(CatalogStoreFiles, EveryFileHoldsTheLatestStateAfterTheWritersDrain) {
    seedCollections(
        {collectionOf(1, QStringLiteral("A"), catalogSource(), ids({"tt1", "tt2"})),
         collectionOf(2, QStringLiteral("All titles"), CollectionSource::library(), ids({"tt2"}))});
    // The calls below touch the state behind each of the seven files, and the clock step at the
    // end releases the delayed metadata save.
    auto& s = open();
    s.materialise(uuid(1), 0, true);
    s.markRevealed(idSet({"tt1"}), uuid(1));
    s.addOwnedGrouping(QStringLiteral("A"));
    s.markFailed(QStringLiteral("tt2"));
    s.markVetted(QStringLiteral("tt1"));
    s.recordRelease(QStringLiteral("tt1"), QStringLiteral("2020-01-01"), QStringLiteral("2020"));
    clock.advance(std::chrono::milliseconds(300));

    const char* files[] = {"collections.json",     "catalog-meta.json", "materialised.json",
                           "owned-groupings.json", "staging.json",      "staging-revealed.json",
                           "stream-vetting.json"};
    // modeOf() looks at the disk directly and does not wait, so the writers have to be drained
    // here.
    s.waitForPendingWrites();
    for (const char* name : files)
        EXPECT_EQ(modeOf(path(name)), 0600) << name;

    EXPECT_EQ(collectionsOnDisk(), s.collections());
    // tt2 was marked failed above and has left this collection, so the comparison covers a list
    // that changed after it was loaded.
    EXPECT_EQ(s.collection(uuid(1))->itemImdbIds, ids({"tt1"}));
    EXPECT_EQ(CatalogMeta::fromJson(json("catalog-meta.json").object().value(QStringLiteral("tt1"))),
              s.metaCache().value(QStringLiteral("tt1")));
    // Ids are saved in upper case and without braces, here and in both staging files.
    EXPECT_EQ(json("materialised.json").array(),
              QJsonArray{uuid(1).toString(QUuid::WithoutBraces).toUpper()});
    EXPECT_EQ(json("staging.json").array(), QJsonArray{uuid(1).toString(QUuid::WithoutBraces).toUpper()});
    EXPECT_EQ(json("staging-revealed.json").array(),
              (QJsonArray{uuid(1).toString(QUuid::WithoutBraces).toUpper(),
                          QJsonArray::fromStringList(ids({"tt1"}))}));
    EXPECT_EQ(StreamVetting::fromJson(json("stream-vetting.json").object()), s.streamVetting());
    EXPECT_EQ(json("owned-groupings.json").array(), QJsonArray::fromStringList(ids({"A"})));

    // And a second store reads back exactly what the first held.
    CatalogStore reopened(dir(), clock);
    EXPECT_EQ(reopened.collections(), s.collections());
    EXPECT_EQ(reopened.metaCache(), s.metaCache());
    EXPECT_EQ(reopened.materialisedIds(), s.materialisedIds());
    EXPECT_EQ(reopened.stagingIds(), s.stagingIds());
    EXPECT_EQ(reopened.stagedRevealedIds(), s.stagedRevealedIds());
    EXPECT_EQ(reopened.streamVetting(), s.streamVetting());
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

// A setter given the value already held must stay silent, so observers are woken only by a change
// they can see.
TEST_F(CatalogStoreTest, ObservedFieldsNotifyOnlyOnRealChanges) {
    auto& s = open();
    int deferred = 0, retired = 0, owned = 0, collections = 0, delivery = 0;
    // Connected after open(), so whatever the store emits while loading is not counted.
    QObject::connect(&s, &CatalogStore::refreshDeferredUntilChanged, [&] { ++deferred; });
    QObject::connect(&s, &CatalogStore::retiredPlexGroupingsChanged, [&] { ++retired; });
    QObject::connect(&s, &CatalogStore::ownedGroupingsChanged, [&] { ++owned; });
    QObject::connect(&s, &CatalogStore::collectionsChanged, [&] { ++collections; });
    QObject::connect(&s, &CatalogStore::plexDeliveryChanged, [&] { ++delivery; });

    // Of these seven calls just two change something: the first addOwnedGrouping() and the first
    // markPlexPlayable(). The others repeat the current value, which gives the counts of 1 for
    // owned and delivery.
    s.setRefreshDeferredUntil(s.refreshDeferredUntil());
    s.setRetiredPlexGroupings({});
    s.addOwnedGrouping(QStringLiteral("A"));
    s.addOwnedGrouping(QStringLiteral("A"));
    s.setResolvePaused(false, s.libraryCollection()->id);
    s.markPlexPlayable(s.libraryCollection()->id);
    s.markPlexPlayable(s.libraryCollection()->id);
    EXPECT_EQ(deferred, 0);
    EXPECT_EQ(retired, 0);
    EXPECT_EQ(owned, 1);
    EXPECT_EQ(collections, 0);
    EXPECT_EQ(delivery, 1);

    // Now each call brings a new value, and each of the three counters must rise by exactly one.
    s.setRefreshDeferredUntil(clock.now());
    s.setRetiredPlexGroupings({QStringLiteral("Old")});
    s.setItems({QStringLiteral("tt1")}, s.libraryCollection()->id);
    EXPECT_EQ(deferred, 1);
    EXPECT_EQ(retired, 1);
    EXPECT_EQ(collections, 1);
}

} // namespace
} // namespace qm::test
