/*
 * Checks the list of quads a MosaicEngine hands to the GPU for a frame: how many there are, their
 * order, geometry, tints and textures. Apart from the placeholder tint check, a test posts a wall,
 * may let posters arrive or move the pointer or the focus, and calls frame(), which leaves the
 * result in rig.gpu.lastInstances. Posted input shows up in the next frame, so the list is read
 * only after another frame(). Order matters as much as content, since later instances paint over
 * earlier ones.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "walls/EngineRig.h"

namespace qm {
namespace {

using test::EngineRig;

constexpr float kPi = 3.1415925f;

// Each colour channel must lie between 13/255, about 0.051, and 0.14 above it, about 0.191; the
// 1e-6 leaves room for float rounding.
TEST(MosaicInstancesTest, PlaceholdersAreDarkAndStablePerKey) {
    for (const quint64 key : {quint64(1), quint64(42), ~quint64(0), mosaicKey(QStringLiteral("tt0111161"))}) {
        const auto tint = mosaicPlaceholderTint(key);
        EXPECT_EQ(tint, mosaicPlaceholderTint(key));
        for (int c = 0; c < 3; ++c) {
            EXPECT_GE(tint[std::size_t(c)], 13.0f / 255 - 1e-6f);
            EXPECT_LE(tint[std::size_t(c)], 13.0f / 255 + 0.14f + 1e-6f);
        }
        EXPECT_EQ(tint[3], 1.0f);
    }
    EXPECT_NE(mosaicPlaceholderTint(1), mosaicPlaceholderTint(2));
}

// Ten cells give ten quads and the two films in Plex add a strip each, hence 12. A strip directly
// follows its own cell, so film 2 takes indices 1 and 2.
TEST(MosaicInstancesTest, APlainWallAtRestDrawsOneQuadPerCellAndAStripPerTitleInPlex) {
    EngineRig rig;
    MosaicEngine::PostedWall wall = EngineRig::wallOf({10});
    wall.films[1].inPlex = true;
    wall.films[6].inPlex = true;
    rig.post(wall);
    rig.arrive(1, 8, 8);
    rig.frame();
    const auto& out = rig.gpu.lastInstances;
    ASSERT_EQ(out.size(), 12u);

    EXPECT_EQ(out[0].textured, 1);
    EXPECT_EQ(out[0].tint[0], 1);
    EXPECT_EQ(out[0].corner, 3);
    EXPECT_NE(rig.gpu.instanceTextures()[0], rig.gpu.instanceTextures()[1]);

    const MosaicInstance& placeholder = out[1];
    EXPECT_EQ(placeholder.textured, 0);
    EXPECT_EQ(placeholder.tint[0], mosaicPlaceholderTint(2)[0]);
    const MosaicInstance& strip = out[2];
    // The strip covers the bottom quarter of the poster: 225 / 4 = 56.25 points high, starting at
    // y 168.75.
    EXPECT_EQ(strip.rect, (MosaicRect{151, 225 - 56.25f, 150, 56.25f}));
    EXPECT_EQ(strip.gradient, 1);
    EXPECT_FLOAT_EQ(strip.tint[3], 0.55f);
    EXPECT_FLOAT_EQ(strip.tint[1], 0.62f);
    for (const MosaicInstance& i : out) {
        EXPECT_EQ(i.stroke, 0);
        EXPECT_EQ(i.rotation, 0);
    }
}

TEST(MosaicInstancesTest, AHoveredCellGetsItsShadowFirstAndItsPosterStaysUnscaled) {
    EngineRig rig;
    rig.post(EngineRig::wallOf({4}));
    rig.frame();
    rig.engine->postPointer({160, 100});
    rig.frame();
    // The swell runs from 1 to 1.7, so this turns it into a lift from 0 to 1. The spring is still
    // moving after one frame, so the shadow is compared with the current lift and not with fixed
    // numbers.
    const float lift = (rig.engine->swell({0, 1}) - 1) / 0.70000005f;
    ASSERT_GT(lift, 0.01f);
    const auto& out = rig.gpu.lastInstances;
    // Four posters and one shadow. The hovered cell keeps its place in the list: its shadow is at
    // 1 and its poster at 2.
    ASSERT_EQ(out.size(), 5u);
    const MosaicInstance& shadow = out[1];
    EXPECT_EQ(shadow.rect, (MosaicRect{151, 4 * lift, 150, 225}));
    EXPECT_FLOAT_EQ(shadow.tint[3], 0.45f * lift);
    EXPECT_FLOAT_EQ(shadow.blur, 9 * lift);
    EXPECT_EQ(out[2].rect, (MosaicRect{151, 0, 150, 225}));
}

// The keyboard's focus is an accent ring on its poster, drawn last; the pointer's hover has none.
TEST(MosaicInstancesTest, TheKeyboardFocusIsARingOverItsPosterDrawnLast) {
    EngineRig rig;
    rig.post(EngineRig::wallOf({8}));
    rig.frame();
    rig.engine->postPointer({160, 100});
    rig.frame();
    for (const MosaicInstance& i : rig.gpu.lastInstances)
        EXPECT_EQ(i.stroke, 0);
    rig.engine->postKeyFocus(6); // the second of the second row
    rig.frame();
    const MosaicInstance& ring = rig.gpu.lastInstances.back();
    // The poster of film 6 starts at (151, 226). Starting 2 points up and left and being 4 larger
    // each way, the ring reaches 2 points past all four sides.
    EXPECT_EQ(ring.rect, (MosaicRect{151 - 2, 226 - 2, 150 + 4, 225 + 4}));
    EXPECT_EQ(ring.stroke, 4);
    EXPECT_EQ(ring.textured, 0);
    EXPECT_FLOAT_EQ(ring.tint[0], 0.9f);
    EXPECT_FLOAT_EQ(ring.tint[3], 1);
    int rings = 0;
    for (const MosaicInstance& i : rig.gpu.lastInstances)
        rings += i.stroke > 0;
    EXPECT_EQ(rings, 1);
}

// The collections wall's shape: 1280 points, five columns of 255.2 × 293, three cards over 24 points.
struct FanWall : EngineRig {
    // Five columns and four gaps of one point fill the width exactly, 5 × 255.2 + 4 = 1280, so
    // column n starts at n × 256.2.
    FanWall() : EngineRig(1280, 700, MosaicEngine::Fan{3, 24}, MosaicEngine::CellShape{267.5445f, 1.15f}) {}
    const MosaicInstance& at(std::size_t i) const { return gpu.lastInstances.at(i); }
};

TEST(MosaicInstancesTest, FansOpenRightUnlessTheRightmostColumnWouldPassTheWallsEdge) {
    FanWall rig;
    rig.post(EngineRig::wallOf({5}));
    rig.frame();
    ASSERT_EQ(rig.gpu.lastInstances.size(), 5u * 6); // a shadow and a card for each of three cards
    const MosaicFanGeometry g = MosaicWall::fanGeometry(3, 255.2f, 293 - 24);
    const float angle2 = 10 * kPi / 180;
    const float top = 293 - 24 - 5 - g.rise - g.cardH;

    // Column 3 (x 768.6): card 2 (the backmost, drawn first after its shadow) steps right, tilted right.
    const MosaicInstance& right = rig.at(3 * 6 + 1);
    EXPECT_NEAR(right.rect.x, 768.6f + 5 + 2 * g.spread, 1e-3);
    EXPECT_FLOAT_EQ(right.rect.y, top);
    EXPECT_FLOAT_EQ(right.rotation, angle2);
    // Column 4 (x 1024.8) is mirrored: its bottom-right corner stands at x + w - 5 - 2 * spread.
    const MosaicInstance& left = rig.at(4 * 6 + 1);
    EXPECT_FLOAT_EQ(left.rotation, -angle2);
    // One card width from the rect's x and y, along the tilt of -10 degrees, must end 5 points
    // plus two spreads inside the wall's edge at 1280, at the same height as an unmirrored card's
    // top.
    EXPECT_NEAR(left.rect.x + g.cardW * std::cos(angle2), 1024.8f + 255.2f - 5 - 2 * g.spread, 1e-3);
    EXPECT_NEAR(left.rect.y - g.cardW * std::sin(angle2), top, 1e-3);
    // Card 0 comes last and upright.
    EXPECT_EQ(rig.at(3 * 6 + 5).rotation, 0);
    EXPECT_NEAR(rig.at(3 * 6 + 5).rect.x, 768.6f + 5, 1e-3);
    EXPECT_FLOAT_EQ(rig.at(3 * 6 + 4).blur, 5); // its shadow
}

TEST(MosaicInstancesTest, AFanShowsItsCoversByCardKeyAndDarkensTheCardsBehind) {
    FanWall rig;
    rig.post(EngineRig::wallOf({2}));
    rig.arrive(1, 8, 8); // only the front cover of list 1
    rig.frame();
    // Cards are listed back to front, each after its shadow, so indices 1, 3 and 5 are cards 2, 1
    // and 0.
    const MosaicInstance& card1 = rig.at(3);
    const auto tint = mosaicPlaceholderTint(fanCardKey(1, 1));
    EXPECT_EQ(card1.textured, 0);
    // Brightness drops by 0.11 for each step back: 0.89 for card 1 and 0.78 for card 2. Only the
    // colour is scaled; alpha stays 1.
    EXPECT_FLOAT_EQ(card1.tint[0], tint[0] * 0.89f);
    EXPECT_FLOAT_EQ(card1.tint[2], tint[2] * 0.89f);
    EXPECT_EQ(card1.tint[3], 1);
    EXPECT_EQ(rig.at(5).textured, 1);

    rig.arrive(fanCardKey(1, 2), 8, 8);
    rig.frame();
    EXPECT_EQ(rig.at(1).textured, 1);
    EXPECT_FLOAT_EQ(rig.at(1).tint[0], 0.78f);
}

TEST(MosaicInstancesTest, AHoveredFanIsDrawnLastAndATinyCellDrawsNothing) {
    FanWall rig;
    MosaicEngine::PostedWall wall = EngineRig::wallOf({3});
    wall.films[0].inPlex = true;
    rig.post(wall);
    rig.frame();
    ASSERT_EQ(rig.gpu.lastInstances.size(), 9u + 6 + 6); // the list in Plex has a strip per card
    rig.engine->postPointer({100, 100});
    rig.frame();
    const auto& out = rig.gpu.lastInstances;
    EXPECT_EQ(out.back().gradient, 1); // the front card's strip of list 1, now on top
    EXPECT_GT(out.back().tint[3], 0.55f);

    EngineRig tiny(10, 600, MosaicEngine::Fan{3, 24}, MosaicEngine::CellShape{267.5445f, 1.15f});
    tiny.post(EngineRig::wallOf({3}));
    tiny.frame();
    EXPECT_TRUE(tiny.gpu.lastInstances.empty());
}

} // namespace
} // namespace qm
