#include <gtest/gtest.h>

#include "browse/BrowseWorld.h"
#include "browse/FakeImageHost.h"
#include "walls/MosaicGPUTexture.h"

namespace qm::test {
namespace {

TEST(MosaicGPUBridge, AWallPostedBeforeTheEngineIsHeldAndPostedByTheFirstTickAfterIt) {
    BrowseWorld w;
    bool engine = false;
    MosaicGPUBridge::Options o;
    o.engine = [&]() -> MosaicEngine* { return engine ? w.rig.engine.get() : nullptr; };
    o.isShowing = [] { return true; };
    o.time = [&] { return w.rig.t; };
    o.startPoll = false;
    MosaicGPUBridge bridge(o);
    bridge.setStore(w.store.get());
    bridge.setWall(w.store->chapters({}), {});
    EXPECT_TRUE(bridge.hasHeldWall());
    EXPECT_TRUE(bridge.films().isEmpty());
    engine = true;
    bridge.tick();
    EXPECT_FALSE(bridge.hasHeldWall());
    EXPECT_EQ(bridge.films().size(), 40);
    w.rig.frame();
    EXPECT_EQ(w.rig.engine->wall().films.size(), 40u);
}

TEST(MosaicGPUBridge, ScopeIsTheSearchOrAHyphenAndTheFilter) {
    BrowseWorld w;
    EXPECT_EQ(w.bridge->scopeKey(), QStringLiteral("-|all"));
    w.store->setWallFilter(WallFilter::Watchlist);
    w.store->applySearch(QStringLiteral("dune"));
    EXPECT_EQ(w.bridge->scopeKey(), QStringLiteral("dune|watchlist"));
    MosaicGPUBridge::Options o;
    o.startPoll = false;
    o.engine = [] { return nullptr; };
    EXPECT_EQ(MosaicGPUBridge(o).scopeKey(), QString());
}

// A poster request is answered soft at once when only the soft copy is cached, sharp once it arrives;
// the soft copy goes once, the ask is recorded once, and the film without a poster is reported missing.
TEST(MosaicGPUBridge, PostersLoadSoftThenSharp) {
    BrowseWorld w(12);
    std::vector<PlaygroundFilm> films = w.store->films();
    films.push_back(wallFilm(QStringLiteral("tt999"), 20300101, QStringLiteral("movie"), false));
    w.store->setFilms(films);
    w.feed();
    w.rig.frames(3);
    const QSizeF cell = w.cell();
    ASSERT_GT(cell.width(), 1);
    const QString id = w.store->films().front().id();
    const quint64 key = mosaicKey(id);
    ui::ImageCache::soft().insert(ui::ImageCache::softKey(w.link(id), cell), BrowseWorld::poster(Qt::red, {33, 50}), 1);

    w.bridge->tick(); // the engine's first requests
    EXPECT_TRUE(w.bridge->softServed().contains(key));
    EXPECT_TRUE(w.bridge->pendingSet().contains(key));
    const auto asks = std::count_if(w.bridge->pending().begin(), w.bridge->pending().end(),
                                    [&](const auto& a) { return a.key == key; });
    EXPECT_EQ(asks, 1);
    EXPECT_TRUE(std::any_of(w.prefetches.begin(), w.prefetches.end(),
                            [&](const auto& p) { return p.url == w.link(id) && p.size == cell; }));
    // The film without a poster is never prefetched: the engine is told to stop asking.
    EXPECT_FALSE(std::any_of(w.prefetches.begin(), w.prefetches.end(),
                             [](const auto& p) { return p.url.toString().contains(QStringLiteral("tt999")); }));
    w.settle();
    ASSERT_NE(w.rig.engine->renderer().entry(key), nullptr);
    EXPECT_TRUE(w.rig.engine->renderer().entry(key)->soft);

    // A second request for the same film sends nothing new and adds no ask.
    const std::size_t pendingBefore = w.bridge->pending().size();
    w.rig.t += 3;
    w.step();
    EXPECT_EQ(w.bridge->pending().size(), pendingBefore);

    ui::ImageCache::shared().insert(ui::ImageCache::key(w.link(id), cell), BrowseWorld::poster(Qt::blue), 1);
    w.bridge->retryPending(); // what an arrival notice runs
    EXPECT_FALSE(w.bridge->pendingSet().contains(key));
    EXPECT_FALSE(w.bridge->softServed().contains(key));
    w.settle();
    EXPECT_TRUE(w.rig.engine->renderer().hasSharp(key));
}

// The whole road: the bridge prefetches from the image host, the loader's arrival notice retries the
// asks, and the engine ends up holding every poster on screen sharp.
TEST(MosaicGPUBridge, PostersArriveFromTheImageHost) {
    FakeImageHost host;
    BrowseWorld w(0);
    MosaicGPUBridge::Options o;
    o.engine = [&] { return w.rig.engine.get(); };
    o.isShowing = [] { return true; };
    o.time = [&] { return w.rig.t; };
    o.startPoll = false;
    MosaicGPUBridge bridge(o);
    bridge.setStore(w.store.get());
    std::vector<PlaygroundFilm> films;
    for (int i = 0; i < 6; ++i) {
        PlaygroundFilm::Fields f;
        f.id = QStringLiteral("tt%1").arg(700 + i);
        f.name = f.id;
        f.stamp = 20200101 + i;
        f.mediaType = QStringLiteral("movie");
        f.posterURL = host.url(QStringLiteral("/p/%1.jpg").arg(f.id)).toString();
        host.serve(QStringLiteral("/p/%1.jpg").arg(f.id), FakeImageHost::pattern(quint32(i), 300, 450));
        films.push_back(PlaygroundFilm(std::move(f)));
    }
    w.store->setFilms(films);
    bridge.setWall(w.store->chapters({}), {});
    const auto allSharp = [&] {
        for (const auto& f : films)
            if (!w.rig.engine->renderer().hasSharp(mosaicKey(f.id()))) return false;
        return true;
    };
    EXPECT_TRUE(spinUntil([&] {
        w.rig.frame();
        bridge.tick();
        MosaicBakeQueue::shared().drain();
        return allSharp();
    }));
    EXPECT_EQ(host.server.requestCount(), 6);
    EXPECT_TRUE(bridge.pending().empty());
}

TEST(MosaicGPUBridge, AnAskOlderThanEightSecondsIsForgottenEvenIfItsImageArrivesLater) {
    BrowseWorld w(8);
    w.feed();
    w.rig.frames(3);
    w.bridge->tick();
    ASSERT_FALSE(w.bridge->pending().empty());
    const quint64 key = w.bridge->pending().front().key;
    w.rig.t += MosaicGPUBridge::kAskLifetime;
    w.bridge->retryPending();
    EXPECT_FALSE(w.bridge->pendingSet().contains(key));
    EXPECT_EQ(w.bridge->pending().size(), std::size_t(w.bridge->pendingSet().size()));
}

TEST(MosaicGPUBridge, AnEmptyWallClearsTheAsksAndTheSoftCopies) {
    BrowseWorld w(8);
    w.feed();
    w.rig.frames(3);
    w.bridge->tick();
    ASSERT_FALSE(w.bridge->pending().empty());
    w.bridge->setWall({}, {});
    EXPECT_TRUE(w.bridge->pending().empty());
    EXPECT_TRUE(w.bridge->pendingSet().isEmpty());
    EXPECT_TRUE(w.bridge->softServed().isEmpty());
    EXPECT_TRUE(w.bridge->films().isEmpty());
}

TEST(MosaicGPUBridge, ScrollingLastsAQuarterSecondAfterTheLastMoveAndHidingClearsIt) {
    BrowseWorld w(200);
    w.feed();
    w.rig.frames(30);
    w.bridge->tick(); // the wall's first place
    w.rig.t += 0.3;
    w.bridge->tick();
    EXPECT_FALSE(w.store->isScrolling());
    w.rig.scrollBy(-200); // the wall opens at its end: scroll back up
    w.bridge->tick();
    EXPECT_TRUE(w.store->isScrolling());
    w.rig.t += 0.2;
    w.bridge->tick();
    EXPECT_TRUE(w.store->isScrolling());
    w.rig.t += 0.06;
    w.bridge->tick();
    EXPECT_FALSE(w.store->isScrolling());

    w.rig.scrollBy(-200);
    w.bridge->tick();
    ASSERT_TRUE(w.store->isScrolling());
    w.showing = false;
    w.bridge->tick();
    EXPECT_FALSE(w.store->isScrolling());
}

TEST(MosaicGPUBridge, TheDateLabelNamesTheFilmsOnScreen) {
    BrowseWorld w(200);
    w.feed();
    w.rig.frames(30);
    w.bridge->tick();
    const auto range = w.rig.engine->visibleKeyRange();
    ASSERT_TRUE(range);
    const PlaygroundFilm first = w.bridge->films().value(range->first);
    const PlaygroundFilm last = w.bridge->films().value(range->second);
    EXPECT_EQ(w.store->visibleDates(), PlaygroundStore::visibleDatesLabel(first.stamp(), last.stamp()));
    EXPECT_FALSE(w.store->visibleDates().isEmpty());
    w.bridge->setWall({}, {});
    w.step();
    EXPECT_EQ(w.store->visibleDates(), QString());
}

// The focus follows the pointer only after it rests 0.14 s on a poster; a newer hover replaces an older
// one, and nothing is named while the stills are open.
TEST(MosaicGPUBridge, TheHoveredFilmIsFocusedAfterItsDelay) {
    BrowseWorld w(60);
    w.feed();
    w.rig.frames(30);
    w.bridge->tick();
    w.rig.engine->postPointer({10, 10});
    w.step();
    ASSERT_TRUE(w.bridge->hover());
    const QString a = w.bridge->hover()->film.id();
    w.rig.engine->postPointer({200, 10});
    w.step();
    ASSERT_TRUE(w.bridge->hover());
    const QString b = w.bridge->hover()->film.id();
    ASSERT_NE(a, b);
    w.clock.advance(Millis(100));
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.store->focusedFilmID());
    w.clock.advance(Millis(140));
    QCoreApplication::processEvents();
    EXPECT_EQ(w.store->focusedFilmID(), b);

    w.store->setStillsOpen(true);
    w.rig.engine->postPointer({10, 10});
    w.step();
    w.clock.advance(Millis(500));
    QCoreApplication::processEvents();
    EXPECT_EQ(w.store->focusedFilmID(), b);
}

TEST(MosaicGPUBridge, HoverIsNotRewrittenWhileThePointerStaysOnItsCell) {
    BrowseWorld w(60);
    w.feed();
    w.rig.frames(30);
    w.rig.engine->postPointer({40, 40});
    w.step();
    ASSERT_TRUE(w.bridge->hover());
    int changes = 0;
    QObject::connect(w.bridge.get(), &MosaicGPUBridge::hoverChanged, [&] { ++changes; });
    for (int i = 0; i < 30; ++i)
        w.step();
    w.rig.engine->postPointer({42, 41});
    w.step();
    EXPECT_EQ(changes, 0);
    w.rig.engine->postPointerLeft();
    w.rig.frames(30);
    w.bridge->tick();
    EXPECT_FALSE(w.bridge->hover());
    EXPECT_EQ(changes, 1);
}

// A wall that is not on screen (the other section's, or one whose store could not load) is not polled:
// it would wake the program 20 times a second for nothing.
TEST(MosaicGPUBridge, ItsPollRunsOnlyWhileItsSurfaceIsOnScreen) {
    MosaicGPUBridge bridge; // the offscreen platform: the wall stands on a placeholder
    ASSERT_TRUE(bridge.surface());
    QWidget window;
    bridge.surface()->setParent(&window);
    EXPECT_FALSE(bridge.polling());
    window.show();
    EXPECT_TRUE(bridge.polling());
    window.hide();
    EXPECT_FALSE(bridge.polling());
    window.show();
    bridge.surface()->hide();
    EXPECT_FALSE(bridge.polling());
}

} // namespace
} // namespace qm::test
