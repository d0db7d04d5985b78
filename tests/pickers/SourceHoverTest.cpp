// The details card's timing: shown 0.4 s after the pointer came to rest on a cell, switched at once while
// shown, hidden 0.12 s after the pointer left; on a virtual clock.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include "pickers/SourceHover.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using pickers::SourceHover;

class SourceHoverTest : public ::testing::Test {
  protected:
    VirtualClock clock;
    SourceHover hover{&clock};
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();

    void advance(Millis d) {
        QCoreApplication::processEvents(); // the waits start on the next turn of the event loop
        clock.advance(d);
        QCoreApplication::processEvents();
    }
};

TEST_F(SourceHoverTest, TheCardWaitsBeforeShowingAndLingersAfterLeaving) {
    hover.hover(a);
    advance(399ms);
    EXPECT_FALSE(hover.shown());
    advance(1ms);
    EXPECT_TRUE(hover.shown());
    EXPECT_EQ(hover.hovered(), a);

    // Shown: the next cell takes over at once, cancelling the first cell's hide wait.
    hover.leave(a);
    hover.hover(b);
    EXPECT_EQ(hover.hovered(), b);
    advance(200ms);
    EXPECT_TRUE(hover.shown());

    // A leave for a source that is not hovered changes nothing.
    hover.leave(a);
    advance(200ms);
    EXPECT_TRUE(hover.shown());

    hover.leave(b);
    advance(119ms);
    EXPECT_TRUE(hover.shown());
    advance(1ms);
    EXPECT_FALSE(hover.shown());
    EXPECT_FALSE(hover.hovered());
}

TEST_F(SourceHoverTest, LeavingBeforeTheCardShowsNeverShowsIt) {
    hover.hover(a);
    advance(300ms);
    hover.leave(a);
    advance(120ms);
    EXPECT_FALSE(hover.shown());
    EXPECT_FALSE(hover.hovered());
    advance(1s);
    EXPECT_FALSE(hover.shown());

    // Moving on before the card showed starts the wait again from the second cell.
    hover.hover(a);
    advance(300ms);
    hover.leave(a);
    hover.hover(b);
    advance(300ms);
    EXPECT_FALSE(hover.shown());
    advance(100ms);
    EXPECT_TRUE(hover.shown());
    EXPECT_EQ(hover.hovered(), b);
}

TEST_F(SourceHoverTest, EqualValuesNotifyNobody) {
    QSignalSpy spy(&hover, &SourceHover::changed);
    hover.setPointer({10, 20});
    hover.setPointer({10, 20});
    EXPECT_EQ(spy.size(), 1);
    hover.hover(a);
    hover.hover(a);
    EXPECT_EQ(spy.size(), 2);
}

} // namespace
} // namespace qm::test
