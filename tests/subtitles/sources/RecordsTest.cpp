/*
 * Checks the JSON forms of AssetEntry and TranslationEntry, and the Funnel::Store that keeps such
 * records on disk under a string key. A put writes one file per key, entry reads one back and load
 * reads them all; a single file from an older build is split up on the way. The store tests run on
 * StoreFixture, which gives each test a temporary folder, a clock moved by hand and its own
 * StoreHealth, where failed saves show up under the store's file path. The rest covers damaged
 * files, full disks, the limit on kept entries and writers on several threads.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Json.h"
#include "platform/StoreHealth.h"

#include "subtitles/sources/Funnel.h"

#include "support/FileFaults.h"
#include "support/LogCapture.h"
#include "support/RunTask.h"

using namespace qm;

namespace {

// Fills the optional parts of a found match, so a round trip covers them; outcome stays unset, as
// it belongs to a film without a match. The half second in createdAt is exact in a double, so
// comparing for equality is sound and shows that the fraction survives.
AssetEntry winnerEntry() {
    AssetEntry e;
    e.kind = QStringLiteral("movie");
    e.imdb = QStringLiteral("tt9100001");
    e.title = QStringLiteral("The Lantern Keeper");
    e.winner = AssetEntry::Winner{QStringLiteral("os:9950112"), QStringLiteral("Lantern.Keeper.2024/1080p"),
                                  QStringLiteral("eng"), QStringLiteral("match"), 2};
    // The last value marks the fit as provisional. The record doesn't keep that flag, so the fit
    // comes back with false in its place.
    e.fit = AssetEntry::Fit::from(LagFit{1.0427, -1200, 180, 7, true});
    e.cues = QList<AssetEntry::Cue>{
        AssetEntry::Cue::from(EngineCue{1, 1000, 2500, QStringLiteral("Hello\nthere")}),
        {2, 3000, 4000, QStringLiteral("World")}};
    e.timing = AssetEntry::Timing{true, QStringLiteral("±180 ms over 7 pts"), 9};
    e.bible = AssetEntry::Bible{QStringLiteral("Names stay."), QStringLiteral("fra")};
    e.createdAt = 1767268800.5;
    return e;
}

// Only the first line's text varies, which lets a test tell by line "1" which of several saves it
// is reading.
TranslationEntry translation(const QString& text) {
    return TranslationEntry{{{QStringLiteral("1"), text}, {QStringLiteral("2"), QStringLiteral("Monde")}},
                            QStringLiteral("eng"),
                            QStringLiteral("fra"),
                            QStringLiteral("os:9950112"),
                            1767268801};
}

// A file that can't be opened reads as empty bytes, so a missing file fails the caller's
// comparison instead of stopping the test.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes the parent folders first, which also lets a test plant a folder where a file belongs:
// writing to assets.json/inside turns assets.json into a folder. A failed ASSERT_TRUE only leaves
// this helper, not the test that called it.
void writeAll(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The order of the members matters. health keeps to the clock, healthScope refers to health, and
// the stores build their paths from home, so each must be declared after what it uses; destruction
// then runs the other way round.
struct StoreFixture : ::testing::Test {
    VirtualClock clock;
    StoreHealth health{&clock};
    ScopedSharedStoreHealth healthScope{health};
    QTemporaryDir home;
    QString folder() const { return home.filePath(QStringLiteral("subtitle-cache")); }
    Funnel::Store<AssetEntry> assets{home.filePath(QStringLiteral("subtitle-cache/assets.json"))};
    Funnel::Store<TranslationEntry> translations{
        home.filePath(QStringLiteral("subtitle-cache/translations.json"))};
};

} // namespace

TEST(AssetRecords, JsonFormsRoundTrip) {
    const AssetEntry full = winnerEntry();
    const QJsonObject json = toJson(full);
    EXPECT_EQ(AssetEntry::fromJson(json), full);
    EXPECT_FALSE(json.contains(QStringLiteral("outcome")));
    // The time is stored as a JSON number under "start". A missing or wrong-typed value would give
    // toInteger's default of 0, not 1000.
    EXPECT_EQ(json.value(QStringLiteral("cues"))
                  .toArray()
                  .at(0)
                  .toObject()
                  .value(QStringLiteral("start"))
                  .toInteger(),
              1000);
    EXPECT_FALSE(json.value(QStringLiteral("fit")).toObject().contains(QStringLiteral("provisional")));
    EXPECT_EQ(full.fit->toLagFit(), (LagFit{1.0427, -1200, 180, 7, false}));

    AssetEntry bare;
    bare.kind = QStringLiteral("movie");
    bare.imdb = QStringLiteral("tt1");
    bare.createdAt = 5;
    // Unset parts leave no key behind, not even an empty title. QJsonObject returns its keys
    // sorted, hence the alphabetical order.
    EXPECT_EQ(toJson(bare).keys(),
              (QStringList{QStringLiteral("createdAt"), QStringLiteral("imdb"), QStringLiteral("kind")}));
    EXPECT_EQ(AssetEntry::fromJson(toJson(bare)), bare);

    AssetEntry noMatch = bare;
    noMatch.outcome = QStringLiteral("no-match");
    noMatch.why = QStringLiteral("no candidate produced a global fit");
    const QJsonObject noMatchJson = toJson(noMatch);
    EXPECT_EQ(noMatchJson.value(QStringLiteral("outcome")).toString(), QStringLiteral("no-match"));
    EXPECT_FALSE(noMatchJson.contains(QStringLiteral("winner")) ||
                 noMatchJson.contains(QStringLiteral("cues")));

    const TranslationEntry t = translation(QStringLiteral("Bonjour"));
    EXPECT_EQ(TranslationEntry::fromJson(toJson(t)), t);
}

TEST(AssetRecords, MissingAndWrongTypedFieldsFail) {
    const QJsonObject good = toJson(winnerEntry());
    // Each case is a copy of a good record with one fault, paired with the path the error must
    // name, down to a field in a list such as cues[1].text. Types aren't converted: a kind of 7
    // isn't taken as text, nor the text "2" as a rank.
    const std::pair<const char*, QJsonObject> broken[] = {
        {"createdAt",
         [&] {
             auto o = good;
             o.remove(QStringLiteral("createdAt"));
             return o;
         }()},
        {"kind",
         [&] {
             auto o = good;
             o.insert(QStringLiteral("kind"), 7);
             return o;
         }()},
        {"winner.rank",
         [&] {
             auto o = good;
             // toObject returns a copy, so the changed winner has to be inserted into the record
             // again; the same goes for the cue and its array below.
             auto w = o.value(QStringLiteral("winner")).toObject();
             w.insert(QStringLiteral("rank"), QStringLiteral("2"));
             o.insert(QStringLiteral("winner"), w);
             return o;
         }()},
        {"cues[1].text",
         [&] {
             auto o = good;
             auto cues = o.value(QStringLiteral("cues")).toArray();
             auto cue = cues.at(1).toObject();
             cue.remove(QStringLiteral("text"));
             cues.replace(1, cue);
             o.insert(QStringLiteral("cues"), cues);
             return o;
         }()},
    };
    for (const auto& [path, object] : broken) {
        try {
            AssetEntry::fromJson(object);
            // Reached only when fromJson accepts the broken record. The failure is noted and the
            // loop goes on to the remaining cases.
            ADD_FAILURE() << path;
        } catch (const json::JsonError& e) {
            EXPECT_EQ(e.path(), QString::fromLatin1(path));
        }
    }
    auto t = toJson(translation(QStringLiteral("x")));
    // The values inside the map are checked too, not just that the map is an object.
    t.insert(QStringLiteral("map"), QJsonObject{{QStringLiteral("1"), 3}});
    EXPECT_THROW(TranslationEntry::fromJson(t), json::JsonError);
}

TEST_F(StoreFixture, EachEntryIsAFileOfItsOwn) {
    EXPECT_TRUE(assets.load().isEmpty()); // no folder yet
    ASSERT_TRUE(assets.put(QStringLiteral("movie|tt1|10|nohash"), winnerEntry()));
    EXPECT_EQ(assets.entry(QStringLiteral("movie|tt1|10|nohash")), winnerEntry());
    EXPECT_FALSE(assets.entry(QStringLiteral("other")));

    // One small file in the store's folder, the slash of a release name as it is, for this user alone.
    const QString file = Funnel::detail::entryFile(assets.file, QStringLiteral("movie|tt1|10|nohash"));
    EXPECT_EQ(QFileInfo(file).absolutePath(), folder() + QStringLiteral("/assets"));
    EXPECT_TRUE(readAll(file).contains("Lantern.Keeper.2024/1080p"));
    EXPECT_EQ(QFileInfo(file).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    // The store's own path is never written by a put. It gives the folder its name, assets.json
    // becoming assets, and is where an older build's file would be.
    EXPECT_FALSE(QFileInfo::exists(assets.file));

    ASSERT_TRUE(translations.put(QStringLiteral("k|os:1|fra"), translation(QStringLiteral("Bonjour"))));
    ASSERT_TRUE(translations.put(QStringLiteral("k|os:1|spa"), translation(QStringLiteral("Hola"))));
    // A second put under the same key replaces the record, while putIfAbsent leaves the existing
    // one alone and returns false. So two entries remain, with "Salut" and "Hola".
    ASSERT_TRUE(translations.put(QStringLiteral("k|os:1|fra"), translation(QStringLiteral("Salut"))));
    EXPECT_FALSE(translations.putIfAbsent(QStringLiteral("k|os:1|spa"), translation(QStringLiteral("Ola"))));
    const auto all = translations.load();
    EXPECT_EQ(all.size(), 2);
    EXPECT_EQ(all.value(QStringLiteral("k|os:1|fra")).map.value(QStringLiteral("1")), QStringLiteral("Salut"));
    EXPECT_EQ(all.value(QStringLiteral("k|os:1|spa")).map.value(QStringLiteral("1")), QStringLiteral("Hola"));

    // A line cut inside an emoji is written with U+FFFD, so the file stays readable by any JSON reader.
    ASSERT_TRUE(
        translations.put(QStringLiteral("k|os:1|ita"), translation(QStringLiteral("Ciao ") + QChar(0xD83C))));
    // 0xD83C is the first half of a surrogate pair and has no UTF-8 form on its own. Only that
    // unit is replaced; the text before it stays.
    EXPECT_EQ(translations.entry(QStringLiteral("k|os:1|ita"))->map.value(QStringLiteral("1")),
              QStringLiteral("Ciao \uFFFD"));

    // A damaged entry is that one film's: it reads as none, and its next save replaces it.
    writeAll(file, "{\"key\": \"movie|tt1|10|nohash\", \"record\": ");
    EXPECT_FALSE(assets.entry(QStringLiteral("movie|tt1|10|nohash")));
    ASSERT_TRUE(assets.put(QStringLiteral("movie|tt1|10|nohash"), winnerEntry()));
    EXPECT_EQ(assets.entry(QStringLiteral("movie|tt1|10|nohash")), winnerEntry());
}

TEST_F(StoreFixture, TheNewestEntriesAreKept) {
    // Uses the same path as the fixture's store but keeps at most three entries.
    const Funnel::Store<AssetEntry> three{assets.file, 3};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 3; ++i) {
        const QString key = QStringLiteral("film%1").arg(i);
        ASSERT_TRUE(three.put(key, winnerEntry()));
        QFile saved(Funnel::detail::entryFile(three.file, key));
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        // Dates the files three, two and one hours back. The records share one createdAt and the
        // saves come close together, so without this nothing would reliably say which is oldest.
        // The fourth put then pushes out film0.
        saved.setFileTime(now.addSecs(-3600 * (3 - i)), QFileDevice::FileModificationTime);
    }
    ASSERT_TRUE(three.put(QStringLiteral("film3"), winnerEntry()));
    EXPECT_EQ(three.load().keys(),
              (QStringList{QStringLiteral("film1"), QStringLiteral("film2"), QStringLiteral("film3")}));
    EXPECT_EQ(Funnel::assetStore().bound, Funnel::kKeptVerdicts);
    EXPECT_EQ(Funnel::translationStore().bound, Funnel::kKeptTranslations);
}

// An older build kept every entry in one file: its entries move into files of their own at the first
// use, one that does not read is left out, and the newest are kept by the dates they were made.
TEST_F(StoreFixture, TheWholeFileOfAnOlderBuildIsTakenOver) {
    // Entry a keeps the createdAt of about 1.767e9, which lies between older and newer. Of the
    // three that read, a, d and e, a limit of two leaves d and a.
    QJsonObject good = toJson(winnerEntry());
    QJsonObject noDate = good;
    noDate.remove(QStringLiteral("createdAt"));
    QJsonObject older = good, newer = good;
    older.insert(QStringLiteral("createdAt"), 1.6e9);
    newer.insert(QStringLiteral("createdAt"), 1.8e9);
    writeAll(assets.file, QJsonDocument(QJsonObject{{QStringLiteral("a"), good},
                                                    {QStringLiteral("b"), noDate},
                                                    {QStringLiteral("c"), QStringLiteral("not an object")},
                                                    {QStringLiteral("d"), newer},
                                                    {QStringLiteral("e"), older}})
                              .toJson());
    const Funnel::Store<AssetEntry> two{assets.file, 2};
    // This lookup is the first use of the store, so it sets off the takeover; afterwards the old
    // file is gone and the entries come from their own files.
    EXPECT_EQ(two.entry(QStringLiteral("d"))->createdAt, 1.8e9);
    EXPECT_FALSE(QFileInfo::exists(assets.file));
    EXPECT_EQ(two.load().keys(), (QStringList{QStringLiteral("a"), QStringLiteral("d")}));

    // The next save keeps every verdict that read.
    ASSERT_TRUE(assets.put(QStringLiteral("f"), winnerEntry()));
    // The fixture's store has the same path but a higher limit, so the third entry pushes nothing
    // out.
    EXPECT_EQ(assets.load().keys(), (QStringList{QStringLiteral("a"), QStringLiteral("d"), QStringLiteral("f")}));
}

TEST_F(StoreFixture, UnreadableFilesReadAsEmpty) {
    // Three ways to fail: no JSON at all, valid JSON whose top level is an array, and an object
    // that breaks off.
    for (const QByteArray& content : {QByteArray("not json"), QByteArray("[1,2]"), QByteArray("{\"a\":")}) {
        writeAll(assets.file, content);
        EXPECT_TRUE(assets.load().isEmpty()) << content.constData();
    }
    // A huge file of one wrong-typed entry after another reads as empty too, without a crash.
    QJsonObject many;
    for (int i = 0; i < 20000; ++i)
        many.insert(QString::number(i), QJsonObject{{QStringLiteral("kind"), i}});
    // The file as a whole is valid JSON, so it's the 20000 single entries that fail, each in its
    // turn.
    writeAll(assets.file, QJsonDocument(many).toJson(QJsonDocument::Compact));
    EXPECT_TRUE(assets.load().isEmpty());
}

TEST_F(StoreFixture, AFailedSaveIsReportedRetriedAndKeepsTheOldEntry) {
    ASSERT_TRUE(assets.put(QStringLiteral("a"), winnerEntry()));
    // A file where the store's folder belongs: the folder cannot be made.
    writeAll(home.filePath(QStringLiteral("blocked/assets")), "x");
    Funnel::Store<AssetEntry> blocked{home.filePath(QStringLiteral("blocked/assets.json"))};
    EXPECT_FALSE(blocked.put(QStringLiteral("a"), winnerEntry()));
    // Failures are kept per store path, so the blocked store doesn't mark the healthy one as
    // failing.
    EXPECT_TRUE(health.isFailing(blocked.file));
    EXPECT_FALSE(health.isFailing(assets.file));

    // A full disk: the save fails and keeps the entry there was, and the retry, on the thread pool once
    // there is room, writes the new one.
    test::FullDisk disk(home.filePath(QStringLiteral("full")), 64 << 10);
    Funnel::Store<AssetEntry> full{home.filePath(QStringLiteral("full/assets.json"))};
    // Saved while there is still room, so the failing save below has an earlier entry that it must
    // not harm.
    ASSERT_TRUE(full.put(QStringLiteral("a"), winnerEntry()));
    AssetEntry changed = winnerEntry();
    changed.title = QStringLiteral("Changed");
    disk.fill();
    EXPECT_FALSE(full.put(QStringLiteral("a"), changed));
    EXPECT_TRUE(health.isFailing(full.file));
    EXPECT_EQ(full.entry(QStringLiteral("a")), winnerEntry());
    disk.makeRoom();
    // The retry waits on the virtual clock, so moving it on by the first delay makes the retry due
    // without real waiting.
    clock.advance(Millis(StoreHealth::kFirstRetryMs));
    // The retry finishes on another thread, so the test polls until the failure is cleared.
    // Reading the entry any sooner could still find the old one. No second put is made: the retry
    // itself has to carry the changed record.
    EXPECT_TRUE(test::spinUntil([&] { return !health.isFailing(full.file); }));
    EXPECT_EQ(full.entry(QStringLiteral("a")), changed);
}

// Read as empty and dropped, an older build's file that is there but cannot be read would take every
// entry in it along. It is moved aside whole, said in the log, and the put writes its entry beside it.
TEST_F(StoreFixture, AnOlderFileThatCannotBeReadIsSetAsideNotDropped) {
    enum class Fault { Folder, ReadDenied, NotJson };
    const std::pair<Fault, const char*> cases[] = {{Fault::Folder, "a folder in its place"},
                                                   {Fault::ReadDenied, "no read permission"},
                                                   {Fault::NotJson, "cut short"}};
    for (const auto& [fault, name] : cases) {
        SCOPED_TRACE(name);
        // Clears what the previous case left, so that exactly one file set aside can be expected
        // below.
        QDir(folder()).removeRecursively();
        QByteArray original =
            QJsonDocument(QJsonObject{{QStringLiteral("earlier"), toJson(winnerEntry())}}).toJson();
        if (fault == Fault::Folder) {
            writeAll(assets.file + QStringLiteral("/inside"), "kept");
            original = "kept";
        } else {
            // original is cut as well, since the file set aside must match the damaged bytes that
            // were on disk, not the full record.
            if (fault == Fault::NotJson) original.truncate(original.size() / 2);
            writeAll(assets.file, original);
        }
        test::LogCapture logs;
        {
            // Reading is denied only during the put. The block ends before the checks, which need
            // to read the file that was moved aside.
            std::optional<test::ScopedReadDenied> denied;
            if (fault == Fault::ReadDenied) denied.emplace(assets.file, home.path());
            EXPECT_TRUE(assets.put(QStringLiteral("new"), winnerEntry()));
        }
        // The entry "earlier" isn't taken over, even in the case where the file is sound and only
        // its permission is missing.
        EXPECT_EQ(assets.load().keys(), QStringList{QStringLiteral("new")});
        EXPECT_FALSE(health.isFailing(assets.file));
        const QStringList aside = QDir(folder()).entryList({QStringLiteral("assets.json.unreadable-*")});
        // Must stop the test when it fails, because first() below needs a list that isn't empty.
        ASSERT_EQ(aside.size(), 1);
        const QString asidePath = folder() + u'/' + aside.first();
        EXPECT_EQ(readAll(fault == Fault::Folder ? asidePath + QStringLiteral("/inside") : asidePath),
                  original);
        EXPECT_TRUE(
            logs.contains(QStringLiteral("[store] assets.json couldn't be read; kept as ") + aside.first()));
    }
}

TEST_F(StoreFixture, WritersOnManyThreadsLoseNothing) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i) {
                AssetEntry e = winnerEntry();
                // Each thread has its own range of keys, 0 to 24, 100 to 124 and so on, so no put
                // replaces another and 4 × 25 = 100 entries must remain in each store.
                e.imdb = QStringLiteral("tt%1").arg(t * 100 + i);
                assets.put(e.imdb, e);
                translations.put(e.imdb, translation(e.imdb));
            }
        });
    // All writers must be done before the entries are counted, and destroying a std::thread that
    // hasn't been joined ends the program.
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(assets.load().size(), 100);
    EXPECT_EQ(translations.load().size(), 100);
    // Nothing is left holding the lock.
    ASSERT_TRUE(Funnel::storeLock().try_lock());
    // The successful try_lock took the lock, so it has to be given back for later users of the
    // stores.
    Funnel::storeLock().unlock();
}

TEST(SubtitleStores, LiveInTheSubtitleCacheFolder) {
    // Only the end of the path is compared, since the folder above it depends on the machine and
    // the user.
    EXPECT_TRUE(Funnel::assetStore().file.endsWith(QStringLiteral("/subtitle-cache/assets.json")));
    EXPECT_TRUE(
        Funnel::translationStore().file.endsWith(QStringLiteral("/subtitle-cache/translations.json")));
}
