// The Movies wall where its window cannot show OpenGL: the offscreen platform these tests run on, which
// under xvfb-run makes a GL context yet crashes the first flush of a window holding a GL widget.
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QOpenGLWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "browse/BrowseWorld.h"
#include "browse/FilmStills.h"
#include "browse/PlaygroundStillsView.h"
#include "browse/PlaygroundView.h"
#include "walls/MosaicPlaceholderView.h"

namespace qm::test {
namespace {

QCoro::Task<std::optional<StremioCatalogClient::Stills>> noStills() {
    co_return std::nullopt;
}

TEST(PlaygroundView, AWindowThatCannotShowGLHoldsTheWallOnAPlaceholder) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    BrowseWorld w(30);
    FilmStills::Setup setup;
    setup.meta = [](QString, QString) { return noStills(); };
    FilmStills stills(setup);
    PlaygroundWallGPUView::Options options;
    options.clock = &w.clock;
    options.bridge.clock = &w.clock;
    options.bridge.startPoll = false;
    options.stills = &stills;
    PlaygroundView view(*w.store, {}, options);
    ASSERT_TRUE(view.wall());
    MosaicGPUBridge& bridge = view.wall()->bridge();
    EXPECT_EQ(bridge.view(), nullptr);
    auto* placeholder = qobject_cast<MosaicPlaceholderView*>(bridge.surface());
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->accessibleName(), QStringLiteral("Movies"));
    EXPECT_TRUE(view.findChildren<QOpenGLWidget*>().isEmpty());

    view.setActive(true);
    view.resize(1200, 760);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(placeholder->geometry(), view.wall()->rect());

    // The window paints and flushes; the wall waits for an engine that never comes.
    bridge.tick();
    view.repaint();
    QCoreApplication::processEvents();
    EXPECT_TRUE(bridge.hasHeldWall());
    EXPECT_FALSE(bridge.hover());

    // The keys still work: the focus moves, and the stills panel opens over the placeholder and paints.
    const QString fifth = w.store->wallFilms({})[5].id(), sixth = w.store->wallFilms({})[6].id();
    w.store->setFocusedFilmID(fifth);
    QTest::keyClick(&view, Qt::Key_Right);
    EXPECT_EQ(w.store->focusedFilmID(), sixth);
    // The wall's surface holds the keys, named for its section and described by the focused title.
    view.setFocus();
    EXPECT_EQ(QApplication::focusWidget(), placeholder);
    EXPECT_EQ(placeholder->accessibleDescription(), QStringLiteral("Film ") + sixth);
    QTest::keyClick(&view, Qt::Key_Space);
    ASSERT_TRUE(view.wall()->stillsView());
    EXPECT_TRUE(view.wall()->stillsView()->isVisible());
    view.repaint();
    QCoreApplication::processEvents();

    // A filter that leaves nothing says so in the middle of the wall.
    EXPECT_TRUE(view.wall()->emptyLabel()->isHidden());
    w.store->setWallFilter(WallFilter::Watchlist);
    EXPECT_TRUE(view.wall()->emptyLabel()->isVisible());
    EXPECT_EQ(view.wall()->emptyLabel()->text(), QStringLiteral("No films on your Plex Watchlist yet."));
    EXPECT_EQ(view.wall()->emptyLabel()->geometry(), view.wall()->rect());

    view.setActive(false);
    EXPECT_FALSE(placeholder->isShowing());
}

// A wall whose catalog cannot be reached says so with "Try Again", which the keys reach: Tab from the
// screen stops on it, Enter and Space press it, and as the load starts again the keys stay on the screen.
TEST(PlaygroundView, TheFailedWallsTryAgainIsATabStopThatEnterAndSpacePress) {
    VirtualClock clock;
    QTemporaryDir folder;
    PlaygroundStore::Setup setup;
    setup.clock = &clock;
    setup.dataFolder = folder.path();
    setup.cinemetaBase = QUrl(QStringLiteral("http://127.0.0.1:9")); // nobody answers there
    setup.corpusPath = [](const QString&) { return std::nullopt; };
    PlaygroundStore store(QStringLiteral("movie"), setup);
    QSignalSpy sweeps(&store, &PlaygroundStore::firstSweepEnded);
    QWidget window;
    auto* before = new QLineEdit(&window); // the stop ahead of the wall in the window's Tab chain
    before->setGeometry(0, 0, 80, 20);
    auto* view = new PlaygroundView(store, {}, {}, &window);
    view->setGeometry(0, 30, 1000, 700);
    view->setActive(true);
    window.resize(1000, 730);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_TRUE(spinUntil([&] { return store.failed(); }));
    QPushButton* tryAgain = view->tryAgainButton();
    ASSERT_TRUE(tryAgain->isVisible());

    for (const Qt::Key press : {Qt::Key_Return, Qt::Key_Space}) {
        SCOPED_TRACE(press);
        before->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(view->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), tryAgain);
        const qsizetype swept = sweeps.count();
        QTest::keyClick(tryAgain, press);
        ASSERT_TRUE(spinUntil([&] { return sweeps.count() == swept + 1 && tryAgain->isVisible(); }));
        EXPECT_EQ(QApplication::focusWidget(), view);
    }
}

} // namespace
} // namespace qm::test
