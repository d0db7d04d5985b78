// The Collections screen on a real GL view (an X display: xvfb-run), its list directory built from the
// Cinemeta fake, its catalog store reaching the fakes, the program's connect gate; frames and the
// bridge's ticks are driven by hand.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

#include "session/ConnectGate.h"
#include "catalogfetch/CatalogOnlineFixture.h"
#include "ui/PlexVerbPill.h"
#include "walls/CollectionsWallChrome.h"
#include "walls/CollectionsWallRig.h"
#include "walls/CollectionsWallView.h"
#include "walls/ManualFrameClock.h"

namespace qm::test {
namespace {

class CollectionsWallViewTest : public CatalogOnlineTest {
  protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            if (qEnvironmentVariableIsSet("QM_REQUIRE_GL")) FAIL() << "the wall needs an X display";
            GTEST_SKIP() << "GL view tests skipped: no X display (run them under xvfb-run)";
        }
        CollectionsWallServices services;
        services.actions.store = &store;
        services.actions.config = &config;
        services.actions.whenConnected = [this](std::function<void()> run) {
            gate.require(config, std::move(run));
        };
        services.actions.unsubscribe = [this](CatalogCollection c) { unsubscribed.append(c.id); };
        services.actions.clock = &recording;
        services.lists = &lists;
        services.posters = &posters;
        services.view.frameClock = [this](QWidget*) {
            auto made = std::make_unique<ManualFrameClock>();
            frames = made.get();
            return made;
        };
        services.view.time = [this] { return t; };
        services.poll = false;
        wall = std::make_unique<CollectionsWallView>(std::move(services));
        wall->resize(1280, 700);
        wall->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(wall.get()));
        ASSERT_TRUE(spinUntil([&] { return engine() != nullptr && frames != nullptr; }));
    }
    void TearDown() override { wall.reset(); }

    MosaicEngine* engine() const { return wall->mosaicView()->engine(); }
    // A frame, then the bridge's tick, then the events they posted.
    void step(int n = 1) {
        for (int i = 0; i < n; ++i) {
            t += 1.0 / 60;
            frames->tick(1.0 / 60);
            wall->bridge().tick();
            QCoreApplication::processEvents();
        }
    }
    void built() {
        ASSERT_TRUE(spinUntil([&] { return !lists.sections().isEmpty(); }));
        step(2);
    }
    const std::vector<MosaicFilmRef>& films() const { return engine()->wall().films; }
    // The pointer on the wall's first list, long enough for the bridge to hover it.
    void hoverFirst() {
        engine()->postPointer({100, 100});
        step(3);
        ASSERT_TRUE(wall->bridge().hover());
    }
    void connectUser() {
        config.setPlexServerName(QStringLiteral("Den"));
        config.setRdKey(QStringLiteral("rd-key"));
    }
    CatalogCollection subscription(int n, const char* genre, QStringList members, qint64 size) {
        return collectionOf(n, QLatin1String(genre),
                            CollectionSource::stremioCatalog(cinemeta.base().toString(),
                                                             QStringLiteral("movie"), QStringLiteral("top"),
                                                             QLatin1String(genre)),
                            std::move(members), {}, size);
    }

    CatalogStore& store = openOnline({});
    CinemetaLists lists{store, clock};
    ConnectGate gate;
    QList<QUuid> unsubscribed;
    FakePosters posters;
    double t = 10;
    ManualFrameClock* frames = nullptr;
    std::unique_ptr<CollectionsWallView> wall;
};

TEST_F(CollectionsWallViewTest, DealsTheDirectoryAndDealsAgainWhatTheStoreChanges) {
    EXPECT_TRUE(wall->showsSpinner());
    step();
    EXPECT_TRUE(films().empty());

    built();
    EXPECT_FALSE(wall->showsSpinner());
    const QList<CatalogListRow> rows = lists.rowsByType().value(QStringLiteral("movie"));
    ASSERT_EQ(films().size(), std::size_t(rows.size()));
    const qsizetype action = rows.indexOf(CatalogListRow{QStringLiteral("Action"), QStringLiteral("top"),
                                                         QStringLiteral("Action"), QStringLiteral("movie")});
    ASSERT_GE(action, 0);
    EXPECT_FALSE(films()[std::size_t(action)].inPlex);

    // A subscription files a collection: the list is dealt as in Plex at once.
    store.upsertCollection(subscription(1, "Action", {}, 40));
    step();
    EXPECT_TRUE(films()[std::size_t(action)].inPlex);

    // The series wall, then back: each media type keeps its own rows (and its scroll place).
    wall->resize(1280, 360);
    step(2);
    engine()->postScroll(120, true);
    step(30);
    const float filmsPlace = engine()->published().scrollY;
    EXPECT_GT(filmsPlace, 0);
    wall->setMediaType(QStringLiteral("series"));
    step(2);
    EXPECT_EQ(films().front().key, mosaicKey(QStringLiteral("series|top|-")));
    engine()->postScroll(-1000, true);
    step(30);
    EXPECT_FLOAT_EQ(engine()->published().scrollY, 0);
    wall->setMediaType(QStringLiteral("movie"));
    step(2);
    EXPECT_NEAR(engine()->published().scrollY, filmsPlace, 1);
    wall->setMediaType(QStringLiteral("series"));
    step(2);
    EXPECT_FLOAT_EQ(engine()->published().scrollY, 0);
}

TEST_F(CollectionsWallViewTest, TheVerbOverAHoveredListSubscribesThroughTheConnectGate) {
    cinemeta.setCatalog(QStringLiteral("movie"), QStringLiteral("top"), metas({tt(1), tt(2)}));
    built();
    hoverFirst();
    CollectionsWallChrome* chrome = wall->chrome();
    ASSERT_TRUE(chrome->isVisible());
    ui::PlexVerbPill* pill = chrome->verbPill();
    EXPECT_EQ(pill->verb(), QStringLiteral("Add to Plex"));
    EXPECT_EQ(pill->toolTip(), QStringLiteral("Subscribe and publish this list to Plex"));
    // At the bottom centre of the cards, 6 points above the caption band; the size in the top corner.
    const QRectF cell = wall->bridge().hover()->rect;
    const QRect pillInWall(pill->mapTo(wall.get(), QPoint(0, 0)), pill->size());
    EXPECT_NEAR(pillInWall.center().x(), cell.center().x(), 2);
    EXPECT_NEAR(pillInWall.bottom() + 1, cell.bottom() - 24 - 6, 1);
    const QPoint sizeAt = chrome->sizeButton()->mapTo(wall.get(), QPoint(0, 0));
    EXPECT_NEAR(sizeAt.x() + CollectionsWallSizeButton::kSide, cell.right() - 10, 1);
    EXPECT_NEAR(sizeAt.y(), cell.top() + 10, 1);
    EXPECT_EQ(chrome->sizeButton()->text(), QStringLiteral("50"));

    // Not connected: the connect sheet is asked for and the list waits.
    QTest::mouseClick(pill, Qt::LeftButton);
    EXPECT_TRUE(gate.isPresented());
    EXPECT_FALSE(subscribedCollection(store, wall->bridge().hover()->entry.row));
    connectUser();
    gate.takePending()();
    const CatalogCollection* filed = subscribedCollection(store, wall->bridge().hover()->entry.row);
    ASSERT_TRUE(filed);
    const CatalogCollection made = *filed;
    EXPECT_TRUE(store.materialisedIds().contains(made.id));
    // Its catalog is fetched.
    ASSERT_TRUE(spinUntil([&] { return !store.collection(made.id)->itemImdbIds.isEmpty(); }));

    step(2);
    EXPECT_TRUE(films().front().inPlex);
    ASSERT_TRUE(wall->bridge().hover());
    EXPECT_EQ(pill->verb(), QStringLiteral("Subscribed \u2022 50 titles rotating"));
    clock.advance(std::chrono::milliseconds(2500));
    QCoreApplication::processEvents();
    EXPECT_EQ(pill->verb(), QStringLiteral("Remove from Plex"));
    QTest::mouseClick(pill, Qt::LeftButton);
    EXPECT_EQ(unsubscribed, QList<QUuid>{made.id});
}

TEST_F(CollectionsWallViewTest, TheSizeMenuSetsTheDefaultSizeOfEveryListNotSubscribed) {
    store.upsertCollection(subscription(1, "Action", {}, 40));
    built();
    hoverFirst();
    CollectionsWallChrome* chrome = wall->chrome();
    QTest::mousePress(chrome->sizeButton(), Qt::LeftButton);
    QMenu* menu = chrome->sizeMenu();
    ASSERT_TRUE(menu);
    QStringList options;
    for (QAction* a : menu->actions())
        options.append(a->text());
    EXPECT_EQ(options, (QStringList{QStringLiteral("20 titles"), QStringLiteral("50 titles"),
                                    QStringLiteral("100 titles")}));
    menu->actions().first()->trigger();
    menu->close();
    step(2);
    EXPECT_EQ(wall->chromeModel().defaultSize(), 20);
    ASSERT_TRUE(wall->bridge().hover());
    EXPECT_EQ(wall->bridge().hover()->entry.size, 20);
    EXPECT_EQ(chrome->sizeButton()->text(), QStringLiteral("20"));
    EXPECT_EQ(store.collection(uuid(1))->maxItems, 40);
}

// The keys do what the chrome does with the mouse: Tab into the wall rings the first list in view (its
// chrome over it), the arrows and Tab move from list to list, Enter taps the focused list's verb; a
// screen reader hears the wall's name and the focused list's title. The pointer takes over once it moves.
TEST_F(CollectionsWallViewTest, TheKeysFocusTheListsAndEnterSubscribesTheFocusedOne) {
    cinemeta.setCatalog(QStringLiteral("movie"), QStringLiteral("top"), metas({tt(1), tt(2)}));
    built();
    wall->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(wall.get()));
    const QList<CatalogListRow> rows = lists.rowsByType().value(QStringLiteral("movie"));
    QWidget* surface = wall->mosaicView();
    EXPECT_EQ(surface->accessibleName(), QStringLiteral("Collections"));
    const qint64 columns = engine()->published().columns;
    ASSERT_GE(columns, 2);
    ASSERT_GT(rows.size(), 1 + columns);
    const auto focused = [&](qsizetype list) {
        step(2);
        EXPECT_EQ(engine()->keyFocus(), films()[std::size_t(list)].key);
        EXPECT_EQ(surface->accessibleDescription(), rows[list].title);
        return wall->bridge().hover() && wall->bridge().hover()->entry.row == rows[list];
    };

    surface->clearFocus(); // the window gave it the focus when it came up
    wall->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(surface->hasFocus());
    EXPECT_TRUE(focused(0));
    EXPECT_TRUE(wall->chrome()->isVisible());
    QTest::keyClick(surface, Qt::Key_Right);
    EXPECT_TRUE(focused(1));
    QTest::keyClick(surface, Qt::Key_Tab);
    EXPECT_TRUE(focused(2));
    QTest::keyClick(surface, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(focused(1));
    QTest::keyClick(surface, Qt::Key_Down);
    EXPECT_TRUE(focused(1 + columns));
    QTest::keyClick(surface, Qt::Key_Up);
    EXPECT_TRUE(focused(1));
    EXPECT_TRUE(surface->hasFocus());

    // Enter on the focused list: not connected, so the connect sheet first; then it is subscribed.
    QTest::keyClick(surface, Qt::Key_Return);
    EXPECT_TRUE(gate.isPresented());
    connectUser();
    gate.takePending()();
    EXPECT_TRUE(subscribedCollection(store, rows[1]));
    EXPECT_FALSE(subscribedCollection(store, rows[0]));

    // The pointer that moves takes the hover back; the page keys scroll a wall taller than its view.
    engine()->postPointer({100, 100});
    step(2);
    EXPECT_FALSE(engine()->keyFocus());
    wall->resize(1280, 360);
    step(2);
    QTest::keyClick(surface, Qt::Key_End);
    step(40);
    EXPECT_GT(engine()->published().scrollY, 0);
    QTest::keyClick(surface, Qt::Key_Home);
    step(40);
    EXPECT_EQ(engine()->published().scrollY, 0);
}

// Tab from outside the wall enters it on the first list and Shift+Tab on the last, every time, however
// the last pass left it: Tab goes through every list in order and then out of the wall.
TEST_F(CollectionsWallViewTest, TabEntersOnTheFirstListAndShiftTabOnTheLastEveryPass) {
    built();
    auto* outside = new QLineEdit(wall.get()); // the next stop of the window's Tab chain
    outside->setGeometry(0, 0, 80, 20);
    outside->show();
    wall->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(wall.get()));
    QWidget* surface = wall->mosaicView();
    const qsizetype count = wall->bridge().listCount();
    ASSERT_GT(count, 2);
    const auto press = [&](Qt::Key key) {
        QTest::keyClick(QApplication::focusWidget(), key);
        step(2);
    };
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        outside->setFocus(Qt::OtherFocusReason);
        press(Qt::Key_Tab);
        ASSERT_TRUE(surface->hasFocus());
        for (qsizetype list = 0; list < count; ++list) {
            EXPECT_EQ(wall->bridge().keyFocusIndex(), list);
            EXPECT_EQ(engine()->keyFocus(), films()[std::size_t(list)].key);
            press(Qt::Key_Tab);
        }
        EXPECT_TRUE(outside->hasFocus());
        press(Qt::Key_Backtab);
        ASSERT_TRUE(surface->hasFocus());
        EXPECT_EQ(wall->bridge().keyFocusIndex(), count - 1);
        press(Qt::Key_Backtab);
        EXPECT_EQ(wall->bridge().keyFocusIndex(), count - 2);
    }
}

TEST_F(CollectionsWallViewTest, AnInactiveWallPausesItsFrames) {
    built();
    wall->setActive(false);
    EXPECT_FALSE(wall->mosaicView()->isShowing());
    EXPECT_TRUE(frames->isPaused());
    wall->setActive(true);
    EXPECT_FALSE(frames->isPaused());
}

} // namespace
} // namespace qm::test
