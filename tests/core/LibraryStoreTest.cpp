/*
 * Exercises a library store that keeps titles in a list, derives lookup tables from it and saves
 * it as a JSON file. Most tests put a file in a temporary folder, build a store on it, change it
 * and compare memory, tables and disk. Changes show in memory at once but are saved in the
 * background, so waitForPendingWrites has to come before a look at the file or the write counter.
 * The last test runs random changes and compares the tables and their signals with a plain rebuild
 * from the list.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <random>

#include "core/ImdbIds.h"
#include "core/KeyedAddress.h"
#include "core/LibraryStore.h"
#include "platform/Files.h"
#include "platform/StoreHealth.h"
#include "support/FileFaults.h"
#include "support/FileMode.h"
#include "support/LogCapture.h"
#include "support/Printers.h"
#include "support/RunTask.h"

using namespace std::chrono_literals;
using qm::LibraryStore;
using qm::LibraryTitle;

namespace {

// Depends on QM_TEST_DATA naming the test data folder. Without it the path starts at "/library/",
// and install stops at its copy assertion.
QString fixture(const char* name) {
    return qEnvironmentVariable("QM_TEST_DATA") + QStringLiteral("/library/") + QString::fromLatin1(name);
}

// A file that can't be opened gives the same empty result as a file with nothing in it.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList namesOf(const QList<LibraryTitle>& titles) {
    QStringList names;
    for (const auto& t : titles)
        names << t.name;
    return names;
}

// Fields not named here keep their defaults, so a film starts without a date, release name,
// subtitle or companion. Tests add just the ones they are about.
LibraryTitle film(const QString& name, const QString& url = QStringLiteral("https://cdn.example/f")) {
    return LibraryTitle{.name = name, .url = url, .size = 10, .source = QStringLiteral("stremio")};
}

const QString kHeat = QStringLiteral("Heat (1995) {imdb-tt0113277}.mkv");
const QString kEpisode = QStringLiteral("Show (2008) {imdb-tt0903747}/Season 01/Show (2008) - s01e02.mkv");

// Gives each test its own folder, file path and clock, since gtest builds a new fixture object per
// test. The store is left to the test body because its constructor loads the file, which must be
// in place by then.
class LibraryStoreTest : public ::testing::Test {
  protected:
    void install(const char* name) {
        // QFile::copy refuses to overwrite, so an earlier file has to go first.
        QFile::remove(path);
        ASSERT_TRUE(QFile::copy(fixture(name), path));
        // The copy takes over the permissions of the source, which may be read-only in a source
        // tree. Owner read and write let the test work on it.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    // Decodes the file apart from the store, so a test can tell what was saved from what is in
    // memory. A missing file gives an empty list.
    QList<LibraryTitle> onDisk() const {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return LibraryTitle::decodeList(f.readAll());
    }

    // Must stay declared above path, whose initializer calls dir.filePath; members are initialized
    // in declaration order.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("library.json"));
    // Time comes from here, which lets tests expect exact dates and file names, such as the
    // 2026-01-01T12-00-00Z suffix of a file set aside.
    qm::VirtualClock clock;
};

TEST_F(LibraryStoreTest, UpsertReplacesByNameOrKeyInPlaceAndAlwaysSaves) {
    LibraryStore store(path, clock);
    store.upsert(film(kHeat));
    store.upsert(film(QStringLiteral("Alien (1979) {imdb-tt0078748}.mkv")));
    // The two inserts must be on disk before the counter is read, or their late writes could pass
    // for the write checked further down.
    store.waitForPendingWrites();
    const int writes = store.writesCompleted();

    // Same film, other container: replaces it where it stands and keeps the stored name.
    auto replacement =
        film(QStringLiteral("Heat (1995) {imdb-tt0113277}.mp4"), QStringLiteral("https://cdn.example/new"));
    // Both names carry tt0113277, so they share a key although one ends in .mkv and the other in
    // .mp4. The returned title has the new address under the old .mkv name.
    const LibraryTitle stored = store.upsert(replacement);
    EXPECT_EQ(stored.name, kHeat);
    EXPECT_EQ(namesOf(store.titles()),
              (QStringList{kHeat, QStringLiteral("Alien (1979) {imdb-tt0078748}.mkv")}));
    EXPECT_EQ(store.titles().first().url, QStringLiteral("https://cdn.example/new"));
    EXPECT_EQ(store.titlesByImdb().value(QStringLiteral("tt0113277")).url,
              QStringLiteral("https://cdn.example/new"));

    // An upsert that changes nothing still writes.
    store.upsert(stored);
    store.waitForPendingWrites();
    // The counter is compared with "greater than" because the replacement and the repeated upsert
    // may have been saved together or apart.
    EXPECT_GT(store.writesCompleted(), writes);
    EXPECT_EQ(onDisk(), store.titles());
    // Owner read and write only; the saved file gives no access to group or others.
    EXPECT_EQ(qm::test::fileMode(path), 0600);

    // Removing a name that is not stored changes nothing but still writes.
    const int before = store.writesCompleted();
    store.remove(QStringLiteral("nothing.mkv"));
    store.waitForPendingWrites();
    EXPECT_GT(store.writesCompleted(), before);
    EXPECT_EQ(store.titles().size(), 2);
    store.remove(kHeat);
    EXPECT_EQ(namesOf(store.titles()), QStringList{QStringLiteral("Alien (1979) {imdb-tt0078748}.mkv")});
    EXPECT_FALSE(store.titlesByImdb().contains(QStringLiteral("tt0113277")));
}

// An upsert compares rdFilename with that of the title it replaces. If they are equal, the
// subtitle path and both languages move to the new title; if they differ, the subtitle is dropped,
// since its timing belongs to another release.
TEST_F(LibraryStoreTest, ANewStreamOfTheSameReleaseKeepsItsSubtitle) {
    LibraryStore store(path, clock);
    LibraryTitle old = film(kEpisode);
    old.rdFilename = QStringLiteral("Show.S01E02.1080p.WEB.x264-GRP.mkv");
    old.subtitlePath = QStringLiteral("/subs/e2.srt");
    old.subtitleLang = QStringLiteral("en");
    old.subtitleLang2 = QStringLiteral("fr");
    old.subtitleState = qm::SubtitleState::Synced;
    store.upsert(old);

    LibraryTitle fresh = film(kEpisode, QStringLiteral("https://cdn.example/fresh"));
    fresh.rdFilename = old.rdFilename;
    const auto kept = store.upsert(fresh);
    EXPECT_EQ(kept.subtitlePath, old.subtitlePath);
    EXPECT_EQ(kept.subtitleLang, old.subtitleLang);
    EXPECT_EQ(kept.subtitleLang2, old.subtitleLang2);
    EXPECT_FALSE(kept.subtitleState) << "the timing state is the new title's own";

    // Same name, so the same entry is replaced, but a different release. By now the stored title
    // is the one that inherited the subtitle, so this also shows that an inherited subtitle isn't
    // kept for good.
    LibraryTitle other = film(kEpisode);
    other.rdFilename = QStringLiteral("Show.S01E02.720p.HDTV.x264-OTHER.mkv");
    const auto replaced = store.upsert(other);
    EXPECT_FALSE(replaced.subtitlePath || replaced.subtitleLang || replaced.subtitleLang2);
    EXPECT_EQ(store.titles().size(), 1);
}

// The release name says 1080p, so the 1080p companion is removed during the upsert. Both the
// returned title and the stored one are checked, as callers may use either.
TEST_F(LibraryStoreTest, UpsertDropsACompanionBesideA1080pRelease) {
    LibraryStore store(path, clock);
    LibraryTitle t = film(kHeat);
    t.rdFilename = QStringLiteral("Heat.1995.1080p.BluRay.x264-GRP.mkv");
    t.altVersion = qm::AltStreamVersion{QStringLiteral("Heat (1995) {imdb-tt0113277} - 1080p.mkv"),
                                        QStringLiteral("https://addon.example/r/2"), 1};
    EXPECT_FALSE(store.upsert(t).altVersion);
    EXPECT_FALSE(store.titles().first().altVersion);
}

TEST_F(LibraryStoreTest, VerifiedSizesUpdateTitlesAndCompanionsOnlyWhenTheyChange) {
    install("clean.json");
    LibraryStore store(path, clock);
    const QString alt = QStringLiteral("Heat (1995) {imdb-tt0113277} - 1080p.mkv");
    store.waitForPendingWrites();
    // The counts below start from zero, which holds only if loading this file queues no repair.
    ASSERT_EQ(store.writesCompleted(), 0) << "a clean file is not written back";

    EXPECT_FALSE(store.applyVerifiedSizes({}));
    // Zero and negative sizes count as unknown: they change neither the title nor its companion,
    // and the call reports no change.
    EXPECT_FALSE(store.applyVerifiedSizes({{kHeat, 0}, {alt, -1}}));
    // The companion alone: the title keeps its size and stays unverified.
    EXPECT_TRUE(store.applyVerifiedSizes({{alt, 2'000'000'000}}));
    const LibraryTitle heat = store.titlesByImdb().value(QStringLiteral("tt0113277"));
    EXPECT_EQ(heat.altVersion->size, 2'000'000'000);
    EXPECT_EQ(heat.altVersion->sizeVerified, true);
    EXPECT_EQ(heat.size, 5);
    EXPECT_FALSE(heat.sizeVerified);

    EXPECT_TRUE(store.applyVerifiedSizes({{kHeat, 5}})); // same size, now verified
    store.waitForPendingWrites();
    const int writes = store.writesCompleted();
    // The size is 5 and already verified, so nothing differs. The call returns false and, unlike
    // an upsert without a change, causes no write.
    EXPECT_FALSE(store.applyVerifiedSizes({{kHeat, 5}}));
    store.waitForPendingWrites();
    EXPECT_EQ(store.writesCompleted(), writes);
}

// Loading resolves several titles with one key to a single survivor. Having a stream counts first,
// then the later resolution date, then the earlier place in the file. The result is saved without
// any change by the caller.
TEST_F(LibraryStoreTest, LoadingKeepsOneTitlePerKeyAndWritesTheRepairBack) {
    install("duplicates.json");
    LibraryStore store(path, clock);
    EXPECT_EQ(namesOf(store.titles()),
              (QStringList{
                  // A stream beats a later resolution without one.
                  QStringLiteral("Show (2008) {imdb-tt0903747}/Season 01/Show (2008) - S01E01.mp4"),
                  // Both with a stream: the later resolution.
                  QStringLiteral("Show (2008) {imdb-tt0903747}/Season 01/Show (2008) - s01e02.avi"),
                  // A full tie: the earlier in the file.
                  kHeat,
                  // Titles without a key all stay.
                  QStringLiteral("Untagged.mkv"),
                  QStringLiteral("Untagged.mkv"),
              }));
    // The write was queued by the load itself, so there is no upsert between the constructor and
    // this wait.
    store.waitForPendingWrites();
    EXPECT_EQ(onDisk(), store.titles());
    EXPECT_EQ(store.titlesBySeries().value(QStringLiteral("tt0903747")).size(), 2);
}

TEST_F(LibraryStoreTest, LoadingFillsDatesDropsCompanionsAndIgnoresUnknownKeys) {
    install("repairs.json");
    // Taken before the load, and still equal to the dates it fills in because nothing advances the
    // virtual clock in between.
    const QDateTime now = clock.now();
    LibraryStore store(path, clock);
    ASSERT_EQ(store.titles().size(), 2);
    for (const auto& t : store.titles())
        EXPECT_EQ(t.resolvedAt, now);
    EXPECT_FALSE(store.titles().first().altVersion) << "a companion beside a 1080p release may not stay";
    store.waitForPendingWrites();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // Decoding drops names it doesn't know, so they are gone once the repaired list is encoded
    // again.
    EXPECT_FALSE(bytes.contains("poster"));
    EXPECT_FALSE(bytes.contains("altVersion"));
    // Optional fields without a value are left out of the JSON, not written as null.
    EXPECT_FALSE(bytes.contains("null"));
}

TEST_F(LibraryStoreTest, StreamAddressesAreKeptWithoutTheRealDebridKey) {
    // Titles written with the key in their addresses are read and written again without it.
    install("keyed-addresses.json");
    // Decoded straight from the test data, past the store, so this copy still holds the key and
    // can serve as the expected value.
    const LibraryTitle old = LibraryTitle::decodeList(readFile(fixture("keyed-addresses.json"))).first();
    LibraryStore store(path, clock);
    store.waitForPendingWrites();
    EXPECT_FALSE(readFile(path).contains("OLDKEY123"));
    const LibraryTitle& heat = store.titles().first();
    // Putting the same key back has to restore the whole title, so taking it out lost nothing.
    EXPECT_EQ(heat.withKey(QStringLiteral("OLDKEY123")), old);
    // A new key reaches every address at once.
    const LibraryTitle renewed = heat.withKey(QStringLiteral("NEWKEY"));
    EXPECT_EQ(renewed.resolveURL,
              QString(*old.resolveURL).replace(QLatin1String("OLDKEY123"), QLatin1String("NEWKEY")));
    EXPECT_EQ(renewed.mirrorURLs->first(),
              QStringLiteral("https://torrentio.strem.fun/sort=size|realdebrid=NEWKEY/resolve/x"));
    // The companion's address has to follow the new key too. It is read back through embeddedKey,
    // which also finds keys that aren't in plain text.
    EXPECT_EQ(qm::keyedAddress::embeddedKey(renewed.altVersion->resolveURL), QStringLiteral("NEWKEY"));
    // The second title must come through the load unchanged.
    EXPECT_EQ(store.titles()[1], LibraryTitle::decodeList(readFile(fixture("keyed-addresses.json")))[1]);

    // A title stored now: the same form, in memory and on disk.
    LibraryTitle fresh =
        film(kEpisode, QStringLiteral("https://t.example/resolve/realdebrid/KEY42/h/0/F.mkv"));
    // The key now sits in two fields of one title. The check of the file at the end fails if
    // either of them is saved with it.
    fresh.resolveURL = fresh.url;
    const LibraryTitle stored = store.upsert(fresh);
    EXPECT_EQ(stored.url, QStringLiteral("https://t.example/resolve/realdebrid/{realdebrid-key}/h/0/F.mkv"));
    EXPECT_EQ(stored.withKey(QStringLiteral("KEY42")), fresh.withoutKeys().withKey(QStringLiteral("KEY42")));
    store.waitForPendingWrites();
    EXPECT_FALSE(readFile(path).contains("KEY42"));
}

// A file that can't be decoded is renamed, not deleted, so its content can still be recovered. The
// original path is then free for the store's own file.
TEST_F(LibraryStoreTest, AnUndecodableFileIsSetAsideAndTheStoreStartsEmpty) {
    install("missing-source.json");
    LibraryStore store(path, clock);
    EXPECT_TRUE(store.titles().isEmpty());
    EXPECT_FALSE(QFile::exists(path));
    const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("library.json.unreadable-*")});
    ASSERT_EQ(aside.size(), 1);
    // The suffix is the clock's time with hyphens for the colons, so 12:00:00 becomes 12-00-00.
    EXPECT_EQ(aside.first(), QStringLiteral("library.json.unreadable-2026-01-01T12-00-00Z"));
    // The store has to stay usable after the failed load, and its first save creates a new file at
    // the old path.
    store.upsert(film(kHeat));
    store.waitForPendingWrites();
    EXPECT_EQ(onDisk().size(), 1);

    // A missing file is no fault: nothing is set aside or written.
    QTemporaryDir empty;
    LibraryStore none(empty.filePath(QStringLiteral("library.json")), clock);
    none.waitForPendingWrites();
    EXPECT_TRUE(QDir(empty.path()).isEmpty());
}

// Loaded as empty, such a file would be overwritten by the first change (200 titles became 1): it is
// logged and set aside like an undecodable one, owner-only, and the first change writes a fresh file.
TEST_F(LibraryStoreTest, AFileThatCannotBeOpenedIsSetAsideNotOverwritten) {
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder in its place" : "no read permission");
        // The clock stands still, so both rounds give the same name to the file set aside.
        // Clearing the folder keeps the first round's file from meeting the second's.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        QByteArray original;
        qm::test::LogCapture logs;
        {
            // Declared before the store so that it is destroyed after it: reading stays denied for
            // the store's whole life and is allowed again for the checks below the block.
            std::optional<qm::test::ScopedReadDenied> denied;
            if (folder) {
                ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inside")));
            } else {
                install("clean.json");
                // Has to be read before access is denied; it is later compared with the file set
                // aside.
                original = readFile(path);
                denied.emplace(path, dir.path());
            }
            LibraryStore store(path, clock);
            EXPECT_TRUE(store.titles().isEmpty());
            store.upsert(film(kHeat));
            store.waitForPendingWrites();
        }
        EXPECT_EQ(logs.count(QStringLiteral("[store] library.json couldn't be opened: ")), 1);
        EXPECT_EQ(logs.count(QStringLiteral("[store] library.json couldn't be read; kept as "
                                            "library.json.unreadable-2026-01-01T12-00-00Z")),
                  1);
        EXPECT_EQ(namesOf(onDisk()), QStringList{kHeat});
        const QString aside = path + QStringLiteral(".unreadable-2026-01-01T12-00-00Z");
        // A folder needs the execute bit for its owner to enter it, hence 0700 where a file gets
        // 0600.
        EXPECT_EQ(qm::test::fileMode(aside), folder ? 0700 : 0600);
        if (!folder) {
            EXPECT_EQ(readFile(aside), original);
        }
    }
}

// A change made while the disk is full is reported, the file keeps what it held, and the change lands
// once there is room again, without another change to carry it.
TEST_F(LibraryStoreTest, AChangeThatCannotBeSavedIsReportedAndLandsOnceThereIsRoom) {
    // Has to be installed as the shared instance before the store exists and outlive it, since the
    // failed save is looked up here under the file's path.
    qm::StoreHealth health(&clock);
    qm::ScopedSharedStoreHealth installed(health);
    const QString folder = dir.filePath(QStringLiteral("full"));
    qm::test::FullDisk disk(folder, 64 << 10);
    // Moves the test onto the small disk. The fixture's path is changed before install, so the
    // copy, the store and onDisk all use the new place.
    path = folder + QStringLiteral("/library.json");
    install("clean.json");
    const QByteArray before = readFile(path);
    LibraryStore store(path, clock);

    disk.fill();
    store.upsert(film(kHeat));
    // Returns although the save failed: waiting means the attempt is over, not that the change is
    // on disk.
    store.waitForPendingWrites();
    EXPECT_EQ(readFile(path), before);
    EXPECT_TRUE(health.isFailing(path));

    QCoreApplication::processEvents(); // the retry is scheduled on the main thread
    disk.makeRoom();
    // The order matters. The retry must already be scheduled when time moves, and there must be
    // room when it runs; five seconds are enough to make it due.
    clock.advance(5s);
    store.waitForPendingWrites();
    EXPECT_EQ(onDisk(), store.titles());
    EXPECT_FALSE(health.isFailing(path));
}

// The load runs on a worker, with the same result as the load in the constructor.
TEST_F(LibraryStoreTest, OpenLoadsOnAWorkerThread) {
    install("duplicates.json");
    // Keeps the unrepaired bytes, because the first store writes its repair over the file.
    const QByteArray file = readFile(path);
    std::unique_ptr<LibraryStore> opened = qm::test::runTask(LibraryStore::open(path, clock));
    opened->waitForPendingWrites();
    // Puts the duplicates back so that the constructor below repairs the same input as open did.
    // Otherwise it would load a list that is already clean.
    QFile::remove(path);
    QFile original(path);
    ASSERT_TRUE(original.open(QIODevice::WriteOnly));
    original.write(file);
    original.close();
    LibraryStore loaded(path, clock);
    EXPECT_EQ(opened->titles(), loaded.titles());
    EXPECT_EQ(opened->titlesBySeries(), loaded.titlesBySeries());
    EXPECT_EQ(opened->titlesByImdb(), loaded.titlesByImdb());
    EXPECT_EQ(opened->titlesByEpisodeKey(), loaded.titlesByEpisodeKey());
    loaded.waitForPendingWrites();
    EXPECT_EQ(onDisk(), opened->titles()); // the repair was written back

    QFile::remove(path);
    // A folder at the file's path makes opening fail, which produces a log line whose thread can
    // be checked. That line shows where the load really ran.
    ASSERT_TRUE(QDir().mkpath(path));
    qm::test::LogCapture logs;
    opened = qm::test::runTask(LibraryStore::open(path, clock));
    EXPECT_TRUE(opened->titles().isEmpty());
    ASSERT_TRUE(logs.contains(QStringLiteral("[store] library.json couldn't be opened: ")));
    EXPECT_FALSE(logs.writtenOnMainThread(QStringLiteral("[store] library.json couldn't be opened: ")));
}

// Three tables are filled from the names: films by IMDb id, episodes by a key such as
// tt0903747:1:3 (show, season, episode), and whole series as sorted lists. Season counts before
// episode, so 1x3 comes before 2x1.
TEST_F(LibraryStoreTest, TablesFollowTheKeysAndEpisodesSortBySeasonThenEpisode) {
    install("clean.json");
    LibraryStore store(path, clock);
    const auto episodes = store.titlesBySeries().value(QStringLiteral("tt0903747"));
    QStringList order;
    for (const auto& e : episodes)
        order << QStringLiteral("%1x%2").arg(*e.season).arg(*e.episode);
    EXPECT_EQ(order, (QStringList{QStringLiteral("1x1"), QStringLiteral("1x3"), QStringLiteral("2x1")}));
    EXPECT_TRUE(store.titlesByEpisodeKey().contains(QStringLiteral("tt0903747:1:3")));
    EXPECT_EQ(store.titlesByEpisodeKey().size(), 3);
    // An episode without a season-and-episode tag goes by the IMDb id of its name only.
    EXPECT_TRUE(store.titlesByImdb().contains(QStringLiteral("tt7777777")));
    EXPECT_FALSE(store.titlesBySeries().contains(QStringLiteral("tt7777777")));
}

// Traces the counters through three calls. The first upsert changes the list and the film table;
// the second stores an equal title, so only the list is announced; the removal matches nothing and
// again announces only the list. The film has no episode key, so the episode counter stays at 0.
TEST_F(LibraryStoreTest, TableSignalsFireOnlyWhenATableChangesTheListAtEveryChange) {
    LibraryStore store(path, clock);
    int titles = 0, imdb = 0, episodes = 0;
    QObject::connect(&store, &LibraryStore::titlesChanged, [&] { ++titles; });
    QObject::connect(&store, &LibraryStore::titlesByImdbChanged, [&] { ++imdb; });
    QObject::connect(&store, &LibraryStore::titlesByEpisodeKeyChanged, [&] { ++episodes; });
    store.upsert(film(kHeat));
    store.upsert(film(kHeat));
    EXPECT_EQ(titles, 2);
    EXPECT_EQ(imdb, 1);
    EXPECT_EQ(episodes, 0);
    // The list itself is announced at every change made in place, even a removal that matched nothing.
    store.remove(QStringLiteral("nothing.mkv"));
    EXPECT_EQ(titles, 3);
    EXPECT_EQ(imdb, 1);
}

TEST_F(LibraryStoreTest, SavesOfManyChangesLandInOrderWithTheLastState) {
    LibraryStore store(path, clock);
    for (int i = 0; i < 200; ++i)
        store.upsert(film(QStringLiteral("Film %1 (2000) {imdb-tt%2}.mkv").arg(i).arg(1000 + i)));
    store.remove(QStringLiteral("Film 0 (2000) {imdb-tt1000}.mkv"));
    store.waitForPendingWrites();
    EXPECT_EQ(onDisk(), store.titles());
    // The loop adds ids tt1000 to tt1199, which is 200 films, and the removal takes out tt1000.
    EXPECT_EQ(onDisk().size(), 199);
    // 200 upserts and one removal make 201 changes. Fewer writes are fine, since a save may cover
    // several changes, but none may be written twice.
    EXPECT_LE(store.writesCompleted(), 201);
}

} // namespace

namespace {

// The tables as a full rebuild from the list gives them.
struct Tables {
    QHash<QString, LibraryTitle> byImdb, byEpisode;
    QHash<QString, QList<LibraryTitle>> bySeries;
};
// Derives the tables the simple way, in one pass over the list. With two titles of one key, the
// later insert wins in byImdb and byEpisode, while bySeries keeps both.
Tables rebuilt(const QList<LibraryTitle>& titles) {
    Tables t;
    for (const auto& title : titles) {
        // The episode key is tried first, so a title with one never enters the film table,
        // although its name holds an IMDb id as well.
        if (auto key = qm::episodeKey(title.name)) {
            t.byEpisode.insert(*key, title);
            // A series id set on the title wins over the one in its name. An episode named with
            // tt9 but set to tt7 is listed under tt7, while its key in byEpisode still starts with
            // tt9.
            const QString show = title.seriesImdbId.value_or(qm::parseEpisodeKey(*key)->seriesId);
            t.bySeries[show].append(title);
        } else if (auto id = qm::imdbId(title.name)) {
            t.byImdb.insert(*id, title);
        }
    }
    // The sort is stable, so titles with equal numbers keep their list order, and a missing season
    // or episode counts as 0. The store must break ties the same way for the lists to compare
    // equal.
    for (auto& list : t.bySeries)
        std::stable_sort(list.begin(), list.end(), [](const LibraryTitle& a, const LibraryTitle& b) {
            return std::pair(a.season.value_or(0), a.episode.value_or(0)) <
                   std::pair(b.season.value_or(0), b.episode.value_or(0));
        });
    return t;
}

// Compares the store with the rebuild after every random step: 30 runs of 60 steps, 1,800 in all.
// The cases most likely to go wrong are a removed title whose key another copy still holds, and a
// title that moves to another series.
TEST_F(LibraryStoreTest, TablesAfterAnySequenceOfChangesEqualAFullRebuild) {
    // Loading keeps same-named copies of one key; an upsert replaces only the first of them.
    QList<LibraryTitle> start;
    for (const char* name : {"A (2000) {imdb-tt1}.mkv", "A (2000) {imdb-tt1}.mkv",
                             "S (2010) {imdb-tt9}/Season 01/S (2010) - s01e02.mkv",
                             "S (2010) {imdb-tt9}/Season 01/S (2010) - s01e02.mkv"}) {
        // The address ends in the position, 0 to 3, so copies of the same name differ and a table
        // holding the wrong one is noticed.
        LibraryTitle t = film(QString::fromUtf8(name), QStringLiteral("https://cdn/%1").arg(start.size()));
        t.resolvedAt = clock.now();
        start.append(t);
    }
    // A small pool makes collisions frequent. It has one key under two extensions, an episode tag
    // in both cases, a name without any id, and an extra whose name has a show id but no episode
    // tag.
    const QStringList names = {
        QStringLiteral("A (2000) {imdb-tt1}.mkv"),
        QStringLiteral("A (2000) {imdb-tt1}.mp4"),
        QStringLiteral("B (2001) {imdb-tt2}.mkv"),
        QStringLiteral("No tag.mkv"),
        QStringLiteral("S (2010) {imdb-tt9}/Season 01/S (2010) - s01e01.mkv"),
        QStringLiteral("S (2010) {imdb-tt9}/Season 01/S (2010) - S01E01.mp4"),
        QStringLiteral("S (2010) {imdb-tt9}/Season 01/S (2010) - s01e02.mkv"),
        QStringLiteral("T (2012) {imdb-tt8}/Season 02/T (2012) - s02e05.mkv"),
        QStringLiteral("T (2012) {imdb-tt8}/Extras/T (2012) - extra.mkv"),
    };
    // The fixed seed repeats the same steps each time, so the run and step printed by a failure
    // lead back to it.
    std::mt19937 random(12345);
    // Gives 0 to n - 1, so n must be above zero.
    const auto next = [&](int n) { return int(random() % unsigned(n)); };
    for (int run = 0; run < 30; ++run) {
        // Each run starts from the same four titles, written before the store is built because the
        // constructor reads them.
        qm::writeFileAtomically(path, LibraryTitle::encodeList(start));
        LibraryStore store(path, clock);
        ASSERT_EQ(store.titles().size(), 4);
        // Each table is announced exactly when its value changed.
        int imdbSignals = 0, episodeSignals = 0, seriesSignals = 0;
        QObject::connect(&store, &LibraryStore::titlesByImdbChanged, [&] { ++imdbSignals; });
        QObject::connect(&store, &LibraryStore::titlesByEpisodeKeyChanged, [&] { ++episodeSignals; });
        QObject::connect(&store, &LibraryStore::titlesBySeriesChanged, [&] { ++seriesSignals; });
        // Taken after the load and before the first step, so the first signals are judged against
        // what the store loaded.
        Tables before = rebuilt(store.titles());
        for (int step = 0; step < 60; ++step) {
            imdbSignals = episodeSignals = seriesSignals = 0;
            const QString name = names[next(names.size())];
            switch (next(3)) {
            case 0: {
                LibraryTitle t = film(name, next(2) ? QStringLiteral("https://cdn/%1").arg(step) : QString());
                // Gives tt7, tt8 or tt9. The last two also occur in the names, so episodes of one
                // show can end up in the list of the other.
                if (next(2)) t.seriesImdbId = QStringLiteral("tt%1").arg(7 + next(3));
                // Season and episode are drawn apart from the name and may be missing, so the
                // sorting meets ties and gaps.
                if (next(2)) t.season = next(3);
                if (next(2)) t.episode = next(3);
                store.upsert(t);
                break;
            }
            case 1:
                // The batch may draw a name more than once, and the set then holds fewer than
                // three.
                if (next(2))
                    store.remove(name);
                else // a batch, as a prune removes them
                    store.remove(QSet<QString>{name, names[next(names.size())], names[next(names.size())]});
                break;
            default:
                // Draws 0, 1 or 2. A zero leaves everything as it was, so this also covers steps
                // that should announce nothing.
                store.applyVerifiedSizes({{name, qint64(next(3))}});
                break;
            }
            const Tables expected = rebuilt(store.titles());
            ASSERT_EQ(store.titlesByImdb().toHash(), expected.byImdb) << "run " << run << " step " << step;
            ASSERT_EQ(store.titlesByEpisodeKey().toHash(), expected.byEpisode)
                << "run " << run << " step " << step;
            ASSERT_EQ(store.titlesBySeries().toHash(), expected.bySeries)
                << "run " << run << " step " << step;
            // Expects exactly one signal for a change, even when a batch removed several films; a
            // signal for each removal would fail here.
            ASSERT_EQ(imdbSignals, expected.byImdb != before.byImdb ? 1 : 0)
                << "run " << run << " step " << step;
            ASSERT_EQ(episodeSignals, expected.byEpisode != before.byEpisode ? 1 : 0)
                << "run " << run << " step " << step;
            ASSERT_EQ(seriesSignals, expected.bySeries != before.bySeries ? 1 : 0)
                << "run " << run << " step " << step;
            // The next step is judged against this state, not against the start of the run.
            before = expected;
        }
        // The next run writes its starting list to the same path, so no save of this store may
        // still be under way.
        store.waitForPendingWrites();
    }
}

} // namespace
