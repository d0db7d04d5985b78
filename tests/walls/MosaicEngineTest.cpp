#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "walls/EngineRig.h"

namespace qm {
namespace {

using test::EngineRig;
using test::MiB;

// 100 films: 25 rows of 4, 5650 points tall, so 5050 points of scroll in a 600-point view.
constexpr float kEnd = 5050;

TEST(MosaicEngineTest, FirstFrameStepsAnEighthAndAStallOnlyASixtiethButCountsLate) {
    EngineRig rig;
    rig.post(EngineRig::wallOf({100}));
    rig.engine->postScroll(10, true);
    rig.frame();
    const float v = 10 * 120 * 0.3f;
    EXPECT_NEAR(rig.scrollY(), 10 + v / 120, 1e-3);

    rig.frame(0.5);
    const float afterFirst = v * std::pow(0.02f, 1.0f / 120);
    EXPECT_NEAR(rig.scrollY(), 10 + v / 120 + afterFirst / 60, 1e-3);
    const MosaicStats stats = rig.engine->stats();
    EXPECT_EQ(stats.frames, 2u);
    EXPECT_EQ(stats.late, 1u);
    EXPECT_FLOAT_EQ(stats.worstMs, 500);
}

TEST(MosaicEngineTest, OnlyTheLastWallPostedBeforeAFrameIsInstalled) {
    EngineRig rig;
    rig.post(EngineRig::wallOf({5}, QStringLiteral("a")));
    rig.post(EngineRig::wallOf({7}, QStringLiteral("b")));
    rig.frame();
    EXPECT_EQ(rig.engine->wall().films.size(), 7u);
}

TEST(MosaicEngineTest, TheSameScopeKeepsTheSameFilmInViewWhenFilmsArriveAbove) {
    EngineRig rig;
    rig.post(EngineRig::wallOf({40}));
    rig.frame();
    rig.scrollBy(1130); // row 5's top: film 21
    ASSERT_FLOAT_EQ(rig.scrollY(), 1130);

    MosaicEngine::PostedWall grown = EngineRig::wallOf({8}, QStringLiteral("s"), false, 101);
    const MosaicEngine::PostedWall old = EngineRig::wallOf({40});
    grown.chapters.push_back({40, 8});
    grown.films.insert(grown.films.end(), old.films.begin(), old.films.end());
    rig.post(grown);
    rig.frame();
    EXPECT_FLOAT_EQ(rig.scrollY(), 1130 + 2 * 226);
}

TEST(MosaicEngineTest, EachOfTheLastEightScopesKeepsItsPlace) {
    for (const int others : {7, 9}) {
        for (const bool opensAtEnd : {false, true}) {
            SCOPED_TRACE(testing::Message() << others << " other scopes, opensAtEnd " << opensAtEnd);
            EngineRig rig;
            rig.post(EngineRig::wallOf({100}, QStringLiteral("A")));
            rig.frame();
            rig.scrollBy(1130);
            for (int i = 0; i < others; ++i) {
                rig.post(EngineRig::wallOf({100}, QStringLiteral("other %1").arg(i)));
                rig.frame();
                rig.scrollBy(-rig.scrollY()); // each other scope is left at its top
            }
            rig.post(EngineRig::wallOf({100}, QStringLiteral("A"), opensAtEnd));
            rig.frame();
            const float expected = others == 7 ? 1130 : (opensAtEnd ? kEnd : 0);
            EXPECT_FLOAT_EQ(rig.scrollY(), expected);
        }
    }
}

TEST(MosaicEngineTest, AWallThatOpensAtItsEndStaysThereWhenItGrowsOrIsResized) {
    EngineRig rig;
    rig.post(EngineRig::wallOf({100}, QStringLiteral("s"), true));
    rig.frame();
    EXPECT_FLOAT_EQ(rig.scrollY(), kEnd);
    rig.scrollBy(-0.5f); // within a point of the end
    rig.post(EngineRig::wallOf({120}, QStringLiteral("s"), true));
    rig.frame();
    EXPECT_FLOAT_EQ(rig.scrollY(), 30 * 226 - 600);

    rig.engine->postSize({760, 600, 1, 0}); // five columns
    rig.frame();
    EXPECT_EQ(rig.engine->wall().columns, 5);
    EXPECT_FLOAT_EQ(rig.scrollY(), rig.engine->wall().contentHeight - 600);

    rig.scrollBy(-300); // away from the end: the film at the top stays
    const float away = rig.scrollY();
    rig.post(EngineRig::wallOf({130}, QStringLiteral("s"), true));
    rig.frame();
    EXPECT_FLOAT_EQ(rig.scrollY(), away);
    EXPECT_LT(rig.scrollY(), rig.engine->wall().contentHeight - 601);
}

TEST(MosaicEngineTest, TheTopInsetCountsOnlyOnAFanWallAndOnlyWhenItMovesOverHalfAPoint) {
    EngineRig plain;
    plain.post(EngineRig::wallOf({8}));
    plain.engine->postSize({603, 600, 1, 40});
    plain.frame();
    EXPECT_EQ(plain.engine->published().topInset, 0);
    EXPECT_EQ(plain.engine->wall().blockTop[0], 0);

    EngineRig fan(603, 600, MosaicEngine::Fan{3, 24});
    fan.post(EngineRig::wallOf({8}));
    fan.engine->postSize({603, 600, 1, 30});
    fan.frame();
    EXPECT_EQ(fan.engine->wall().blockTop[0], 30);
    fan.engine->postSize({603, 600, 1, 30.4f});
    fan.frame();
    EXPECT_EQ(fan.engine->wall().blockTop[0], 30);
    fan.engine->postSize({603, 600, 1, 31});
    fan.frame();
    EXPECT_EQ(fan.engine->wall().blockTop[0], 31);
}

TEST(MosaicEngineTest, ArrivalsQueueAtMost24MiBAndAFrameWritesAtMostItsShare) {
    EngineRig rig;
    const qint64 before = rig.gpu.writtenBytes;
    for (quint64 key = 1; key <= 30; ++key)
        rig.arrive(key, 512, 512); // 1 MiB each
    rig.frame();
    EXPECT_EQ(rig.engine->renderer().entry(6), nullptr); // the six oldest were dropped
    EXPECT_NE(rig.engine->renderer().entry(7), nullptr);
    EXPECT_EQ(rig.engine->renderer().entry(8), nullptr);
    EXPECT_EQ(rig.gpu.writtenBytes - before, MosaicEngine::kUploadPerFrameBytes);
    EXPECT_EQ(rig.engine->queuedBytes(), 23 * MiB);
    EXPECT_EQ(rig.engine->stats().queuedMB, 23u);
    rig.frames(23);
    EXPECT_EQ(rig.engine->renderer().textureCount(), 24u);
    EXPECT_EQ(rig.engine->queuedBytes(), 0);
}

TEST(MosaicEngineTest, APosterLargerThanAFramesShareLandsOverFramesWhileTheSoftOneStaysShown) {
    EngineRig rig;
    rig.post(EngineRig::wallOf({4}));
    rig.arrive(1, 75, 112, /*soft*/ true);
    rig.frame();
    const MosaicTextureId soft = rig.engine->renderer().texture(1);
    ASSERT_NE(soft, 0u);

    rig.arrive(1, 1024, 768); // 3 MiB: three frames
    const qint64 before = rig.gpu.writtenBytes;
    for (int frame = 1; frame <= 2; ++frame) {
        rig.frame();
        EXPECT_EQ(rig.gpu.writtenBytes - before, frame * MosaicEngine::kUploadPerFrameBytes);
        EXPECT_EQ(rig.engine->renderer().texture(1), soft) << frame;
        const auto drawn = rig.gpu.instanceTextures();
        EXPECT_NE(std::find(drawn.begin(), drawn.end(), soft), drawn.end()) << frame;
    }
    // A wall dealt again meanwhile starts the poster again, from its first row, and loses none of it.
    rig.post(EngineRig::wallOf({4}));
    rig.frames(3);
    EXPECT_EQ(rig.engine->queuedBytes(), 0);
    const MosaicRenderer::Entry* sharp = rig.engine->renderer().entry(1);
    ASSERT_NE(sharp, nullptr);
    EXPECT_FALSE(sharp->soft);
    EXPECT_EQ(rig.gpu.live.at(sharp->texture).rowsWritten, 768 + 512);
}

TEST(MosaicEngineTest, WithTexturesMadeAheadAFrameMakesNoneAndPostersWaitForThePoolWithoutBeingAskedAgain) {
    EngineRig rig;
    rig.engine->renderer().setTexturesAhead(true);
    rig.post(EngineRig::wallOf({4}));
    rig.frame();
    EXPECT_EQ(rig.wanted(), (std::vector<quint64>{1, 2, 3, 4}));
    rig.arrive(1, 150, 225);
    rig.arrive(2, 150, 225);
    const int made = rig.gpu.makes;
    rig.frames(120);
    EXPECT_EQ(rig.gpu.makes, made);
    EXPECT_EQ(rig.engine->renderer().entry(1), nullptr);
    // Two seconds on, the posters still waiting are not asked for again; the others are.
    EXPECT_EQ(rig.wanted(), (std::vector<quint64>{3, 4}));

    // Between frames: one texture; the frame begins one poster, the other waits for the next texture.
    ASSERT_TRUE(rig.engine->renderer().prepareTexture(MosaicEngine::kUploadPerFrameBytes));
    rig.frame();
    EXPECT_NE(rig.engine->renderer().entry(1), nullptr);
    EXPECT_EQ(rig.engine->renderer().entry(2), nullptr);
    EXPECT_EQ(rig.engine->queuedBytes(), 150 * 225 * 4);

    // The stock is two frames' share (two frames of 1 MiB in 135,000-byte posters).
    int prepared = 0;
    while (rig.engine->renderer().prepareTexture(MosaicEngine::kUploadPerFrameBytes))
        ++prepared;
    EXPECT_EQ(prepared, 16);
    rig.frame();
    EXPECT_EQ(rig.gpu.makes, made + 17);
    EXPECT_NE(rig.engine->renderer().entry(2), nullptr);
    EXPECT_EQ(rig.engine->renderer().pooledCount(), 15u);
}

TEST(MosaicEngineTest, APosterWrittenIntoATextureMadeAheadDrawsNoFrameUntilItLands) {
    EngineRig rig;
    rig.engine->renderer().setTexturesAhead(true);
    rig.post(EngineRig::wallOf({4}));
    rig.frames(2);
    rig.arrive(1, 1024, 768); // 3 MiB: three frames
    rig.frame();
    ASSERT_TRUE(rig.engine->renderer().prepareTexture(MosaicEngine::kUploadPerFrameBytes));
    const int presents = rig.gpu.presents;
    rig.frames(2);
    EXPECT_EQ(rig.gpu.presents, presents) << "a wall at rest drawn again for a texture nobody sees";
    rig.frame();
    EXPECT_EQ(rig.gpu.presents, presents + 1);
    EXPECT_NE(rig.engine->renderer().entry(1), nullptr);
}

TEST(MosaicEngineTest, AMissingKeyIsNotAskedForAgainWhileItStaysOnTheWall) {
    EngineRig rig;
    rig.post(EngineRig::wallOf({4}));
    rig.frame();
    EXPECT_EQ(rig.wanted(), (std::vector<quint64>{1, 2, 3, 4}));
    rig.engine->postMissing(2);
    rig.frames(120);
    EXPECT_EQ(rig.wanted(), (std::vector<quint64>{1, 3, 4}));

    MosaicEngine::PostedWall without = EngineRig::wallOf({3});
    without.films = {{1, false}, {3, false}, {4, false}};
    rig.post(without);
    rig.frame();
    rig.post(EngineRig::wallOf({4}));
    rig.frame();
    EXPECT_EQ(rig.wanted(), (std::vector<quint64>{2}));
}

TEST(MosaicEngineTest, HoverIsPublishedOnlyWhileThePointerIsOnACell) {
    EngineRig rig;
    rig.post(EngineRig::wallOf({100}));
    rig.frame();
    rig.engine->postPointer({160, 100});
    rig.frame();
    const auto hover = rig.engine->hover();
    ASSERT_TRUE(hover);
    EXPECT_EQ(hover->key, 2u);
    EXPECT_DOUBLE_EQ(hover->x, 151);
    EXPECT_DOUBLE_EQ(hover->w, 150);

    rig.engine->postPointer({150.5f, 100}); // the gap
    rig.frame();
    EXPECT_FALSE(rig.engine->hover());
    EXPECT_EQ(rig.engine->published().hoverKey, 0u);

    rig.engine->postPointer({160, 100});
    rig.frame();
    rig.scrollBy(400); // scrolling drops the hover
    EXPECT_FALSE(rig.engine->hover());
}

TEST(MosaicEngineTest, QueuedCoversOfBackCardsSurviveANewWall) {
    // A fan wall of three lists; the covers of list 1 come behind 8 MiB of other covers, so the back
    // card's cover is still queued when the wall is dealt again (a frame writes 1 MiB).
    EngineRig rig(603, 600, MosaicEngine::Fan{3, 24});
    rig.post(EngineRig::wallOf({3}));
    rig.frame();
    for (int i = 0; i < 8; ++i)
        rig.arrive(fanCardKey(2, i % 3) ^ (quint64(i / 3) << 40), 512, 512);
    const quint64 backCard = fanCardKey(1, 2);
    rig.arrive(backCard, 64, 64);
    rig.frame();
    ASSERT_EQ(rig.engine->renderer().entry(backCard), nullptr);
    ASSERT_GT(rig.engine->queuedBytes(), 0);

    rig.post(EngineRig::wallOf({3}));
    rig.frames(8);
    EXPECT_NE(rig.engine->renderer().entry(backCard), nullptr);
}

TEST(MosaicEngineTest, ACellGlidesFromItsOldPlaceWhenTheWallChanges) {
    EngineRig rig;
    rig.post(EngineRig::wallOf({8}));
    rig.frame();
    MosaicEngine::PostedWall shifted = EngineRig::wallOf({9});
    shifted.films.insert(shifted.films.begin(), {100, false});
    shifted.films.pop_back();
    rig.post(shifted); // film 1 moves from column 0 to column 1

    const auto xOf = [&](quint64 key) {
        const auto tint = mosaicPlaceholderTint(key);
        for (const MosaicInstance& i : rig.gpu.lastInstances)
            if (i.tint[0] == tint[0] && i.tint[1] == tint[1] && i.tint[2] == tint[2]) return i.rect.x;
        return -1.0f;
    };
    rig.frame();
    EXPECT_FLOAT_EQ(xOf(1), 0);
    EXPECT_FLOAT_EQ(xOf(100), 0); // new on screen: in place at once
    rig.frame(0.14);
    EXPECT_FLOAT_EQ(xOf(1), 151 - 151 * 0.125f);
    rig.frame(0.15);
    EXPECT_FLOAT_EQ(xOf(1), 151);
}

TEST(MosaicEngineTest, StatisticsAndTheKeysInView) {
    EngineRig rig;
    EXPECT_FALSE(rig.engine->visibleKeyRange());
    rig.post(EngineRig::wallOf({100}));
    rig.frames(14, 1.0 / 120);
    rig.frame(1.0 / 60); // over 12.5 ms: late
    const MosaicStats stats = rig.engine->stats();
    EXPECT_EQ(stats.frames, 15u);
    EXPECT_EQ(stats.late, 1u);
    EXPECT_NEAR(stats.p50Ms, 1000.0 / 120, 1e-3);
    EXPECT_EQ(stats.visible, 16u); // rows 0 to 2 in view and one row below
    EXPECT_EQ(rig.engine->visibleKeyRange(), std::make_pair(quint64(1), quint64(12)));
}

// Two engines on one script: one framed at every refresh, the other only while it is not at rest, then
// again once its doorbell rings or the time its rest named has come, as the view's clock drives it. Both
// present the same frames, ask for the same posters and hover the same cells at the same refreshes.
TEST(MosaicEngineTest, ALoopThatSleepsWhileTheWallRestsDrawsAndAsksAsOneThatNeverStops) {
    EngineRig always;
    EngineRig sleeper;
    int rings = 0;
    sleeper.engine->setDoorbell([&] { ++rings; });
    const std::map<int, std::function<void(EngineRig&)>> script{
        {0, [](EngineRig& r) { r.post(EngineRig::wallOf({60})); }},
        {5,
         [](EngineRig& r) {
             for (quint64 key = 1; key <= 10; ++key)
                 r.arrive(key, 150, 225);
         }},
        {8, [](EngineRig& r) { r.engine->postMissing(11); }},
        {40,
         [](EngineRig& r) {
             r.engine->postPointer({75, 100});
         }},
        {90, [](EngineRig& r) { r.engine->postPointerLeft(); }},
        {150, [](EngineRig& r) { r.engine->postWheelRows(2); }},
        {220,
         [](EngineRig& r) {
             r.engine->postScroll(-30, false);
             r.engine->postScroll(-30, true); // a gesture's end: it coasts
         }},
        {260,
         [](EngineRig& r) {
             r.engine->postSize({503, 500, 1, 0});
         }},
        {280, [](EngineRig& r) { r.post(EngineRig::wallOf({30}, QStringLiteral("s"), false, 5)); }},
        {290, [](EngineRig& r) { r.arrive(30, 150, 225); }},
        {300,
         [](EngineRig& r) {
             r.engine->postPointer({160, 100});
         }},
        {320, [](EngineRig& r) { r.engine->setMenuOpening(); }},
        {330, [](EngineRig& r) { r.engine->postPointerLeft(); }},
    };
    bool asleep = false;
    std::optional<double> alarm;
    int slept = 0;
    for (int i = 0; i < 1500; ++i) {
        if (const auto step = script.find(i); step != script.end()) {
            step->second(always);
            step->second(sleeper);
        }
        always.frame();
        sleeper.t = always.t;
        if (asleep && (rings > 0 || (alarm && sleeper.t + 1e-9 >= *alarm))) {
            asleep = false;
            sleeper.engine->resume(1.0 / 60);
        }
        rings = 0;
        if (asleep) {
            ++slept;
        } else {
            sleeper.engine->frame();
            if (const std::optional<MosaicEngine::Rest> rest = sleeper.engine->rest()) {
                asleep = true;
                alarm = rest->wakeIn ? std::optional<double>(sleeper.t + *rest->wakeIn) : std::nullopt;
            }
        }
        ASSERT_EQ(always.gpu.presents, sleeper.gpu.presents) << "refresh " << i;
        ASSERT_EQ(always.gpu.lastInstances, sleeper.gpu.lastInstances) << "refresh " << i;
        ASSERT_EQ(always.gpu.instanceTextures(), sleeper.gpu.instanceTextures()) << "refresh " << i;
        ASSERT_EQ(always.engine->takeEvents(), sleeper.engine->takeEvents()) << "refresh " << i;
        if (i == 1200) EXPECT_TRUE(sleeper.engine->hover()); // held while the menu is up
    }
    EXPECT_GT(slept, 1000);               // of 1500 refreshes
    EXPECT_FALSE(always.engine->hover()); // the menu's hold of 15 s ran out while the loop slept
}

// A loop woken after a long sleep steps its first frame by its refresh interval and counts it in time.
TEST(MosaicEngineTest, TheFirstFrameAfterASleepStepsByTheRefreshIntervalAndIsNotLate) {
    EngineRig rig;
    rig.post(EngineRig::wallOf({100}));
    rig.frames(3, 1.0 / 120);
    rig.engine->postScroll(10, false);
    rig.engine->resume(1.0 / 120);
    rig.frame(30);
    EXPECT_EQ(rig.engine->stats().late, 0u);
    EXPECT_FLOAT_EQ(rig.engine->scroll().velocity, 10 * 120 * 0.3f); // as over a 120th
}

} // namespace
} // namespace qm
