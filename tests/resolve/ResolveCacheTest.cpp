#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "platform/Clock.h"
#include "platform/Json.h"
#include "platform/StoreDate.h"
#include "resolve/ResolveCache.h"
#include "support/FileMode.h"
#include "support/JsonMutations.h"
#include "support/LogCapture.h"
#include "support/Printers.h"
#include "support/RunTask.h"

using namespace qm;
using namespace std::chrono_literals;

namespace {

std::vector<CachedStream> rows(const QString& tag, int n = 1) {
    std::vector<CachedStream> out;
    for (int i = 0; i < n; ++i) {
        CachedStream s;
        s.name = QStringLiteral("[RD+] Torrentio\n1080p");
        s.title = tag + QStringLiteral(".1080p.WEB-DL\n👤 12 💾 2.1 GB");
        s.url = QStringLiteral("https://t.example/resolve/realdebrid/KEY/") + tag;
        s.bytes = 2100000000LL + i;
        s.provider = QStringLiteral("torrentio");
        out.push_back(s);
    }
    return out;
}

struct CacheFixture : ::testing::Test {
    QTemporaryDir dir;
    VirtualClock clock;
    QString path() const { return dir.filePath(QStringLiteral("resolve-cache.json")); }
    void writeFile(const QByteArray& bytes) {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QJsonObject fileObject() {
        QFile f(path());
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
};

} // namespace

TEST_F(CacheFixture, FreshForSixHoursThenOnlyAnyStreams) {
    ResolveCache cache(path(), &clock);
    cache.store(rows(QStringLiteral("A")), QStringLiteral("movie/tt1"));
    clock.advance(21599s);
    EXPECT_TRUE(cache.freshStreams(QStringLiteral("movie/tt1")));
    clock.advance(1s);
    EXPECT_FALSE(cache.freshStreams(QStringLiteral("movie/tt1")));
    ASSERT_TRUE(cache.anyStreams(QStringLiteral("movie/tt1")));
    EXPECT_EQ(*cache.anyStreams(QStringLiteral("movie/tt1")), rows(QStringLiteral("A")));
    EXPECT_FALSE(cache.anyStreams(QStringLiteral("movie/tt2")));

    cache.store({}, QStringLiteral("movie/tt1")); // an empty list forgets the key
    EXPECT_FALSE(cache.anyStreams(QStringLiteral("movie/tt1")));
}

TEST_F(CacheFixture, LoadKeepsOldFormatAsStaleAndDropsEmptyEntries) {
    const double now = toStoreDate(clock.now());
    writeFile(
        QStringLiteral(
            R"({"movie/old":{"streams":[{"url":"https://x/1","bytes":5,"extra":1,"title":"T\ud83c"}],"storedAt":%1},
                                 "movie/new":{"streams":[{"name":"n"}],"storedAt":%1,"schema":2},
                                 "movie/future":{"streams":[{"name":"f"}],"storedAt":%2,"schema":2},
                                 "movie/empty":{"streams":[],"storedAt":%1,"schema":2}})")
            .arg(now)
            .arg(now + 100000)
            .toUtf8());
    ResolveCache cache(path(), &clock);
    EXPECT_FALSE(cache.freshStreams(QStringLiteral("movie/old"))); // no schema: never fresh
    ASSERT_TRUE(cache.anyStreams(QStringLiteral("movie/old")));
    EXPECT_EQ(cache.anyStreams(QStringLiteral("movie/old"))->at(0).bytes, 5);
    // Half an emoji, as QJsonDocument wrote it in older builds, reads as U+FFFD rather than failing all.
    EXPECT_EQ(cache.anyStreams(QStringLiteral("movie/old"))->at(0).title, QStringLiteral("T\uFFFD"));
    EXPECT_TRUE(cache.freshStreams(QStringLiteral("movie/new")));
    EXPECT_TRUE(cache.freshStreams(QStringLiteral("movie/future")));
    EXPECT_FALSE(cache.anyStreams(QStringLiteral("movie/empty")));
    EXPECT_EQ(cache.size(), 3);

    // Written back unchanged (no schema added) with the next store.
    cache.store(rows(QStringLiteral("B")), QStringLiteral("movie/b"));
    cache.flush();
    cache.waitForPendingWrites();
    const QJsonObject old = fileObject().value(QStringLiteral("movie/old")).toObject();
    EXPECT_FALSE(old.contains(QStringLiteral("schema")));
    QFile written(path());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_FALSE(json::holdsLoneSurrogate(written.readAll())); // and is written back whole
    EXPECT_FALSE(fileObject().contains(QStringLiteral("movie/empty")));
}

TEST_F(CacheFixture, UndecodableFileLoadsEmptyAndIsLeftAlone) {
    const QByteArray cases[] = {
        R"({"movie/a":{"streams":[{"name":"n"}],"schema":2}})", // storedAt missing
        R"({"movie/a":{"streams":[{"bytes":"5"}],"storedAt":1}})",
        R"({"movie/a":{"streams":[{"name":"n"}],"storedAt":1},"movie/b":7})",
        "not json",
        R"({"movie/a":{"streams":[{"name":"n"}],"storedAt":1}} trailing)",
        R"({"movie/a":{"streams":[{"name":"n"}],"storedAt":1})",
        R"({"movie/a":{"streams":[{"name":"n}"}],"storedAt":1},})",
        R"({"movie/a" {"streams":[],"storedAt":1}})",
        R"(["movie/a"])",
        // A stream object left open before a "{", and a member list that ends in a comma.
        R"({"movie/tt0111161":{"streams":[{"name":"[RD+] Torrentio","url":"https://t.example/a.mkv"},{],"storedAt":7,"schema":2}})",
        R"({"movie/a":{"streams":[{"name":"n"}],"storedAt":1,"schema":2,}})",
    };
    for (const auto& bytes : cases) {
        writeFile(bytes);
        ResolveCache cache(path(), &clock);
        EXPECT_EQ(cache.size(), 0) << bytes.constData();
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), bytes);
    }
}

// No damaged copy of a cache file is read: the reader, which checks structure only as far as it reads,
// took some of them and walked others into states it assumes never happen.
TEST_F(CacheFixture, DamagedCopiesOfAFileNeverDecode) {
    {
        ResolveCache cache(path(), &clock);
        cache.store(rows(QStringLiteral("A"), 2), QStringLiteral("movie/tt1"));
        cache.store(rows(QStringLiteral("B")), QStringLiteral("series/tt2:1:1"));
        cache.flush();
        cache.waitForPendingWrites();
    }
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    ASSERT_EQ(ResolveCache::decode(text).size(), 2);
    int accepted = 0;
    test::forEachDamagedCopy(text, 20000, [&](const QByteArray& copy) {
        try {
            ResolveCache::decode(copy);
            ++accepted;
        } catch (const json::JsonError&) {
        }
    });
    EXPECT_EQ(accepted, 0);
}

// The file is read on a worker once ready() is awaited; a folder in its place, which no write could
// replace, is logged there and set aside, and the cache then saves normally.
TEST_F(CacheFixture, ReadyReadsOnAWorkerAndSetsAsideAFolderInTheFilesPlace) {
    {
        ResolveCache cache(path(), &clock);
        cache.store(rows(QStringLiteral("a")), QStringLiteral("movie/a"));
        cache.flush();
        cache.waitForPendingWrites();
    }
    ResolveCache reread(path(), &clock);
    qm::test::runTask(reread.ready());
    EXPECT_EQ(reread.anyStreams(QStringLiteral("movie/a")), rows(QStringLiteral("a")));

    QFile::remove(path());
    ASSERT_TRUE(QDir().mkpath(path() + QStringLiteral("/inside")));
    qm::test::LogCapture logs;
    ResolveCache cache(path(), &clock);
    qm::test::runTask(cache.ready());
    EXPECT_EQ(cache.size(), 0);
    ASSERT_TRUE(logs.contains(QStringLiteral("[store] resolve-cache.json couldn't be opened: ")));
    EXPECT_FALSE(logs.writtenOnMainThread(QStringLiteral("[store] resolve-cache.json couldn't be opened: ")));
    EXPECT_EQ(
        QDir(dir.path()).entryList({QStringLiteral("resolve-cache.json.unreadable-*")}, QDir::Dirs).size(),
        1);
    cache.store(rows(QStringLiteral("b")), QStringLiteral("movie/b"));
    cache.flush();
    cache.waitForPendingWrites();
    EXPECT_TRUE(fileObject().contains(QStringLiteral("movie/b")));
}

TEST_F(CacheFixture, TextWithJsonPunctuationRoundTrips) {
    CachedStream s;
    s.name = QStringLiteral("[RD+] {Torrentio}\n\"4k\" \\ }]");
    s.title = QStringLiteral("Film ⚡ 👤 3 💾 1 GB \t{\"x\":[1]}");
    s.url = QStringLiteral("https://t.example/a%20b?c=\"d\"");
    s.bytes = 9007199254740993LL;
    const QString key = QStringLiteral("movie/\"odd\" {key} \\ ]");
    {
        ResolveCache cache(path(), &clock);
        cache.store({s}, key);
        cache.store(rows(QStringLiteral("B")), QStringLiteral("movie/b"));
        cache.flush();
        cache.waitForPendingWrites();
    }
    ResolveCache reloaded(path(), &clock);
    EXPECT_EQ(reloaded.size(), 2);
    ASSERT_TRUE(reloaded.anyStreams(key));
    EXPECT_EQ(reloaded.anyStreams(key)->at(0).name, s.name);
    EXPECT_EQ(reloaded.anyStreams(key)->at(0).title, s.title);
    EXPECT_EQ(reloaded.anyStreams(key)->at(0).url, s.url);
    EXPECT_EQ(reloaded.anyStreams(key)->at(0).bytes, s.bytes);

    // Space around the members and an empty table read as well.
    writeFile(" \n{ \"movie/x\" : {\"storedAt\": 1, \"streams\" : [ {\"name\": \"}\"} ]} ,\n"
              "\"movie/y\":{\"streams\":[{\"name\":\"y\\\"\\\\\"}],\"storedAt\":2} } \n");
    ResolveCache spaced(path(), &clock);
    EXPECT_EQ(spaced.size(), 2);
    ASSERT_TRUE(spaced.anyStreams(QStringLiteral("movie/x")));
    EXPECT_EQ(spaced.anyStreams(QStringLiteral("movie/x"))->at(0).name, QStringLiteral("}"));
    ASSERT_TRUE(spaced.anyStreams(QStringLiteral("movie/y")));
    EXPECT_EQ(spaced.anyStreams(QStringLiteral("movie/y"))->at(0).name, QStringLiteral("y\"\\"));
    writeFile(" { } ");
    EXPECT_EQ(ResolveCache(path(), &clock).size(), 0);
}

TEST_F(CacheFixture, EvictsTheOldestBeyondTwoThousand) {
    ResolveCache cache(path(), &clock);
    for (int i = 0; i < ResolveCache::kMaxEntries; ++i) {
        cache.store(rows(QString::number(i)), QStringLiteral("movie/tt%1").arg(i));
        clock.advance(1ms);
    }
    EXPECT_EQ(cache.size(), 2000);
    cache.store(rows(QStringLiteral("again")), QStringLiteral("movie/tt5")); // an existing key evicts nothing
    EXPECT_EQ(cache.size(), 2000);
    EXPECT_TRUE(cache.anyStreams(QStringLiteral("movie/tt0")));
    cache.store(rows(QStringLiteral("new")), QStringLiteral("movie/new"));
    EXPECT_EQ(cache.size(), 2000);
    EXPECT_FALSE(cache.anyStreams(QStringLiteral("movie/tt0"))); // the oldest went
    EXPECT_TRUE(cache.anyStreams(QStringLiteral("movie/tt1")));
    EXPECT_TRUE(cache.anyStreams(QStringLiteral("movie/tt5")));
}

TEST_F(CacheFixture, OneDelayedWritePerBurstPrivateToTheOwnerAndReloaded) {
    {
        ResolveCache cache(path(), &clock);
        cache.store(rows(QStringLiteral("A")), QStringLiteral("movie/a"));
        clock.advance(500ms);
        cache.store(rows(QStringLiteral("B")), QStringLiteral("movie/b"));
        clock.advance(400ms);
        cache.store(rows(QStringLiteral("C")), QStringLiteral("movie/c"));
        EXPECT_TRUE(cache.flushPending());
        clock.advance(1099ms);
        cache.waitForPendingWrites();
        EXPECT_FALSE(QFile::exists(path()));
        clock.advance(1ms); // 2 s after the first store
        cache.waitForPendingWrites();
        EXPECT_FALSE(cache.flushPending());
        EXPECT_EQ(fileObject().size(), 3);
        // The entries hold stream addresses with the user's key.
        EXPECT_EQ(test::fileMode(path()), 0600);

        cache.store({}, QStringLiteral("movie/a")); // a removal schedules nothing
        EXPECT_FALSE(cache.flushPending());
        clock.advance(3s);
        cache.store(rows(QStringLiteral("D")), QStringLiteral("movie/d"));
        clock.advance(2s);
        cache.waitForPendingWrites();
        EXPECT_EQ(fileObject().size(), 3);
        EXPECT_FALSE(fileObject().contains(QStringLiteral("movie/a")));
    }
    ResolveCache reloaded(path(), &clock);
    ASSERT_TRUE(reloaded.freshStreams(QStringLiteral("movie/d")));
    EXPECT_EQ(*reloaded.freshStreams(QStringLiteral("movie/d")), rows(QStringLiteral("D")));
    EXPECT_EQ(reloaded.size(), 3);
}

TEST_F(CacheFixture, PendingWriteDiesWithTheCache) {
    {
        ResolveCache cache(path(), &clock);
        cache.store(rows(QStringLiteral("A")), QStringLiteral("movie/a"));
    }
    clock.advance(3s);
    EXPECT_FALSE(QFile::exists(path()));
}

// ---- What Real-Debrid told of torrents

namespace {

QString hashOf(int i) {
    return QStringLiteral("%1").arg(i, 40, 16, QLatin1Char(u'0'));
}

std::vector<ResolveCache::TorrentFile> listing(int files, qint64 bytes = 2'000'000'000) {
    std::vector<ResolveCache::TorrentFile> out;
    for (int i = 1; i <= files; ++i)
        out.push_back(
            {i, bytes + i, QStringLiteral("/Show/Show.S01E%1.1080p.mkv").arg(i, 2, 10, QLatin1Char('0'))});
    return out;
}

} // namespace

// A torrent's listing, and files Real-Debrid served one by one, are known by the torrent's hash in any
// case, and read back after a restart from their own file, private to the owner, written in the cache's
// burst without the streams' file. A file served is never put over a whole listing.
TEST_F(CacheFixture, WhatRealDebridToldOfATorrentSurvivesARestart) {
    const QString lower = hashOf(0xabcdef);
    const QString upper = lower.toUpper();
    {
        ResolveCache cache(path(), &clock);
        EXPECT_TRUE(cache.rememberListing(upper, listing(3)));
        cache.rememberFile(lower, QStringLiteral("Other.mkv"), 5); // the listing is known
        cache.rememberFile(hashOf(2), QStringLiteral("Film.2019.mkv"), 7'000'000'000);
        cache.rememberFile(hashOf(2), QStringLiteral("Film.2019.mkv"), 7'000'000'001);
        cache.rememberFile(hashOf(2), QStringLiteral("Film.2019.Sample.mkv"), 50'000'000);
        EXPECT_FALSE(cache.rememberListing(QStringLiteral("not a hash"), listing(1)));
        EXPECT_TRUE(cache.flushPending());
        clock.advance(2s);
        cache.waitForPendingWrites();
        EXPECT_FALSE(QFile::exists(path())); // the streams, unchanged, are not written again
    }
    const QString file = ResolveCache::torrentsPath(path());
    EXPECT_EQ(test::fileMode(file), 0600);
    ResolveCache reloaded(path(), &clock);
    qm::test::runTask(reloaded.ready());
    const auto one = reloaded.knownTorrent(lower);
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->whole);
    EXPECT_EQ(one->files, listing(3));
    const auto two = reloaded.knownTorrent(hashOf(2));
    ASSERT_TRUE(two);
    EXPECT_FALSE(two->whole);
    EXPECT_EQ(two->files, (std::vector<ResolveCache::TorrentFile>{
                              {0, 7'000'000'001, QStringLiteral("Film.2019.mkv")},
                              {0, 50'000'000, QStringLiteral("Film.2019.Sample.mkv")}}));
    EXPECT_EQ(reloaded.torrentCount(), 2);
}

// Bounded in age and size: 30 days, 1000 torrents and 20000 files in all, the oldest going first; a listing
// of more than 500 files, or with a path over 1024 characters, is not kept.
TEST_F(CacheFixture, WhatRealDebridToldIsBoundedInAgeAndSize) {
    ResolveCache cache(path(), &clock);
    cache.rememberListing(hashOf(1), listing(2));
    clock.advance(std::chrono::seconds(ResolveCache::kTorrentSeconds - 1));
    EXPECT_TRUE(cache.knownTorrent(hashOf(1)));
    clock.advance(1s);
    EXPECT_FALSE(cache.knownTorrent(hashOf(1)));
    cache.rememberFile(hashOf(1), QStringLiteral("a.mkv"), 9); // an old listing is not added to
    EXPECT_EQ(cache.knownTorrent(hashOf(1))->files.size(), 1u);
    EXPECT_FALSE(cache.knownTorrent(hashOf(1))->whole);
    clock.advance(1ms);

    for (int i = 0; i < ResolveCache::kMaxTorrents + 1; ++i) {
        cache.rememberListing(hashOf(100 + i), listing(1));
        clock.advance(1ms);
    }
    EXPECT_EQ(cache.torrentCount(), ResolveCache::kMaxTorrents);
    EXPECT_FALSE(cache.knownTorrent(hashOf(1))); // the oldest went
    EXPECT_FALSE(cache.knownTorrent(hashOf(100)));
    EXPECT_TRUE(cache.knownTorrent(hashOf(101)));
    // Every file a listing holds counts: 50 listings of 500 files leave 40 of them.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(cache.rememberListing(hashOf(5000 + i), listing(ResolveCache::kMaxListedFiles)));
        clock.advance(1ms);
    }
    EXPECT_EQ(cache.torrentCount(), ResolveCache::kMaxTorrentFiles / ResolveCache::kMaxListedFiles);
    EXPECT_TRUE(cache.knownTorrent(hashOf(5049)));
    EXPECT_FALSE(cache.knownTorrent(hashOf(5009)));

    EXPECT_FALSE(cache.rememberListing(hashOf(2), listing(ResolveCache::kMaxListedFiles + 1)));
    auto longPath = listing(1);
    longPath[0].path = QString(ResolveCache::kMaxPathLength + 1, u'x');
    EXPECT_FALSE(cache.rememberListing(hashOf(2), longPath));
    EXPECT_FALSE(cache.knownTorrent(hashOf(2)));
}

// The file is read tolerantly: a torrent of the wrong shape, or under a key that is no hash, is left out
// and the others are known (a hash in capitals too); a text that is no JSON object leaves nothing known and
// the file untouched until the next write. Huge files load within the bounds.
TEST_F(CacheFixture, TheTorrentsFileReadsWhatItCanWithinTheBounds) {
    const QString file = ResolveCache::torrentsPath(path());
    const auto write = [&](const QByteArray& bytes) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    const double now = toStoreDate(clock.now());
    const QString good =
        QStringLiteral(R"("%1":{"storedAt":%2,"whole":true,"files":[{"id":1,"bytes":5,"path":"/a.mkv"}]})");
    write(QStringLiteral("{%1,%2,%3,%4,%5,%6,%7,%8,%9}")
              .arg(good.arg(hashOf(1)).arg(now))
              .arg(QStringLiteral(R"("%1":{"storedAt":"now","files":[{"bytes":5,"path":"/a.mkv"}]})")
                       .arg(hashOf(2)))
              .arg(QStringLiteral(R"("%1":{"storedAt":%2,"files":[{"bytes":"5","path":"/a.mkv"}]})")
                       .arg(hashOf(3))
                       .arg(now))
              .arg(QStringLiteral(R"("%1":{"storedAt":%2,"files":{"bytes":5}})").arg(hashOf(4)).arg(now))
              .arg(QStringLiteral(R"("%1":[1,2])").arg(hashOf(5)))
              .arg(QStringLiteral(R"("%1":{"storedAt":%2,"files":[{"bytes":5,"path":7}]})")
                       .arg(hashOf(6))
                       .arg(now))
              .arg(good.arg(QStringLiteral("not-a-hash")).arg(now))
              .arg(good.arg(hashOf(0xbeef).toUpper()).arg(now))
              .arg(QStringLiteral(R"("%1":{"storedAt":%2,"files":[],"extra":1})").arg(hashOf(9)).arg(now))
              .toUtf8());
    {
        ResolveCache cache(path(), &clock);
        EXPECT_EQ(cache.torrentCount(), 2);
        EXPECT_TRUE(cache.knownTorrent(hashOf(1)));
        EXPECT_TRUE(cache.knownTorrent(hashOf(0xbeef)));
    }
    for (const QByteArray& bytes : {QByteArray("not json"), QByteArray("[1]"), QByteArray(R"({"a":)")}) {
        write(bytes);
        ResolveCache cache(path(), &clock);
        EXPECT_EQ(cache.torrentCount(), 0) << bytes.constData();
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), bytes);
    }

    // 3000 torrents: the 1000 newest are known. A listing of 100000 files, and a path of 4 MB, are not.
    QByteArray many = "{";
    for (int i = 0; i < 3000; ++i)
        many += good.arg(hashOf(i)).arg(now - 3000 + i).toUtf8() + ',';
    many += QStringLiteral(R"("%1":{"storedAt":%2,"files":[)").arg(hashOf(90000)).arg(now).toUtf8();
    for (int i = 0; i < 100000; ++i)
        many += R"({"id":1,"bytes":5,"path":"/a.mkv"},)";
    many.chop(1);
    many += "]},";
    many += QStringLiteral(R"("%1":{"storedAt":%2,"files":[{"bytes":5,"path":")")
                .arg(hashOf(90001))
                .arg(now)
                .toUtf8() +
            QByteArray(4 << 20, 'x') + R"("}]}})";
    write(many);
    ResolveCache cache(path(), &clock);
    qm::test::runTask(cache.ready());
    EXPECT_EQ(cache.torrentCount(), ResolveCache::kMaxTorrents);
    EXPECT_TRUE(cache.knownTorrent(hashOf(2999)));
    EXPECT_FALSE(cache.knownTorrent(hashOf(1999)));
    EXPECT_FALSE(cache.knownTorrent(hashOf(90000)));
    EXPECT_FALSE(cache.knownTorrent(hashOf(90001)));
}
