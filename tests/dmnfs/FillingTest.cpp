#include <QBuffer>

#include <gtest/gtest.h>

#include "Filling.h"

using qm::dmnfs::EventPtr;
using qm::dmnfs::Filling;
using qm::dmnfs::makeEvent;

TEST(FillingTest, ABlockThatHasComeWholeIsCopiedAPieceAtATimeReachingEachWaiterFirst) {
    constexpr qint64 kBlock = 1 << 20;
    constexpr qint64 K = 1 << 10;
    QByteArray body(kBlock + 100, Qt::Uninitialized); // the source sent a little past the block
    for (qint64 i = 0; i < body.size(); ++i)
        body[i] = char(i * 7 % 251);
    QBuffer reply(&body);
    ASSERT_TRUE(reply.open(QIODevice::ReadOnly));
    Filling fill;
    const EventPtr head = makeEvent();
    const EventPtr middle = makeEvent();
    fill.waiters = {{600 * K, middle}, {64 * K, head}};
    // How far each piece fills the block, and who it wakes: a waiter's bytes before anything past them.
    const struct {
        qint64 filled;
        bool head, middle;
    } steps[] = {{64 * K, true, false},   {320 * K, true, false}, {576 * K, true, false},
                 {600 * K, true, true},   {856 * K, true, true},  {kBlock, true, true}};
    for (const auto& step : steps) {
        EXPECT_GT(fill.takePiece(reply, kBlock), 0);
        EXPECT_EQ(fill.filled, step.filled);
        EXPECT_EQ(head->isSet(), step.head) << step.filled;
        EXPECT_EQ(middle->isSet(), step.middle) << step.filled;
    }
    EXPECT_EQ(fill.takePiece(reply, kBlock), 0) << "nothing past the block";
    EXPECT_TRUE(fill.bytes == body.left(kBlock));
    EXPECT_TRUE(fill.waiters.empty());

    // Nothing more has come: nothing is taken, and the waiter waits on.
    QByteArray part = body.left(100 * K);
    QBuffer slow(&part);
    ASSERT_TRUE(slow.open(QIODevice::ReadOnly));
    Filling waiting;
    const EventPtr later = makeEvent();
    waiting.waiters = {{200 * K, later}};
    EXPECT_EQ(waiting.takePiece(slow, kBlock), 100 * K);
    EXPECT_EQ(waiting.takePiece(slow, kBlock), 0);
    EXPECT_FALSE(later->isSet());
}
