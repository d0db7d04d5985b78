// The Movies wall where its window cannot show OpenGL: the offscreen platform these tests run on, which
// under xvfb-run makes a GL context yet crashes the first flush of a window holding a GL widget.
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QOpenGLWidget>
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

} // namespace
} // namespace qm::test
