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
            cache.store(key, i, QByteArray(kBlock, char(i)), i == 0);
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
