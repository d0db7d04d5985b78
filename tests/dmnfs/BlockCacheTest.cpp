#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <vector>

#include "BlockCache.h"

using qm::dmnfs::BlockCache;

// A disk slower than the source: the blocks that come while it is behind are kept in memory only (a
// reader is never held to the disk's pace), head and tail blocks still reach it, and what is on disk is
// what the cache counts. The first block's temporary file is a pipe, so the disk thread waits on it until
// the test reads it: the disk is behind for as long as the test says.
TEST(BlockCacheTest, BlocksThatComeWhileTheDiskIsBehindAreKeptInMemoryOnlyButHeadAndTailReachIt) {
    QTemporaryDir dir;
    constexpr qint64 kBlock = 1 << 20;
    constexpr int kBlocks = 160; // more than the disk thread may fall behind by
    const QByteArray key(40, 'a');
    ASSERT_TRUE(QDir(dir.path()).mkpath(QString::fromLatin1(key)));
    const QByteArray gate = QFile::encodeName(dir.path() + QLatin1Char('/') + QString::fromLatin1(key) +
                                              QStringLiteral("/0.part"));
    ASSERT_EQ(::mkfifo(gate.constData(), 0600), 0);
    const auto isProbe = [](int i) { return i == 0 || i >= kBlocks - 2; };
    int onDisk = 0;
    {
        BlockCache cache(dir.path(), kBlock);
        cache.noteSource(key, {"\"a\"", true, QByteArray(64, 'f'), kBlocks * kBlock}); // as every fetch does
        for (int i = 0; i < kBlocks; ++i)
            cache.store(key, i, QByteArray(kBlock, char(i)), isProbe(i), {});
        EXPECT_TRUE(cache.read(key, kBlocks - 3) == QByteArray(kBlock, char(kBlocks - 3))) << "from memory";
        for (int i = 0; i < kBlocks; ++i) {
            EXPECT_TRUE(cache.read(key, i) == QByteArray(kBlock, char(i)) || !cache.has(key, i))
                << "block " << i;
            if (isProbe(i)) {
                EXPECT_TRUE(cache.onDisk(key, i)) << "head or tail block " << i;
            }
            onDisk += cache.onDisk(key, i);
        }
        EXPECT_LT(onDisk, kBlocks) << "the blocks that came while the disk was behind are not written";
        EXPECT_GT(onDisk, 64);
        EXPECT_EQ(cache.used(), onDisk * kBlock);
        // The disk goes on: the first block's file is read out of the pipe.
        const int fd = ::open(gate.constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<char> sink(kBlock);
        while (::read(fd, sink.data(), sink.size()) > 0) {
        }
        ::close(fd);
    }                                                  // finishes the writes still queued
    QFile::remove(QFile::decodeName(gate.chopped(5))); // the pipe, renamed into the first block's place
    BlockCache again(dir.path(), kBlock);
    again.scan();
    EXPECT_EQ(again.used(), (onDisk - 1) * kBlock) << "all but the first block, whose file was the pipe";
    EXPECT_TRUE(again.read(key, kBlocks - 1) == QByteArray(kBlock, char(kBlocks - 1)));
}

// The budget holds at every write: older blocks make room first, the protected ones and then head and
// tail blocks last, and a block that cannot have room (no budget at all) is kept in memory only.
TEST(BlockCacheTest, TheBudgetHoldsAtEveryWriteAndNothingIsWrittenWithoutOne) {
    QTemporaryDir dir;
    constexpr qint64 kBlock = 4096;
    const QByteArray key(40, 'a');
    const auto readersBlock = [](const QByteArray&, qint64 index, bool) { return index == 0; };
    {
        BlockCache cache(dir.path(), kBlock);
        cache.setBudget(4 * kBlock);
        for (int i = 0; i < 12; ++i) {
            cache.store(key, i, QByteArray(kBlock, char(i)), i == 1, readersBlock);
            EXPECT_LE(cache.used(), cache.budget()) << "after block " << i;
        }
        for (const auto& [index, kept] :
             {std::pair{0, true}, {1, true}, {2, false}, {9, false}, {10, true}, {11, true}})
            EXPECT_EQ(cache.onDisk(key, index), kept) << "block " << index;

        cache.setBudget(0);
        cache.evict(readersBlock);
        EXPECT_EQ(cache.used(), 0);
        cache.store(key, 12, QByteArray(kBlock, 'z'), false, readersBlock);
        EXPECT_FALSE(cache.onDisk(key, 12));
        EXPECT_TRUE(cache.read(key, 12) == QByteArray(kBlock, 'z')) << "read from memory";
    } // finishes the writes and removals still queued
    int files = 0;
    for (QDirIterator it(dir.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext(); it.next())
        ++files;
    EXPECT_EQ(files, 0);
}

// Blocks removed before the disk thread has put their files in place (a budget lowered to nothing while
// the disk is behind) never appear in the folder, neither those still queued nor the one being written.
// The first block's temporary file is a pipe larger blocks fill, so the disk thread is held in its write
// until the test reads it; the folder is watched for every file that appears in it.
TEST(BlockCacheTest, BlocksRemovedBeforeTheirFilesAreInPlaceNeverAppear) {
    QTemporaryDir dir;
    constexpr qint64 kBlock = 1 << 20; // more than a pipe holds
    const QByteArray key(40, 'a');
    const QString folder = dir.path() + QLatin1Char('/') + QString::fromLatin1(key);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray gate = QFile::encodeName(folder + QStringLiteral("/0.part"));
    ASSERT_EQ(::mkfifo(gate.constData(), 0600), 0);
    const int pipe = ::open(gate.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(folder).constData(), IN_CREATE | IN_MOVED_TO), 0);
    {
        BlockCache cache(dir.path(), kBlock);
        for (int i = 0; i < 3; ++i)
            cache.store(key, i, QByteArray(kBlock, char(i)), true, {});
        pollfd writing{pipe, POLLIN, 0};
        ASSERT_EQ(::poll(&writing, 1, 10000), 1) << "the disk thread writes the first block";
        cache.setBudget(0);
        cache.evict({});
        EXPECT_EQ(cache.used(), 0);
        ASSERT_EQ(::fcntl(pipe, F_SETFL, 0), 0);
        std::vector<char> sink(kBlock);
        while (::read(pipe, sink.data(), sink.size()) > 0) {
        }
    } // finishes the writes and removals still queued
    ::close(pipe);
    std::vector<std::string> appeared;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->mask & (IN_CREATE | IN_MOVED_TO)) appeared.emplace_back(event->name);
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    ::close(watch);
    EXPECT_EQ(appeared, std::vector<std::string>{});
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/0")));
}

// A file whose source changed is dropped whole: its blocks on disk and those kept in memory only (here
// the budget has no room for any), and no other file's.
TEST(BlockCacheTest, DroppingAFileDropsItsBlocksInMemoryAndOnDiskAlone) {
    QTemporaryDir dir;
    constexpr qint64 kBlock = 4096;
    const QByteArray onDisk(40, 'a'), inMemory(40, 'b'), other(40, 'c');
    BlockCache cache(dir.path(), kBlock);
    cache.store(onDisk, 0, QByteArray(kBlock, 'a'), true, {});
    cache.store(other, 0, QByteArray(kBlock, 'c'), true, {});
    cache.setBudget(0); // lowered without an eviction: the two blocks stay
    cache.store(inMemory, 0, QByteArray(kBlock, 'b'), true, {});
    ASSERT_FALSE(cache.onDisk(inMemory, 0));
    ASSERT_TRUE(cache.has(inMemory, 0));
    for (const QByteArray& key : {onDisk, inMemory}) {
        cache.dropFile(key);
        EXPECT_FALSE(cache.has(key, 0));
        EXPECT_FALSE(cache.holdsFile(key));
        EXPECT_FALSE(cache.read(key, 0).has_value());
    }
    EXPECT_EQ(cache.used(), kBlock);
    EXPECT_TRUE(cache.read(other, 0) == QByteArray(kBlock, 'c'));
}

namespace {

QString sourceFileOf(const QTemporaryDir& dir, const QByteArray& key) {
    return dir.path() + QLatin1Char('/') + QString::fromLatin1(key) + QStringLiteral("/source");
}

} // namespace

// What a file's source said of its blocks is kept beside them, for a later run to check them by: written
// before the first block that reaches the disk (not while none is there), gone with the last block and with
// a dropped file, and written again before the next block.
TEST(BlockCacheTest, TheSourceOfAFilesBlocksIsKeptBesideThemForTheNextRun) {
    QTemporaryDir dir;
    constexpr qint64 kBlock = 4096;
    const QByteArray key(40, 'a');
    // With the validators other servers named the same bytes by.
    const BlockCache::Source first{
        "\"a\"",
        true,
        QByteArray(64, 'f'),
        3 * kBlock,
        BlockCache::Hold::Steady,
        {{"\"b\"", true, QByteArray(64, 'f'), BlockCache::Hold::Noted},
         {"Mon, 01 Jan 2024 00:00:00 GMT", false, QByteArray(64, 'e'), BlockCache::Hold::Moving}}};
    const BlockCache::Source moved{"\"a\"", true, QByteArray(64, 'e'), 3 * kBlock, BlockCache::Hold::Moving};
    {
        BlockCache cache(dir.path(), kBlock);
        cache.noteSource(key, first);
        cache.store(key, 0, QByteArray(kBlock, 'a'), true, {});
    }
    {
        BlockCache cache(dir.path(), kBlock);
        cache.scan();
        EXPECT_TRUE(cache.source(key) == first);
        EXPECT_TRUE(cache.read(key, 0) == QByteArray(kBlock, 'a'));
        cache.noteSource(key, moved); // the same bytes at another address: written over the first
    }
    {
        BlockCache cache(dir.path(), kBlock);
        cache.scan();
        EXPECT_TRUE(cache.source(key) == moved);
        cache.setBudget(0);
        cache.evict({});
        cache.store(key, 1, QByteArray(kBlock, 'b'), true, {}); // no room: memory only
    }
    EXPECT_FALSE(QFile::exists(sourceFileOf(dir, key))) << "no block left on disk";
    {
        BlockCache cache(dir.path(), kBlock);
        cache.scan();
        cache.noteSource(key, first);
        cache.store(key, 2, QByteArray(kBlock, 'c'), true, {});
    }
    {
        BlockCache cache(dir.path(), kBlock);
        cache.scan();
        EXPECT_TRUE(cache.source(key) == first) << "written again before the next block";
        EXPECT_TRUE(cache.onDisk(key, 2));
        cache.dropFile(key);
        EXPECT_FALSE(cache.source(key).has_value());
    }
    EXPECT_FALSE(QDir(dir.path() + QLatin1Char('/') + QString::fromLatin1(key)).exists());
}

// Blocks an earlier run left with no source to check them by (a build that kept none, or a record that is
// not whole or not of its form) may be of bytes their source no longer has: a later run drops them before
// serving any. The record of blocks that have all gone goes too.
TEST(BlockCacheTest, BlocksWithNoReadableSourceAreDroppedAtTheStart) {
    constexpr qint64 kBlock = 4096;
    const QByteArray key(40, 'a');
    const QByteArray address(64, 'f');
    const QByteArray good =
        R"({"validator":"\"a\"","etag":true,"address":")" + address + R"(","length":8192})";
    const struct {
        const char* name;
        std::optional<QByteArray> record; // nothing: no record at all
        bool block;
        bool kept;
    } cases[] = {
        {"a whole record", good, true, true},
        {"no record", std::nullopt, true, false},
        {"a record cut short", good.left(good.size() / 2), true, false},
        {"not an object", "[\"a\"]", true, false},
        {"a wrong-typed field", R"({"validator":1,"etag":true,"address":"f","length":1})", true, false},
        {"a field missing", R"({"validator":"a","etag":true,"length":1})", true, false},
        {"a length that is no whole number", R"({"validator":"a","etag":true,"address":"f","length":1.5})",
         true, false},
        {"a validator no header holds",
         QByteArray(R"({"validator":")") + "\xc4\x80" + R"(","etag":true,"address":"f","length":1})", true,
         false},
        {"a huge record",
         R"({"validator":")" + QByteArray(1 << 20, 'x') + R"(","etag":true,"address":"f","length":1})", true,
         false},
        {"a record whose blocks have gone", good, false, false},
        {"another validator of the wrong form", good.chopped(1) + R"(,"also":[{"validator":1}]})", true,
         false},
        {"other validators not in a list", good.chopped(1) + R"(,"also":{}})", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString folder = dir.path() + QLatin1Char('/') + QString::fromLatin1(key);
        ASSERT_TRUE(QDir().mkpath(folder));
        if (c.block) {
            QFile block(folder + QStringLiteral("/0"));
            ASSERT_TRUE(block.open(QIODevice::WriteOnly));
            block.write(QByteArray(kBlock, 'a'));
        }
        if (c.record) {
            QFile record(sourceFileOf(dir, key));
            ASSERT_TRUE(record.open(QIODevice::WriteOnly));
            record.write(*c.record);
        }
        {
            BlockCache cache(dir.path(), kBlock);
            cache.scan();
            EXPECT_EQ(cache.has(key, 0), c.kept);
            EXPECT_EQ(cache.used(), c.kept ? kBlock : 0);
            EXPECT_EQ(cache.source(key).has_value(), c.kept);
            if (c.kept) {
                EXPECT_TRUE(cache.source(key) == (BlockCache::Source{"\"a\"", true, address, 8192}));
            }
        } // finishes the removals queued
        EXPECT_EQ(QDir(folder).exists(), c.kept);
    }
}

// A record that cannot be written leaves the one it was to replace whole, and says so.
TEST(BlockCacheTest, ASourceThatCannotBeWrittenLeavesTheOldRecordAndIsReported) {
    QTemporaryDir dir;
    constexpr qint64 kBlock = 4096;
    const QByteArray key(40, 'a');
    const BlockCache::Source old{"\"a\"", true, QByteArray(64, 'f'), kBlock};
    {
        BlockCache cache(dir.path(), kBlock);
        cache.noteSource(key, old);
        cache.store(key, 0, QByteArray(kBlock, 'a'), true, {});
    }
    // Its temporary file cannot be made.
    ASSERT_TRUE(QDir().mkpath(sourceFileOf(dir, key) + QStringLiteral(".part")));
    std::atomic<int> unwritten{0};
    {
        BlockCache cache(dir.path(), kBlock, {}, [&](const QByteArray& of) { unwritten += of == key; });
        cache.scan();
        cache.noteSource(key, {"\"a\"", true, QByteArray(64, 'e'), kBlock});
    }
    EXPECT_EQ(unwritten, 1);
    BlockCache cache(dir.path(), kBlock);
    cache.scan();
    EXPECT_TRUE(cache.source(key) == old);
    EXPECT_TRUE(cache.has(key, 0));
}
