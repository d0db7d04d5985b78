// The GPU poster walls: a plain mosaic of posters with one swollen under the pointer, and the Collections
// screen with its fans of covers, list titles and the chrome over a hovered list. Posters are drawn here;
// frames are ticked by hand until the covers are up.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "catalog/CatalogStore.h"
#include "catalog/CinemetaLists.h"
#include "screens/ScreenCatalog.h"
#include "screens/ScreenShot.h"
#include "walls/CollectionsWallView.h"
#include "walls/ManualFrameClock.h"
#include "walls/MosaicGPUTexture.h"
#include "walls/MosaicGPUView.h"
#include "walls/MosaicWall.h"

namespace qm {
namespace {

using screens::poster;

struct Frames {
    ManualFrameClock* clock = nullptr;
    double t = 10;
    MosaicGPUView::Options options() {
        MosaicGPUView::Options o;
        o.frameClock = [this](QWidget*) {
            auto made = std::make_unique<ManualFrameClock>();
            clock = made.get();
            return made;
        };
        o.time = [this] { return t; };
        return o;
    }
    void tick(int n, const std::function<void()>& between = {}) {
        for (int i = 0; i < n; ++i) {
            t += 1.0 / 60;
            if (clock) clock->tick(1.0 / 60);
            if (between) between();
            QCoreApplication::processEvents();
        }
    }
};

TEST(WallsScreens, MosaicWall) {
    if (!screens::hasOpenGL()) GTEST_SKIP() << "no OpenGL without a display";
    Frames frames;
    MosaicGPUView view(nullptr, frames.options());
    view.resize(1100, 720);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(view.engine());
    MosaicEngine& engine = *view.engine();

    MosaicEngine::PostedWall wall;
    for (int i = 0; i < 60; ++i)
        wall.films.push_back({mosaicKey(QStringLiteral("tt%1").arg(i)), i % 7 == 3});
    wall.chapters = {{24, 0}, {36, 24}};
    wall.scope = QStringLiteral("screens");
    wall.opensAtEnd = false;
    engine.postWall(std::move(wall));
    frames.tick(2);
    // Every poster but the last few, which keep their placeholders.
    for (int i = 0; i < 54; ++i) {
        const QImage image = poster(uint(i));
        engine.postArrival({mosaicKey(QStringLiteral("tt%1").arg(i)), MosaicBytes(image), image.width(),
                            image.height(), image.bytesPerLine(), false});
    }
    engine.postPointer({400, 300});
    frames.tick(90);
    EXPECT_TRUE(engine.hover());
    screens::capture(view, QStringLiteral("mosaic-wall"), {QSize(1100, 720)});
}

// Every cover is in the cache at once, drawn from its cache key.
class DrawnPosters final : public MosaicPosterSource {
  public:
    std::optional<QImage> cached(const QString& key) override { return poster(qHash(key), QSize(142, 213)); }
    void prefetch(const QUrl&, const QSizeF&, qreal) override {}
};

// The Collections screen over a catalog store, its frames ticked by hand.
struct CollectionsScene {
    CinemetaLists lists;
    DrawnPosters posters;
    Frames frames;
    std::unique_ptr<CollectionsWallView> wall;

    explicit CollectionsScene(CatalogStore& store) : lists(store) {
        CollectionsWallServices services;
        services.actions.store = &store;
        services.lists = &lists;
        services.posters = &posters;
        services.view = frames.options();
        services.poll = false;
        wall = std::make_unique<CollectionsWallView>(std::move(services));
        wall->resize(1280, 800);
        wall->show();
    }
    // On screen, with its directory built and its engine made.
    bool ready() {
        return QTest::qWaitForWindowExposed(wall.get()) &&
               QTest::qWaitFor([&] { return !lists.sections().isEmpty() && wall->mosaicView()->engine(); });
    }
    void tick(int n) {
        frames.tick(n, [this] {
            wall->bridge().tick();
            MosaicBakeQueue::shared().drain();
        });
    }
};

TEST(WallsScreens, CollectionsWall) {
    if (!screens::hasOpenGL()) GTEST_SKIP() << "no OpenGL without a display";
    QTemporaryDir dir;
    CatalogStore store(dir.path());
    store.setNetwork(std::make_shared<screens::ScreenCatalog>());
    // One list the user subscribed to, with covers of its own members.
    CatalogCollection mine;
    mine.id = QUuid::createUuid();
    mine.name = QStringLiteral("Popular movies \u00b7 Comedy");
    mine.source = CollectionSource::stremioCatalog(QStringLiteral("https://cinemeta.invalid"),
                                                   QStringLiteral("movie"), QStringLiteral("top"),
                                                   QStringLiteral("Comedy"));
    mine.maxItems = 40;
    QList<CatalogMeta> members;
    for (int i = 0; i < 4; ++i) {
        CatalogMeta meta;
        meta.id = QStringLiteral("tt900%1").arg(i);
        meta.mediaType = QStringLiteral("movie");
        meta.posterURL = QStringLiteral("https://posters.invalid/mine-%1.jpg").arg(i);
        members.append(meta);
        mine.itemImdbIds.append(meta.id);
    }
    store.upsertCollection(mine);
    store.cacheMeta(members);

    CollectionsScene scene(store);
    ASSERT_TRUE(scene.ready());
    scene.tick(30);
    // Previews are fetched on the way: tick until every list's covers are up.
    QTest::qWait(50);
    scene.tick(30);
    // The pointer on the subscribed list (the fifth: after the three fixed rows and Action).
    scene.wall->mosaicView()->engine()->postPointer({4 * 256.2f + 100, 120});
    scene.tick(60);
    EXPECT_TRUE(scene.wall->bridge().hover());
    screens::capture(*scene.wall, QStringLiteral("collections-wall"), {QSize(1280, 800)});

    // The keys: the pointer leaves; the focus starts on the list it hovered and steps three to the left
    // and one row down, onto the second list of the second row, ringed, with the chrome over it.
    scene.wall->mosaicView()->engine()->postPointerLeft();
    scene.tick(40);
    scene.wall->bridge().showKeyFocus();
    for (int i = 0; i < 3; ++i)
        scene.wall->bridge().moveKeyFocus(MosaicKeyMove::left);
    scene.wall->bridge().moveKeyFocus(MosaicKeyMove::down);
    scene.tick(60);
    EXPECT_TRUE(scene.wall->bridge().hover());
    screens::capture(*scene.wall, QStringLiteral("collections-wall-keyboard"), {QSize(1280, 800)});
}

TEST(WallsScreens, CollectionsWallOffline) {
    if (!screens::hasOpenGL()) GTEST_SKIP() << "no OpenGL without a display";
    QTemporaryDir dir;
    CatalogStore store(dir.path());
    auto catalog = std::make_shared<screens::ScreenCatalog>();
    catalog->offline = true;
    store.setNetwork(catalog);
    CollectionsScene scene(store);
    ASSERT_TRUE(scene.ready());
    scene.tick(30);
    // The three fixed lists stand on their placeholders over what the Movies wall says: the message, why,
    // and "Try Again".
    EXPECT_TRUE(scene.lists.unreachable());
    EXPECT_TRUE(scene.wall->unreachableLine()->isVisible());
    EXPECT_EQ(scene.wall->unreachableReason()->text(),
              QStringLiteral("Can’t reach the catalog service. Check your network connection."));
    ASSERT_TRUE(scene.wall->tryAgainButton()->isVisible());
    screens::capture(*scene.wall, QStringLiteral("collections-wall-offline"), {QSize(1280, 800)});
    // Tabbed to: "Try Again" holds the keys, ringed as the walls ring a focused poster.
    scene.wall->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(scene.wall.get()));
    scene.wall->tryAgainButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(scene.wall->tryAgainButton()->hasFocus());
    screens::capture(*scene.wall, QStringLiteral("collections-wall-offline-keys"), {QSize(1280, 800)});

    // Back online, "Try Again" builds the directory: the genres' lists come and the message goes.
    catalog->offline = false;
    QTest::mouseClick(scene.wall->tryAgainButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return scene.lists.loaded(); }));
    EXPECT_FALSE(scene.wall->unreachableLine()->isVisible());
}

} // namespace
} // namespace qm
