#include <QBuffer>

#include <gtest/gtest.h>

#include "Filling.h"

using qm::dmnfs::EventPtr;
using qm::dmnfs::Filling;
using qm::dmnfs::makeEvent;

TEST(FillingTest, ABlockThatHasComeWholeIsCopiedAPieceAtATimeReachingEachWaiterFirst) {
    constexpr qint64 P = Filling::kPiece;
    constexpr qint64 kBlock = 4 * P;
    QByteArray body(kBlock + 100, Qt::Uninitialized); // the source sent a little past the block
    for (qint64 i = 0; i < body.size(); ++i)
        body[i] = char(i * 7 % 251);
    QBuffer reply(&body);
    ASSERT_TRUE(reply.open(QIODevice::ReadOnly));
    Filling fill;
    const EventPtr head = makeEvent();
    const EventPtr middle = makeEvent();
    fill.waiters = {{5 * P / 2, middle}, {P / 4, head}};
    // How far each piece fills the block, and who it wakes: a waiter's bytes before anything past them.
    const struct {
        qint64 filled;
        bool head, middle;
    } steps[] = {{P / 4, true, false},     {5 * P / 4, true, false}, {9 * P / 4, true, false},
                 {10 * P / 4, true, true}, {14 * P / 4, true, true}, {kBlock, true, true}};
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
    QByteArray part = body.left(P / 2);
    QBuffer slow(&part);
    ASSERT_TRUE(slow.open(QIODevice::ReadOnly));
    Filling waiting;
    const EventPtr later = makeEvent();
    waiting.waiters = {{P, later}};
    EXPECT_EQ(waiting.takePiece(slow, kBlock), P / 2);
    EXPECT_EQ(waiting.takePiece(slow, kBlock), 0);
    EXPECT_FALSE(later->isSet());
}
