#include <gtest/gtest.h>

#include <cmath>

#include "walls/EngineRig.h"

namespace qm {
namespace {

using test::EngineRig;

// A tall wall after its first frame: 500 films in rows of 4, 600 points in view.
struct TallWall : EngineRig {
    TallWall() {
        post(wallOf({500}));
        frame();
        engine->takeEvents();
    }
};

TEST(MosaicMotionTest, WheelInputMovesAtOnceAndItsEndCoastsOnTheAveragedVelocity) {
    TallWall rig;
    rig.engine->postScroll(10, false);
    rig.frame();
    EXPECT_FALSE(rig.engine->scroll().coasting);
    EXPECT_FLOAT_EQ(rig.engine->scroll().velocity, 10 * 60 * 0.3f);

    rig.engine->postScroll(30, true);
    rig.frame();
    const float v = 30 * 60 * 0.3f + 0.7f * 180;
    EXPECT_TRUE(rig.engine->scroll().coasting);
    EXPECT_NEAR(rig.scrollY(), 10 + 30 + v / 60, 1e-3);
    EXPECT_NEAR(rig.engine->scroll().velocity, v * std::pow(0.02f, 1.0f / 60), 1e-2);
}

TEST(MosaicMotionTest, CoastingFrom3000PointsASecondStopsAfter85Frames) {
    TallWall rig;
    const float delta = 3000 / 0.3f / 60;
    rig.engine->postScroll(delta, true);
    int frames = 0;
    do {
        rig.frame();
        ++frames;
    } while (rig.engine->scroll().coasting && frames < 1000);
    EXPECT_EQ(frames, 85);
    EXPECT_NEAR(rig.scrollY() - delta, 789, 1);
}

TEST(MosaicMotionTest, ScrollingPastEitherEndClampsAndStops) {
    TallWall rig;
    rig.engine->postScroll(-50, true);
    rig.frame();
    EXPECT_EQ(rig.scrollY(), 0);
    EXPECT_FALSE(rig.engine->scroll().coasting);
    EXPECT_EQ(rig.engine->scroll().velocity, 0);
    rig.engine->postScroll(1e6f, true);
    rig.frame();
    EXPECT_EQ(rig.scrollY(), rig.engine->wall().contentHeight - 600);
    EXPECT_FALSE(rig.engine->scroll().coasting);
}

TEST(MosaicMotionTest, APointerRestingOnACoastingWallHoversOnlyOnceItStops) {
    TallWall rig;
    rig.engine->postScroll(40, true);
    rig.engine->postPointer({75, 100});
    rig.frame();
    int coastingFrames = 0;
    while (rig.engine->scroll().coasting) {
        EXPECT_TRUE(rig.hovers().empty());
        EXPECT_FALSE(rig.engine->hover());
        rig.frame();
        ++coastingFrames;
    }
    EXPECT_GT(coastingFrames, 10);
    rig.frame();
    EXPECT_EQ(rig.hovers().size(), 1u);
    EXPECT_TRUE(rig.engine->hover());
}

TEST(MosaicMotionTest, MovingToANeighbourHoversItOnce) {
    TallWall rig;
    rig.engine->postPointer({75, 100});
    rig.frame();
    EXPECT_EQ(rig.hovers(), (std::vector<quint64>{1}));
    rig.engine->postPointer({140, 200}); // still cell 1
    rig.frame();
    EXPECT_TRUE(rig.hovers().empty());
    rig.engine->postPointer({160, 200});
    rig.frame();
    rig.engine->postPointer({170, 210});
    rig.frame();
    EXPECT_EQ(rig.hovers(), (std::vector<quint64>{2}));
}

TEST(MosaicMotionTest, TheHoverLetsGoAfterThePointerLeavesAndWaitsWhileAMenuIsOpen) {
    TallWall rig;
    // Hovers film 1, optionally opens a menu over it, and leaves the view.
    const auto hoverAndLeave = [&](bool menu) {
        rig.engine->postPointer({75, 100});
        rig.frame();
        if (menu) {
            rig.engine->setMenuOpening();
            rig.frame();
        }
        rig.engine->postPointerLeft();
        rig.frame();
    };
    hoverAndLeave(false);
    rig.frame(0.40);
    EXPECT_TRUE(rig.engine->hover());
    rig.frame(0.03);
    EXPECT_FALSE(rig.engine->hover());

    hoverAndLeave(true);
    rig.frame(14.9);
    EXPECT_TRUE(rig.engine->hover());
    rig.frame(0.2);
    EXPECT_FALSE(rig.engine->hover());

    // A pointer back in the view before then ends the hold and is hit tested as usual.
    hoverAndLeave(true);
    rig.frame(3);
    rig.engine->takeEvents();
    rig.engine->postPointer({160, 100});
    rig.frame();
    EXPECT_EQ(rig.hovers(), (std::vector<quint64>{2}));
    rig.engine->postPointerLeft();
    rig.frame();
    rig.frame(0.45);
    EXPECT_FALSE(rig.engine->hover());
}

TEST(MosaicMotionTest, AFlingAsksForNothingAndASlowScrollAsksAheadBeforeBehind) {
    TallWall rig;
    for (int i = 0; i < 10; ++i)
        rig.scrollBy(25); // 1500 points a second: over two screens
    EXPECT_TRUE(rig.wanted().empty());

    rig.scrollBy(5000 - rig.scrollY());
    ASSERT_FLOAT_EQ(rig.scrollY(), 5000);
    for (quint64 key = 85; key <= 104; ++key)
        rig.arrive(key, 1, 1); // rows 21 to 25: the visible band
    rig.engine->takeEvents();
    rig.scrollBy(-5); // slowly upwards
    std::vector<quint64> expectedAhead;
    for (quint64 key = 65; key <= 84; ++key)
        expectedAhead.push_back(key);
    EXPECT_EQ(rig.wanted(), expectedAhead); // the rows above, at most 20
    rig.scrollBy(-5);
    EXPECT_EQ(rig.wanted(), (std::vector<quint64>{105, 106, 107, 108, 109, 110, 111, 112})); // then behind
}

TEST(MosaicMotionTest, AtMostTwentyRequestsAFrameAndNoKeyAgainWithinOneAndAHalfSeconds) {
    EngineRig rig;
    rig.post(EngineRig::wallOf({500}));
    rig.frame();
    const std::vector<quint64> first = rig.wanted();
    EXPECT_EQ(first.size(), 20u);
    rig.frame();
    EXPECT_EQ(rig.wanted().size(), 12u); // the rest of the visible rows and the four rows ahead
    rig.frame(1.0);
    EXPECT_TRUE(rig.wanted().empty());
    rig.frame(0.49);
    EXPECT_EQ(rig.wanted(), first);

    rig.arrive(1, 1, 1, /*soft*/ true); // a soft poster does not stop the asking
    rig.arrive(2, 1, 1);
    rig.frame(1.6);
    const std::vector<quint64> again = rig.wanted();
    EXPECT_NE(std::find(again.begin(), again.end(), 1u), again.end());
    EXPECT_EQ(std::find(again.begin(), again.end(), 2u), again.end());
}

TEST(MosaicMotionTest, TheHoverSpringSwellsAndRelaxesIn24FramesWithoutOvershoot) {
    TallWall rig;
    rig.engine->postPointer({75, 100});
    int frames = 0;
    float highest = 0;
    do {
        rig.frame();
        highest = std::max(highest, rig.engine->swell({0, 0}));
        ++frames;
    } while (rig.engine->swell({0, 0}) != 1.7f && frames < 100);
    EXPECT_EQ(frames, 24);
    EXPECT_LE(highest, 1.7f);

    rig.engine->postPointer({150.5f, 100}); // a gap: the cell stays hovered but lets go
    frames = 0;
    float lowest = 2;
    do {
        rig.frame();
        lowest = std::min(lowest, rig.engine->swell({0, 0}));
        ++frames;
    } while (rig.engine->swell({0, 0}) != 1.0f && frames < 100);
    EXPECT_EQ(frames, 24);
    EXPECT_GE(lowest, 1.0f);
}

// A wheel of notches (no pixel deltas) glides a notch's rows instead of jumping a few points: one notch
// of three rows, then a run of three notches that adds up to one glide; a pixel scroll takes over.
TEST(MosaicMotionTest, WheelNotchesGlideTheirRowsAndARunAddsUp) {
    TallWall rig;
    const float row = rig.engine->wall().rowStride();
    ASSERT_FLOAT_EQ(row, 226);
    rig.engine->postPointer({75, 100});
    rig.engine->postWheelRows(3);
    rig.frame();
    EXPECT_GT(rig.scrollY(), 0);
    EXPECT_LT(rig.scrollY(), 3 * row);
    EXPECT_FALSE(rig.engine->hover()); // a glide is scrolling: nothing hovers
    float last = rig.scrollY(), step = last;
    int frames = 1;
    while (rig.engine->scroll().glideTo && frames < 120) {
        rig.frame();
        ++frames;
        const float moved = rig.scrollY() - last;
        EXPECT_LE(moved, step + 0.5f); // easing out (the last half point snaps), never back
        EXPECT_GE(moved, 0);
        step = moved;
        last = rig.scrollY();
    }
    EXPECT_EQ(rig.scrollY(), 3 * row);
    EXPECT_LE(frames, 24); // within 0.4 s
    rig.frame();
    EXPECT_TRUE(rig.engine->hover()); // at rest, the pointer hovers again

    for (int i = 0; i < 3; ++i) {
        rig.engine->postWheelRows(3);
        rig.frame();
    }
    for (int i = 0; i < 60; ++i)
        rig.frame();
    EXPECT_EQ(rig.scrollY(), 12 * row);
    rig.engine->postWheelRows(-3);
    rig.frame();
    rig.scrollBy(5);
    EXPECT_FALSE(rig.engine->scroll().glideTo);
    const float held = rig.scrollY();
    rig.frame();
    EXPECT_EQ(rig.scrollY(), held);
}

TEST(MosaicMotionTest, PageKeysGlideAViewLessARowAndHomeAndEndGoToTheEnds) {
    TallWall rig;
    const float row = rig.engine->wall().rowStride();
    const float end = rig.engine->wall().contentHeight - 600;
    struct Case {
        MosaicPage page;
        float y;
    };
    for (const Case& c : {Case{MosaicPage::down, 600 - row}, Case{MosaicPage::down, 2 * (600 - row)},
                          Case{MosaicPage::up, 600 - row}, Case{MosaicPage::end, end},
                          Case{MosaicPage::down, end}, Case{MosaicPage::home, 0}, Case{MosaicPage::up, 0}}) {
        rig.engine->postPage(c.page);
        for (int i = 0; i < 60; ++i)
            rig.frame();
        EXPECT_EQ(rig.scrollY(), c.y);
    }
    // Two pages at once go two pages.
    rig.engine->postPage(MosaicPage::down);
    rig.engine->postPage(MosaicPage::down);
    for (int i = 0; i < 60; ++i)
        rig.frame();
    EXPECT_EQ(rig.scrollY(), 2 * (600 - row));
}

// The keyboard's focus hovers its cell (swell, verb) and brings it into view; a pointer resting on the
// wall does not take the hover back, a pointer that moves does, and so does the wheel.
TEST(MosaicMotionTest, TheKeyboardFocusHoldsTheHoverAndGlidesItsCellIntoView) {
    TallWall rig;
    rig.engine->postPointer({75, 100});
    rig.frame();
    rig.hovers();
    // Film 203 is the fourth of row 50, far below the view.
    rig.engine->postKeyFocus(203);
    for (int i = 0; i < 60; ++i) {
        rig.frame();
        rig.engine->postPointer({75, 100}); // the same place: no move
    }
    const float top = 50 * rig.engine->wall().rowStride();
    EXPECT_EQ(rig.scrollY(), top + 225 + 8 - 600); // just in view, with room for its lift
    ASSERT_TRUE(rig.engine->hover());
    EXPECT_EQ(rig.engine->hover()->key, 203u);
    EXPECT_EQ(rig.engine->keyFocus(), 203u);
    EXPECT_FLOAT_EQ(rig.engine->swell({0, 202}), 1.7f);
    EXPECT_TRUE(rig.hovers().empty()); // a hover event is the pointer's, for the focus to follow it

    // A cell already in view stays where it is.
    rig.engine->postKeyFocus(199);
    rig.frame();
    EXPECT_FALSE(rig.engine->scroll().glideTo);
    EXPECT_EQ(rig.engine->hover()->key, 199u);

    // The pointer moves: the hover is its own again.
    rig.engine->postPointer({80, 100});
    rig.frame();
    EXPECT_FALSE(rig.engine->keyFocus());
    EXPECT_NE(rig.engine->hover()->key, 199u);

    rig.engine->postKeyFocus(199);
    rig.frame();
    EXPECT_EQ(rig.engine->hover()->key, 199u);
    rig.engine->postWheelRows(1);
    rig.frame();
    EXPECT_FALSE(rig.engine->keyFocus());
    EXPECT_FALSE(rig.engine->hover());

    // The wall loses the keyboard: the ring and the hover go.
    for (int i = 0; i < 30; ++i)
        rig.frame();
    rig.engine->postKeyFocus(199);
    rig.frame();
    ASSERT_TRUE(rig.engine->hover());
    rig.engine->postKeyFocus(0);
    rig.engine->postPointerLeft();
    rig.frame();
    EXPECT_FALSE(rig.engine->keyFocus());
    EXPECT_FALSE(rig.engine->hover());
}

TEST(MosaicMotionTest, KeysStepAFocusThroughTheGridWithoutWrapping) {
    // Ten titles in rows of four: 0 1 2 3 / 4 5 6 7 / 8 9.
    struct Case {
        qint64 at;
        MosaicKeyMove move;
        std::optional<qint64> to;
    };
    const std::vector<Case> cases{
        {5, MosaicKeyMove::left, 4},     {4, MosaicKeyMove::left, std::nullopt},
        {6, MosaicKeyMove::right, 7},    {7, MosaicKeyMove::right, std::nullopt},
        {9, MosaicKeyMove::right, std::nullopt}, {5, MosaicKeyMove::up, 1},
        {1, MosaicKeyMove::up, std::nullopt},    {5, MosaicKeyMove::down, 9},
        {6, MosaicKeyMove::down, std::nullopt},  {3, MosaicKeyMove::next, 4},
        {9, MosaicKeyMove::next, std::nullopt},  {4, MosaicKeyMove::previous, 3},
        {0, MosaicKeyMove::previous, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at << " " << int(c.move));
        EXPECT_EQ(mosaicKeyStep(c.at, 10, 4, c.move), c.to);
    }
}

} // namespace
} // namespace qm
