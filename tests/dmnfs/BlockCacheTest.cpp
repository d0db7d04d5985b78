#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "BlockCache.h"

using qm::dmnfs::BlockCache;

TEST(BlockCacheTest, EveryBlockStoredReachesTheDiskHoweverFastTheyCome) {
    QTemporaryDir dir;
    constexpr qint64 kBlock = 1 << 20;
    constexpr int kBlocks = 128; // more than the disk thread may fall behind by
    const QByteArray key(40, 'a');
    {
        BlockCache cache(dir.path(), kBlock);
        for (int i = 0; i < kBlocks; ++i)
            cache.store(key, i, QByteArray(kBlock, char(i)), i == 0, {});
        int held = 0;
        for (int i = 0; i < kBlocks; ++i)
            held += cache.onDisk(key, i);
        EXPECT_EQ(held, kBlocks);
        EXPECT_EQ(cache.used(), kBlocks * kBlock);
    } // finishes the writes still queued
    int files = 0;
    for (QDirIterator it(dir.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext(); it.next())
        ++files;
    EXPECT_EQ(files, kBlocks);
    BlockCache again(dir.path(), kBlock);
    again.scan();
    EXPECT_EQ(again.used(), kBlocks * kBlock);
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
