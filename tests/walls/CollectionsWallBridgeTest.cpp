/*
 * Drives the bridge between dealt lists and the mosaic engine by hand, with fakes for the poster
 * loader and the preview source. A list goes in through deal(), the engine asks for its cards
 * while a frame runs, and a following tick answers with covers that a later frame uploads. Ticks
 * and frames therefore have to alternate, and an expectation placed a step too early would see the
 * old state. Counts of requests and texture writes show that nothing is asked for or baked twice,
 * which a look at the finished picture could not reveal.
 */
#include <gtest/gtest.h>

#include "walls/CollectionsWallRig.h"

namespace qm {
namespace {

using test::BridgeRig;
using test::listEntry;
using test::listRow;

TEST(CollectionsWallBridgeTest, FanFacesStartAtTheOffsetAndNeverRepeatAPlace) {
    const QStringList five{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
                           QStringLiteral("e")};
    // Offset 3 starts at "d" and wraps past the end: places 3, 4 and 0 give d, e, a.
    EXPECT_EQ(fanFaces(five, 3),
              (QStringList{QStringLiteral("d"), QStringLiteral("e"), QStringLiteral("a")}));
    // The offset may exceed the list: 3 modulo 2 is 1, so the fan starts at "b", then wraps to
    // "a". It stops at two faces, because a third would repeat "b".
    EXPECT_EQ(fanFaces(five.mid(0, 2), 3), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_TRUE(fanFaces({}, 1).isEmpty());
}

TEST(CollectionsWallBridgeTest, ListsDealtBeforeTheEngineArePostedByTheFirstTickAfterIt) {
    BridgeRig rig;
    // With no engine in the host, the tick has nowhere to post the wall. The bridge has to keep
    // the deal rather than drop it, since deal() is not called again below.
    rig.host.current = nullptr;
    rig.bridge.deal({listEntry(listRow("Popular", "top"), 0, /*subscribed*/ true),
                     listEntry(listRow("Top rated", "imdbRating"), 1)},
                    QStringLiteral("movie"));
    rig.bridge.tick();
    rig.frame();
    EXPECT_TRUE(rig.rig.engine->wall().films.empty());

    rig.host.current = rig.rig.engine.get();
    rig.bridge.tick();
    rig.frame();
    const auto& films = rig.rig.engine->wall().films;
    ASSERT_EQ(films.size(), 2u);
    // The key is hashed from the media type, the catalog and the genre, with "-" standing for a
    // row that has no genre. The row's title plays no part in it.
    EXPECT_EQ(films[0].key, mosaicKey(QStringLiteral("movie|top|-")));
    EXPECT_TRUE(films[0].inPlex);
    EXPECT_FALSE(films[1].inPlex);
}

TEST(CollectionsWallBridgeTest, TwoRowsOfOneListAreTwoCellsAndTheLaterEntryIsKnown) {
    BridgeRig rig;
    // Both rows have the catalog "top" and no genre, so they share one key although their titles
    // differ. The engine still gets two films, one for each place in the deal.
    rig.bridge.deal({listEntry(listRow("First", "top"), 0), listEntry(listRow("Second", "top"), 1)},
                    QStringLiteral("movie"));
    rig.frame();
    rig.bridge.tick();
    EXPECT_EQ(rig.rig.engine->wall().films.size(), 2u);
    ASSERT_EQ(rig.bridge.labels().size(), 2);
    // Entries are looked up by key, and the second entry replaced the first under the shared one.
    // Both cells therefore carry the later title, while their frames stay apart.
    EXPECT_EQ(rig.bridge.labels()[0].title, QStringLiteral("Second"));
    EXPECT_EQ(rig.bridge.labels()[1].title, QStringLiteral("Second"));
    // The second column starts one cell width plus the gap to the right: 255.2 + 1 = 256.2.
    EXPECT_FLOAT_EQ(rig.bridge.labels()[1].frame.x(), 256.2f);
}

TEST(CollectionsWallBridgeTest, CoversAreAskedForAtTheCardSizeAndDeliveredCardByCard) {
    BridgeRig rig;
    const QStringList covers{QStringLiteral("https://img.example/1.jpg"),
                             QStringLiteral("https://img.example/2.jpg"),
                             QStringLiteral("https://img.example/3.jpg")};
    const CollectionsWallEntry own =
        listEntry(listRow("Mine", "top", QStringLiteral("Drama")), 0, true, covers);
    rig.bridge.deal({own}, QStringLiteral("movie"));
    rig.frame();
    rig.tickAndFrame();
    ASSERT_FALSE(rig.posters.prefetched.isEmpty());
    for (const auto& [url, size] : rig.posters.prefetched)
        EXPECT_EQ(size, QSizeF(142, 213));    // 268 ÷ 1.2163386 tall, ÷ 1.5 wide
    EXPECT_TRUE(rig.previewsAsked.isEmpty()); // a list with covers of its own never asks for previews

    // Covers 0 and 2 arrive while 1 is still loading. With offset 0 the card number equals the
    // cover's index, so the hole must show at card 1 and must not hold back card 2.
    rig.posters.put(covers[0]);
    rig.posters.put(covers[2]);
    rig.tickAndFrame();
    const quint64 key = own.wallKey();
    EXPECT_TRUE(rig.hasCover(key, 0));
    EXPECT_FALSE(rig.hasCover(key, 1));
    EXPECT_TRUE(rig.hasCover(key, 2));

    // Still waiting for card 1, the list is served again each tick: the two cards it has are not baked
    // again at the same width.
    const int writes = rig.rig.gpu.writes;
    rig.tickAndFrame();
    rig.tickAndFrame();
    EXPECT_EQ(rig.rig.gpu.writes, writes);
    rig.posters.put(covers[1]);
    rig.tickAndFrame();
    EXPECT_TRUE(rig.hasCover(key, 1));
    // Exactly one more write: the late cover is uploaded for its own card, and the two cards
    // already delivered are left alone.
    EXPECT_EQ(rig.rig.gpu.writes, writes + 1);
}

TEST(CollectionsWallBridgeTest, AListWithoutCoversShowsItsPreviewsFromItsOffsetOrStaysAPlaceholder) {
    BridgeRig rig;
    const CollectionsWallEntry two = listEntry(listRow("Popular", "top"), 0);
    const CollectionsWallEntry none = listEntry(listRow("Top rated", "imdbRating"), 1);
    // Only the first list gets an answer; the other one's preview comes back empty, which is the
    // second case of this test.
    rig.previewAnswers.insert(
        two.listKey(), {QStringLiteral("https://img.example/p1"), QStringLiteral("https://img.example/p2")});
    rig.posters.put(QStringLiteral("https://img.example/p1"));
    rig.posters.put(QStringLiteral("https://img.example/p2"));
    rig.bridge.deal({two, none}, QStringLiteral("movie"));
    rig.frame();
    rig.tickAndFrame();
    EXPECT_TRUE(rig.hasCover(two.wallKey(), 0));
    EXPECT_TRUE(rig.hasCover(two.wallKey(), 1));
    // Two previews fill two cards. The third stays empty because a fan does not repeat a face to
    // fill itself up.
    EXPECT_FALSE(rig.hasCover(two.wallKey(), 2));

    // An empty preview: reported missing, so the engine stops asking for that list, and the bridge asks
    // the catalog again only once the list's preview is due.
    EXPECT_EQ(rig.previewsAsked.count(none.listKey()), 1);
    // The ticks give the bridge a hundred chances to ask the catalog again, and the frames after
    // them give the engine time to repeat its own request. Neither may happen once the preview is
    // reported missing.
    for (int tick = 0; tick < 100; ++tick)
        rig.bridge.tick();
    rig.rig.frames(120);
    const auto asked = rig.rig.wanted();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), none.wallKey()), 0);
    EXPECT_EQ(rig.previewsAsked.count(none.listKey()), 1);

    // A new answer alone changes nothing; previewDue() is what lets the bridge ask a second time.
    // This list has offset 1 but a single preview, and 1 modulo 1 is 0, so that face lands on card
    // 0.
    rig.previewAnswers.insert(none.listKey(), {QStringLiteral("https://img.example/p2")});
    rig.bridge.previewDue(none.listKey());
    rig.tickAndFrame();
    rig.tickAndFrame();
    EXPECT_EQ(rig.previewsAsked.count(none.listKey()), 2);
    EXPECT_TRUE(rig.hasCover(none.wallKey(), 0));
}

TEST(CollectionsWallBridgeTest, ACoverThatNeverLoadsIsAskedForOnceAMinuteAndTheOtherCardsStayAsTheyAre) {
    BridgeRig rig;
    const QStringList covers{QStringLiteral("https://img.example/broken.jpg"),
                             QStringLiteral("https://img.example/2.jpg"),
                             QStringLiteral("https://img.example/3.jpg")};
    rig.posters.put(covers[1]);
    rig.posters.put(covers[2]);
    const CollectionsWallEntry own = listEntry(listRow("Mine", "top"), 0, true, covers);
    rig.bridge.deal({own}, QStringLiteral("movie"));
    rig.frame();
    rig.tickAndFrame();
    ASSERT_TRUE(rig.hasCover(own.wallKey(), 1));
    const int writes = rig.rig.gpu.writes;
    const auto brokenAsks = [&] {
        return std::count_if(rig.posters.prefetched.begin(), rig.posters.prefetched.end(),
                             [&](const auto& ask) { return ask.first == QUrl(covers[0]); });
    };
    // Ten seconds of ticks, the engine asking for the front card every 1.5 s meanwhile.
    for (int i = 0; i < 200; ++i) {
        rig.clock.advance(std::chrono::milliseconds(50));
        rig.bridge.tick();
        // Bakes run through a shared queue, so it is drained between tick and frame. A needless
        // second bake of card 1 or 2 would then be ready for this frame and show up in the write
        // count.
        MosaicBakeQueue::shared().drain();
        rig.frame(0.05);
    }
    EXPECT_EQ(brokenAsks(), 1);
    EXPECT_EQ(rig.rig.gpu.writes, writes) << "cards 1 and 2 baked and uploaded again";
    // The loop above has used 200 × 50 ms = 10 s; another 50 s completes the minute, after which
    // the broken cover may be requested a second time.
    rig.clock.advance(std::chrono::seconds(50));
    rig.tickAndFrame();
    EXPECT_EQ(brokenAsks(), 2);
}

TEST(CollectionsWallBridgeTest, ALostCoverIsDealtAgainWhenTheEngineAsksAgain) {
    BridgeRig rig;
    const QStringList covers{QStringLiteral("https://img.example/1.jpg"),
                             QStringLiteral("https://img.example/2.jpg"),
                             QStringLiteral("https://img.example/3.jpg")};
    for (const QString& url : covers)
        rig.posters.put(url);
    const CollectionsWallEntry own = listEntry(listRow("Mine", "top"), 0, true, covers);
    rig.bridge.deal({own}, QStringLiteral("movie"));
    rig.frame();
    rig.tickAndFrame();
    ASSERT_TRUE(rig.hasCover(own.wallKey(), 2));

    // The textures go (a new GL context): the engine asks for the list again after 1.5 s.
    rig.rig.engine->renderer().loseDevice();
    ASSERT_TRUE(rig.rig.engine->renderer().restoreDevice());
    // One frame of 1.6 s steps over the 1.5 s the engine waits before asking again. The bridge has
    // already dealt these cards at this width, so it must treat the new request as a loss and not
    // skip them as delivered.
    rig.frame(1.6);
    rig.tickAndFrame();
    for (int card = 0; card < 3; ++card)
        EXPECT_TRUE(rig.hasCover(own.wallKey(), card)) << card;
}

TEST(CollectionsWallBridgeTest, TheHoverWaitsThreeTicksInAGapAndGoesAtOnceWhenTheWallScrolls) {
    BridgeRig rig;
    QList<CollectionsWallEntry> lists;
    // The genre is the running number, which gives each list a key of its own and lets the hover
    // check below tell which one was hit.
    for (int i = 0; i < 12; ++i)
        lists.append(listEntry(listRow("List", "top", QString::number(i)), i));
    rig.bridge.deal(lists, QStringLiteral("movie"));
    rig.frame();
    rig.rig.engine->postPointer({100, 100});
    // The order matters: the engine works out the hover in its frame, and the bridge picks it up
    // in the tick that follows.
    rig.frame();
    rig.bridge.tick();
    ASSERT_TRUE(rig.bridge.hover());
    EXPECT_EQ(rig.bridge.hover()->entry.row.genre, QStringLiteral("0"));
    EXPECT_EQ(rig.bridge.hover()->rect, QRectF(0, 0, 255.2f, 293));

    // The first cell ends at 255.2 and the second starts at 256.2, so x = 255.7 is over neither.
    rig.rig.engine->postPointer({255.7f, 100}); // the gap beside it
    rig.frame();
    for (int tick = 0; tick < 3; ++tick) {
        rig.bridge.tick();
        EXPECT_TRUE(rig.bridge.hover()) << tick;
    }
    // The fourth tick in the gap ends the hover. The three ticks of grace keep it from flickering
    // while the pointer crosses from one cell to the next.
    rig.bridge.tick();
    EXPECT_FALSE(rig.bridge.hover());

    rig.rig.engine->postPointer({100, 100});
    rig.frame();
    rig.bridge.tick();
    ASSERT_TRUE(rig.bridge.hover());
    rig.rig.engine->postScroll(20, false);
    rig.frame();
    // No tick runs between the scroll and this check: the hover goes with the engine's frame
    // itself, since its rectangle would no longer match the moved cell.
    EXPECT_FALSE(rig.bridge.hover());
    EXPECT_DOUBLE_EQ(rig.bridge.labelScroll(), 20);
}

TEST(CollectionsWallBridgeTest, LabelsStandInTheCellsOfTheRowsOnScreen) {
    BridgeRig rig;
    QList<CollectionsWallEntry> lists;
    for (int i = 0; i < 7; ++i)
        lists.append(listEntry(listRow("L", "top", QString::number(i)), i));
    // A title of its own marks the list at index 5. Five columns fit in a row, so it is the first
    // one to wrap, and its top is one cell height plus the gap: 293 + 1 = 294.
    lists[5].row.title = QStringLiteral("Sixth");
    rig.bridge.deal(lists, QStringLiteral("movie"));
    rig.frame();
    rig.bridge.tick();
    ASSERT_EQ(rig.bridge.labels().size(), 7);
    const auto& sixth = rig.bridge.labels()[5];
    EXPECT_EQ(sixth.title, QStringLiteral("Sixth"));
    EXPECT_EQ(sixth.frame, QRectF(0, 294, 255.2f, 293)); // row 1, column 0
}

TEST(CollectionsWallBridgeTest, AHiddenWallLeavesItsRequestsUnanswered) {
    BridgeRig rig;
    const CollectionsWallEntry list = listEntry(listRow("Popular", "top"), 0);
    rig.bridge.deal({list}, QStringLiteral("movie"));
    rig.frame();
    rig.host.showing = false;
    rig.bridge.tick();
    EXPECT_TRUE(rig.previewsAsked.isEmpty());
    // The request is still waiting in the engine after the tick, so it can be answered when the
    // wall shows again. Taking it without an answer would lose it.
    EXPECT_EQ(rig.rig.wanted(), (std::vector<quint64>{list.wallKey()}));
}

// A wall at rest is polled once a second, not 20 times: nothing from the engine, no list under the
// pointer, the labels where they were. The engine's frames at rest do not wake it; the pointer on a list
// brings the full rate back.
TEST(CollectionsWallBridgeTest, AWallAtRestIsPolledOnceASecondUntilThePointerComesOntoAList) {
    // Built by hand instead of with BridgeRig, because this test switches the bridge's own polling
    // on and looks at its interval.
    test::EngineRig rig{1280, 700, CollectionsWallBridge::kFan, CollectionsWallBridge::kCellShape};
    test::FakeHost host; // no widget: polled from the start
    host.current = rig.engine.get();
    test::FakePosters posters;
    VirtualClock clock;
    CollectionsWallBridge bridge{host, posters, {}, clock, /*poll*/ true};
    bridge.deal({listEntry(listRow("Popular", "top"), 0)}, QStringLiteral("movie"));
    EXPECT_EQ(bridge.pollInterval(), CollectionsWallBridge::kPollMs);
    // One quiet tick short of the limit the full rate still holds; the next tick is the one that
    // slows it down.
    for (int i = 0; i < CollectionsWallBridge::kQuietTicksBeforeRest - 1; ++i)
        bridge.tick();
    EXPECT_EQ(bridge.pollInterval(), CollectionsWallBridge::kPollMs);
    bridge.tick();
    EXPECT_EQ(bridge.pollInterval(), CollectionsWallBridge::kRestingPollMs);
    rig.frame(1.0 / 60);
    host.frameTick();
    EXPECT_EQ(bridge.pollInterval(), CollectionsWallBridge::kRestingPollMs);
    // The hover must exist in the engine before the host reports a frame, as frameTick() is where
    // the resting bridge notices it. Hence the frames and the assertion in between.
    rig.engine->postPointer({100, 100});
    for (int i = 0; i < 3; ++i)
        rig.frame(1.0 / 60);
    ASSERT_TRUE(rig.engine->hover());
    host.frameTick();
    EXPECT_EQ(bridge.pollInterval(), CollectionsWallBridge::kPollMs);
}

} // namespace
} // namespace qm
