// The Collections screen where its window cannot show OpenGL: the offscreen platform these tests run on,
// with or without an X display beside it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTest>

#include "catalogfetch/CatalogOnlineFixture.h"
#include "ui/BusyIndicator.h"
#include "walls/CollectionsWallChrome.h"
#include "walls/CollectionsWallRig.h"
#include "walls/CollectionsWallView.h"

namespace qm::test {
namespace {

TEST(MosaicGPUView, OnlyPlatformsThatShowGLWidgetsGetTheView) {
    const struct {
        const char* platform;
        bool shows;
    } cases[] = {{"xcb", true}, {"wayland", true}, {"eglfs", true},
                 {"offscreen", false}, {"minimal", false}, {"vnc", false}, {"linuxfb", false}};
    for (const auto& c : cases)
        EXPECT_EQ(MosaicGPUView::platformShowsOpenGL(QString::fromLatin1(c.platform)), c.shows) << c.platform;
    // The offscreen platform makes a GL context on an X display (xvfb-run), yet shows no GL widget.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    EXPECT_FALSE(MosaicGPUView::openGLAvailable());
}

class CollectionsWallPlaceholderTest : public CatalogOnlineTest {
  protected:
    CatalogStore& store = openOnline({});
    CinemetaLists lists{store, clock};
    FakePosters posters;
};

TEST_F(CollectionsWallPlaceholderTest, AWindowThatCannotShowGLHoldsTheWallWithoutItsView) {
    CollectionsWallServices services;
    services.actions.store = &store;
    services.actions.config = &config;
    services.lists = &lists;
    services.posters = &posters;
    services.poll = false;
    CollectionsWallView wall(std::move(services));
    EXPECT_EQ(wall.mosaicView(), nullptr);
    wall.resize(1280, 700);
    wall.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wall));

    // The one busy indicator, named for what it waits on, until the directory is built.
    const QList<ui::BusyIndicator*> spinners = wall.findChildren<ui::BusyIndicator*>();
    ASSERT_EQ(spinners.size(), 1);
    EXPECT_EQ(spinners.front()->accessibleName(), QStringLiteral("Loading lists"));
    EXPECT_TRUE(spinners.front()->isVisible());
    ASSERT_TRUE(spinUntil([&] { return !lists.sections().isEmpty(); }));
    EXPECT_FALSE(spinners.front()->isVisible());

    // The window paints and flushes; the bridge, with no engine to deal into, keeps still.
    wall.bridge().tick();
    wall.repaint();
    QCoreApplication::processEvents();
    EXPECT_FALSE(wall.bridge().hover());
    EXPECT_TRUE(wall.bridge().labels().isEmpty());
    wall.setActive(false);
    EXPECT_FALSE(wall.bridge().host().isShowing());
}

} // namespace
} // namespace qm::test
