// The Collections screen where its window cannot show OpenGL: the offscreen platform these tests run on,
// with or without an X display beside it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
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
    // The wall's services over this test's store, lists and posters, ticked by hand.
    CollectionsWallServices services() {
        CollectionsWallServices made;
        made.actions.store = &store;
        made.actions.config = &config;
        made.lists = &lists;
        made.posters = &posters;
        made.poll = false;
        return made;
    }

    CatalogStore& store = openOnline({});
    CinemetaLists lists{store, clock};
    FakePosters posters;
};

TEST_F(CollectionsWallPlaceholderTest, AWindowThatCannotShowGLHoldsTheWallWithoutItsView) {
    CollectionsWallView wall(services());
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

// While the catalog cannot be reached, "Try Again" is the stop of the Tab chain after the wall's lists,
// and Enter presses it: the directory is built and the keys go back to the wall.
TEST_F(CollectionsWallPlaceholderTest, WhileTheCatalogIsOutOfReachTryAgainIsATabStopThatEnterPresses) {
    cinemeta.server()
        .on("GET", QStringLiteral("/manifest.json"))
        .replies({FakeHttpServer::Reply::withStatus(500), FakeHttpServer::Reply::withStatus(500),
                  FakeHttpServer::Reply::json(cinemeta.manifest)});
    QWidget window;
    auto* before = new QLineEdit(&window); // the stop ahead of the wall in the window's Tab chain
    before->setGeometry(0, 0, 80, 20);
    auto* wall = new CollectionsWallView(services(), QStringLiteral("movie"), &window);
    wall->setGeometry(0, 30, 1280, 700);
    window.resize(1280, 730);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QPushButton* tryAgain = wall->tryAgainButton();
    ASSERT_TRUE(spinUntil([&] { return tryAgain->isVisible(); }));

    before->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(wall->hasFocus());
    for (int list = 0; list < 20 && wall->hasFocus(); ++list) // through the lists it has
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), tryAgain);

    QTest::keyClick(tryAgain, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return lists.loaded() && !tryAgain->isVisible(); }));
    EXPECT_TRUE(wall->hasFocus());
}

} // namespace
} // namespace qm::test
