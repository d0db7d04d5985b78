#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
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

using namespace qm;

namespace {

AssetEntry winnerEntry() {
    AssetEntry e;
    e.kind = QStringLiteral("movie");
    e.imdb = QStringLiteral("tt9100001");
    e.title = QStringLiteral("The Lantern Keeper");
    e.winner = AssetEntry::Winner{QStringLiteral("os:9950112"), QStringLiteral("Lantern.Keeper.2024/1080p"),
                                  QStringLiteral("eng"), QStringLiteral("match"), 2};
    e.fit = AssetEntry::Fit::from(LagFit{1.0427, -1200, 180, 7, true});
    e.cues = QList<AssetEntry::Cue>{
        AssetEntry::Cue::from(EngineCue{1, 1000, 2500, QStringLiteral("Hello\nthere")}),
        {2, 3000, 4000, QStringLiteral("World")}};
    e.timing = AssetEntry::Timing{true, QStringLiteral("±180 ms over 7 pts"), 9};
    e.bible = AssetEntry::Bible{QStringLiteral("Names stay."), QStringLiteral("fra")};
    e.createdAt = 1767268800.5;
    return e;
}

TranslationEntry translation(const QString& text) {
    return TranslationEntry{{{QStringLiteral("1"), text}, {QStringLiteral("2"), QStringLiteral("Monde")}},
                            QStringLiteral("eng"),
                            QStringLiteral("fra"),
                            QStringLiteral("os:9950112"),
                            1767268801};
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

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
            ADD_FAILURE() << path;
        } catch (const json::JsonError& e) {
            EXPECT_EQ(e.path(), QString::fromLatin1(path));
        }
    }
    auto t = toJson(translation(QStringLiteral("x")));
    t.insert(QStringLiteral("map"), QJsonObject{{QStringLiteral("1"), 3}});
    EXPECT_THROW(TranslationEntry::fromJson(t), json::JsonError);
}

TEST_F(StoreFixture, SaveCreatesTheFolderAndEntriesRoundTrip) {
    EXPECT_TRUE(assets.load().isEmpty()); // no file yet
    ASSERT_TRUE(assets.put(QStringLiteral("movie|tt1|10|nohash"), winnerEntry()));
    EXPECT_TRUE(QFileInfo(folder()).isDir());
    EXPECT_EQ(assets.entry(QStringLiteral("movie|tt1|10|nohash")), winnerEntry());
    EXPECT_FALSE(assets.entry(QStringLiteral("other")));

    // Pretty-printed, with the slash of a release name as it is.
    const QByteArray text = readAll(assets.file);
    EXPECT_TRUE(text.contains("Lantern.Keeper.2024/1080p"));
    EXPECT_TRUE(text.contains("\n    "));
    EXPECT_EQ(QFileInfo(assets.file).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

    ASSERT_TRUE(translations.put(QStringLiteral("k|os:1|fra"), translation(QStringLiteral("Bonjour"))));
    ASSERT_TRUE(translations.put(QStringLiteral("k|os:1|spa"), translation(QStringLiteral("Hola"))));
    ASSERT_TRUE(translations.put(QStringLiteral("k|os:1|fra"), translation(QStringLiteral("Salut"))));
    const auto all = translations.load();
    EXPECT_EQ(all.size(), 2);
    EXPECT_EQ(all.value(QStringLiteral("k|os:1|fra")).map.value(QStringLiteral("1")),
              QStringLiteral("Salut"));
    EXPECT_EQ(all.value(QStringLiteral("k|os:1|spa")).map.value(QStringLiteral("1")), QStringLiteral("Hola"));

    // A line cut inside an emoji is written with U+FFFD, so the file stays readable by any JSON reader.
    ASSERT_TRUE(
        translations.put(QStringLiteral("k|os:1|ita"), translation(QStringLiteral("Ciao ") + QChar(0xD83C))));
    EXPECT_EQ(translations.entry(QStringLiteral("k|os:1|ita"))->map.value(QStringLiteral("1")),
              QStringLiteral("Ciao \uFFFD"));
}

TEST_F(StoreFixture, OneBadEntryLeavesTheOthersAndSurvivesNoSave) {
    const QJsonObject good = toJson(winnerEntry());
    QJsonObject noDate = good;
    noDate.remove(QStringLiteral("createdAt"));
    writeAll(assets.file, QJsonDocument(QJsonObject{{QStringLiteral("a"), good},
                                                    {QStringLiteral("b"), noDate},
                                                    {QStringLiteral("c"), QStringLiteral("not an object")},
                                                    {QStringLiteral("d"), good}})
                              .toJson());
    const auto loaded = assets.load();
    EXPECT_EQ(loaded.keys(), (QStringList{QStringLiteral("a"), QStringLiteral("d")}));

    // The next write keeps every verdict that read.
    ASSERT_TRUE(assets.put(QStringLiteral("e"), winnerEntry()));
    EXPECT_EQ(assets.load().keys(),
              (QStringList{QStringLiteral("a"), QStringLiteral("d"), QStringLiteral("e")}));
}

TEST_F(StoreFixture, UnreadableFilesReadAsEmpty) {
    for (const QByteArray& content : {QByteArray("not json"), QByteArray("[1,2]"), QByteArray("{\"a\":")}) {
        writeAll(assets.file, content);
        EXPECT_TRUE(assets.load().isEmpty()) << content.constData();
    }
    // A huge file of one wrong-typed entry after another reads as empty too, without a crash.
    QJsonObject many;
    for (int i = 0; i < 20000; ++i)
        many.insert(QString::number(i), QJsonObject{{QStringLiteral("kind"), i}});
    writeAll(assets.file, QJsonDocument(many).toJson(QJsonDocument::Compact));
    EXPECT_TRUE(assets.load().isEmpty());
}

TEST_F(StoreFixture, AFailedSaveIsReportedRetriedAndKeepsTheOldFile) {
    ASSERT_TRUE(assets.put(QStringLiteral("a"), winnerEntry()));
    const QByteArray before = readAll(assets.file);
    // A parent that is a file: the folder cannot be made.
    Funnel::Store<AssetEntry> orphan{assets.file + QStringLiteral("/assets.json")};
    EXPECT_FALSE(orphan.put(QStringLiteral("a"), winnerEntry()));
    EXPECT_EQ(readAll(assets.file), before);
    EXPECT_TRUE(health.isFailing(orphan.file));
    EXPECT_FALSE(health.isFailing(assets.file));

    // A full disk: the save fails and keeps the file until there is room, and the retry then writes both
    // entries.
    test::FullDisk disk(home.filePath(QStringLiteral("full")), 64 << 10);
    Funnel::Store<AssetEntry> full{home.filePath(QStringLiteral("full/assets.json"))};
    ASSERT_TRUE(full.put(QStringLiteral("a"), winnerEntry()));
    const QByteArray kept = readAll(full.file);
    disk.fill();
    EXPECT_FALSE(full.put(QStringLiteral("b"), winnerEntry()));
    EXPECT_TRUE(health.isFailing(full.file));
    EXPECT_EQ(readAll(full.file), kept);
    disk.makeRoom();
    clock.advance(Millis(StoreHealth::kFirstRetryMs));
    EXPECT_FALSE(health.isFailing(full.file));
    EXPECT_EQ(full.load().keys(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}

// Read as empty, a file that is there but cannot be read would be replaced by the next put with that one
// entry. It is moved aside whole, said in the log, and the put writes a fresh file beside it.
TEST_F(StoreFixture, AFileThatCannotBeReadIsSetAsideNotReplaced) {
    enum class Fault { Folder, ReadDenied, NotJson };
    const std::pair<Fault, const char*> cases[] = {{Fault::Folder, "a folder in its place"},
                                                   {Fault::ReadDenied, "no read permission"},
                                                   {Fault::NotJson, "cut short"}};
    for (const auto& [fault, name] : cases) {
        SCOPED_TRACE(name);
        QDir(folder()).removeRecursively();
        ASSERT_TRUE(assets.put(QStringLiteral("earlier"), winnerEntry()));
        QByteArray original = readAll(assets.file);
        if (fault == Fault::Folder) {
            QFile::remove(assets.file);
            writeAll(assets.file + QStringLiteral("/inside"), "kept");
            original = "kept";
        } else if (fault == Fault::NotJson) {
            original.truncate(original.size() / 2);
            writeAll(assets.file, original);
        }
        test::LogCapture logs;
        {
            std::optional<test::ScopedReadDenied> denied;
            if (fault == Fault::ReadDenied) denied.emplace(assets.file, home.path());
            EXPECT_TRUE(assets.put(QStringLiteral("new"), winnerEntry()));
        }
        EXPECT_EQ(assets.load().keys(), QStringList{QStringLiteral("new")});
        EXPECT_FALSE(health.isFailing(assets.file));
        const QStringList aside = QDir(folder()).entryList({QStringLiteral("assets.json.unreadable-*")});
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
                e.imdb = QStringLiteral("tt%1").arg(t * 100 + i);
                assets.put(e.imdb, e);
                translations.put(e.imdb, translation(e.imdb));
            }
        });
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(assets.load().size(), 100);
    EXPECT_EQ(translations.load().size(), 100);
    // Nothing is left holding the lock.
    ASSERT_TRUE(Funnel::storeLock().try_lock());
    Funnel::storeLock().unlock();
}

TEST(SubtitleStores, LiveInTheSubtitleCacheFolder) {
    EXPECT_TRUE(Funnel::assetStore().file.endsWith(QStringLiteral("/subtitle-cache/assets.json")));
    EXPECT_TRUE(
        Funnel::translationStore().file.endsWith(QStringLiteral("/subtitle-cache/translations.json")));
}
