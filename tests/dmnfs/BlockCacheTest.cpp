#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    } // finishes the writes still queued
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
        for (const auto& [index, kept] : {std::pair{0, true}, {1, true}, {2, false}, {9, false}, {10, true}, {11, true}})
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
