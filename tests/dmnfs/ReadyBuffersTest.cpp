#include <gtest/gtest.h>

#include <algorithm>

#include "ReadyBuffers.h"

using qm::dmnfs::ReadyBuffers;

// The memory of a dropped block comes back in later buffers: they must hold zeros, never the bytes of the
// block before (a read of a block cut short by its source would show them past its end otherwise).
TEST(ReadyBuffersTest, ABufferTakenAfterEarlierOnesWereWrittenAndDroppedHoldsOnlyZeros) {
    constexpr qint64 kSize = 64 << 10;
    ReadyBuffers buffers(kSize, 2);
    for (int i = 0; i < 8; ++i) {
        buffers.waitReady();
        QByteArray buffer = buffers.take();
        ASSERT_EQ(buffer.size(), kSize);
        EXPECT_TRUE(std::all_of(buffer.cbegin(), buffer.cend(), [](char c) { return c == 0; })) << "buffer " << i;
        buffer.fill('\xAB');
    }
}
