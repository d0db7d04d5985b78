#include <gtest/gtest.h>

#include <QApplication>
#include <QStackedLayout>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>
#include <thread>

#include "walls/ManualFrameClock.h"
#include "walls/MosaicGPUView.h"

namespace qm {
namespace {

const QColor kBackground(20, 40, 60);

struct ViewRig {
    double t = 50;
    ManualFrameClock* clock = nullptr;
    std::unique_ptr<MosaicGPUView> view;

    explicit ViewRig(QWidget* parent = nullptr, std::optional<MosaicEngine::Fan> fan = std::nullopt,
                     std::optional<MosaicEngine::CellShape> shape = std::nullopt) {
        MosaicGPUView::Options options;
        options.frameClock = [this](QWidget*) {
            auto made = std::make_unique<ManualFrameClock>();
            clock = made.get();
            return made;
        };
        options.time = [this] { return t; };
        view = std::make_unique<MosaicGPUView>(parent, options);
        view->fan = fan;
        view->cellShape = shape;
        QPalette palette = view->palette();
        palette.setColor(QPalette::Window, kBackground);
        view->setPalette(palette);
    }
    bool showAt(int w, int h) {
        view->resize(w, h);
        view->show();
        return QTest::qWaitForWindowExposed(view.get());
    }
    MosaicEngine& engine() { return *view->engine(); }
    // One frame; then, with no time passing, the frames that land the posters it queued (their textures
    // are made once a frame is on screen, and each frame writes its share).
    void tick(double dt = 1.0 / 60) {
        t += dt;
        clock->tick(dt);
        for (int i = 0; i < 50 && view->engine() && engine().queuedBytes() > 0; ++i) {
            QCoreApplication::processEvents();
            clock->tick();
        }
    }
    void wall(std::vector<MosaicFilmRef> films, QString scope = QStringLiteral("s")) {
        MosaicEngine::PostedWall posted;
        posted.chapters = {{qint64(films.size()), 0}};
        posted.films = std::move(films);
        posted.scope = std::move(scope);
        posted.opensAtEnd = false;
        engine().postWall(std::move(posted));
    }
    void poster(quint64 key, QColor colour, int w = 150, int h = 225) {
        QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
        image.fill(colour);
        engine().postArrival({key, MosaicBytes(image), w, h, image.bytesPerLine(), false});
    }
    QImage grab() {
        QImage image = view->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        if (const QByteArray dir = qgetenv("QM_WALLS_PNG_DIR"); !dir.isEmpty())
            image.save(QString::fromLocal8Bit(dir) + QLatin1Char('/') +
                       QString::fromLatin1(testing::UnitTest::GetInstance()->current_test_info()->name()) +
                       QStringLiteral(".png"));
        return image;
    }
};

testing::AssertionResult near(QColor actual, QColor expected, int tolerance = 3) {
    if (std::abs(actual.red() - expected.red()) <= tolerance &&
        std::abs(actual.green() - expected.green()) <= tolerance &&
        std::abs(actual.blue() - expected.blue()) <= tolerance)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "rgb(" << actual.red() << "," << actual.green() << "," << actual.blue() << ") instead of rgb("
           << expected.red() << "," << expected.green() << "," << expected.blue() << ")";
}

TEST(MosaicGPUViewTest, TheEngineComesWithTheFirstUsableSizeAndAHiddenWallStartsPaused) {
    QWidget window;
    window.resize(400, 400);
    ViewRig rig(&window);
    rig.view->setShowing(false);
    rig.view->resize(0, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(rig.view->engine(), nullptr);

    rig.view->resize(300, 300);
    QCoreApplication::processEvents();
    ASSERT_NE(rig.view->engine(), nullptr);
    ASSERT_TRUE(rig.view->hasFrameClock());
    EXPECT_TRUE(rig.clock->isPaused());
    rig.tick();
    EXPECT_EQ(rig.engine().stats().frames, 0u);
    rig.view->setShowing(true);
    rig.tick();
    EXPECT_EQ(rig.engine().stats().frames, 1u);
}

TEST(MosaicGPUViewTest, PostersHaveRoundedCornersAndTheStripBlendsOverThem) {
    ViewRig rig;
    ASSERT_TRUE(rig.showAt(301, 400)); // two columns of 150 × 225
    ASSERT_TRUE(rig.view->engine());
    rig.wall({{1, false}, {2, true}, {3, false}, {4, false}});
    rig.poster(1, Qt::white);
    rig.poster(2, Qt::white);
    rig.tick();
    const QImage image = rig.grab();

    EXPECT_TRUE(near(image.pixelColor(75, 100), Qt::white));
    EXPECT_TRUE(near(image.pixelColor(0, 0), kBackground));     // the rounded corner
    EXPECT_TRUE(near(image.pixelColor(150, 100), kBackground)); // the one-point gap
    EXPECT_TRUE(near(image.pixelColor(2, 2), Qt::white));
    // The strip fades in from its top to 55 % of the accent colour over the poster at its bottom.
    EXPECT_TRUE(near(image.pixelColor(226, 170), Qt::white));
    EXPECT_TRUE(near(image.pixelColor(226, 224), QColor::fromRgbF(0.945f, 0.791f, 0.45f)));
    EXPECT_TRUE(near(image.pixelColor(226, 200), QColor::fromRgbF(0.945f, 0.791f, 0.45f), 255 / 2));
    // A poster not loaded yet shows its key's placeholder colour.
    const auto tint = mosaicPlaceholderTint(3);
    EXPECT_TRUE(near(image.pixelColor(75, 300), QColor::fromRgbF(tint[0], tint[1], tint[2])));
}

TEST(MosaicGPUViewTest, FanCardsTurnAboutTheirBottomLeftCorners) {
    ViewRig rig(nullptr, MosaicEngine::Fan{3, 24}, MosaicEngine::CellShape{267.5445f, 1.15f});
    ASSERT_TRUE(rig.showAt(600, 400)); // two columns of 299.5 × 344
    ASSERT_TRUE(rig.view->engine());
    rig.wall({{1, false}});
    rig.poster(1, Qt::white);
    rig.poster(fanCardKey(1, 1), Qt::red);
    rig.poster(fanCardKey(1, 2), Qt::green);
    rig.tick();
    const QImage image = rig.grab();

    const MosaicFanGeometry g = MosaicWall::fanGeometry(3, 299.5f, 344 - 24);
    const float top = 344 - 24 - 5 - g.rise - g.cardH;
    const float x2 = 5 + 2 * g.spread; // card 2's bottom-left corner, the pivot
    const float y2 = top + g.cardH;
    const float a = 10 * 3.1415925f / 180;
    // A point near card 2's top-right corner, turned 10° clockwise about the pivot: the green cover,
    // dimmed to 78 % as the backmost card.
    const float lx = g.cardW - 15, ly = 15 - g.cardH;
    const int px = int(x2 + lx * std::cos(a) - ly * std::sin(a));
    const int py = int(y2 + lx * std::sin(a) + ly * std::cos(a));
    EXPECT_TRUE(near(image.pixelColor(px, py), QColor(0, 199, 0), 4)) << px << "," << py;
    // The same corner unturned lies above the turned card: nothing is drawn there.
    EXPECT_TRUE(near(image.pixelColor(int(x2 + lx), int(top + 15)), kBackground));
    // Card 0 stands upright at the front.
    EXPECT_TRUE(near(image.pixelColor(int(5 + g.cardW / 2), int(top + g.cardH - 20)), Qt::white));
}

TEST(MosaicGPUViewTest, AHiddenWallDrawsNothingNewUntilItShowsAgain) {
    ViewRig rig;
    ASSERT_TRUE(rig.showAt(301, 400));
    rig.wall({{1, false}});
    rig.poster(1, Qt::white);
    rig.tick();
    EXPECT_TRUE(near(rig.grab().pixelColor(75, 100), Qt::white));

    rig.view->setShowing(false);
    rig.wall({{5, false}, {1, false}});
    rig.tick();
    rig.tick(1);
    EXPECT_TRUE(near(rig.grab().pixelColor(75, 100), Qt::white));
    rig.view->setShowing(true);
    rig.tick(1);
    rig.tick(0.3); // past the glide of the wall change
    EXPECT_FALSE(near(rig.grab().pixelColor(75, 100), Qt::white));
    EXPECT_TRUE(near(rig.grab().pixelColor(226, 100), Qt::white));
}

TEST(MosaicGPUViewTest, WheelEventsScrollTheWallAndMomentumIsLeftOut) {
    ViewRig rig;
    ASSERT_TRUE(rig.showAt(301, 400));
    std::vector<MosaicFilmRef> films;
    for (quint64 key = 1; key <= 40; ++key)
        films.push_back({key, false});
    rig.wall(films);
    rig.poster(1, Qt::white);
    rig.tick();
    EXPECT_TRUE(near(rig.grab().pixelColor(75, 215), Qt::white));

    const auto wheel = [&](QPoint pixels, QPoint angle, Qt::ScrollPhase phase) {
        QWheelEvent event(QPointF(50, 50), QPointF(50, 50), pixels, angle, Qt::NoButton, Qt::NoModifier,
                          phase, false);
        QCoreApplication::sendEvent(rig.view.get(), &event);
    };
    // One notch down: the desktop's three lines as three rows of 226 points, glided to.
    ASSERT_EQ(QApplication::wheelScrollLines(), 3);
    wheel({}, {0, -120}, Qt::NoScrollPhase);
    rig.tick();
    EXPECT_GT(rig.engine().published().scrollY, 0);
    EXPECT_LT(rig.engine().published().scrollY, 678);
    for (int i = 0; i < 30; ++i)
        rig.tick();
    EXPECT_FLOAT_EQ(rig.engine().published().scrollY, 678);
    EXPECT_FALSE(near(rig.grab().pixelColor(75, 215), Qt::white));
    wheel({}, {120, 0}, Qt::NoScrollPhase); // sideways: nothing
    rig.tick();
    EXPECT_FLOAT_EQ(rig.engine().published().scrollY, 678);

    wheel({0, -40}, {0, -120}, Qt::ScrollMomentum);
    rig.tick();
    EXPECT_FLOAT_EQ(rig.engine().published().scrollY, 678);

    wheel({0, -30}, {0, -90}, Qt::ScrollUpdate);
    wheel({}, {}, Qt::ScrollEnd); // the gesture's end: the wall coasts on
    rig.tick();
    const float after = rig.engine().published().scrollY;
    EXPECT_GT(after, 678 + 30);
    rig.tick();
    EXPECT_GT(rig.engine().published().scrollY, after);
}

TEST(MosaicGPUViewTest, ARightClickHoldsTheHoverAfterThePointerLeaves) {
    ViewRig rig;
    ASSERT_TRUE(rig.showAt(301, 400));
    rig.view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(rig.view.get()));
    rig.wall({{1, false}, {2, false}});
    rig.tick();

    QMouseEvent move(QEvent::MouseMove, QPointF(75, 100), QPointF(75, 100), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(rig.view.get(), &move);
    rig.tick();
    ASSERT_TRUE(rig.engine().hover());
    EXPECT_EQ(rig.engine().hover()->key, 1u);

    QTest::mousePress(rig.view.get(), Qt::RightButton, {}, QPoint(75, 100));
    rig.tick();
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(rig.view.get(), &leave);
    rig.tick();
    rig.tick(1); // a plain hover lets go after 0.42 s
    EXPECT_TRUE(rig.engine().hover());
}

// While set-up is held (the window's first frame not yet on screen) no view makes its context; let go,
// the one shown is set up at once, and a stack's hidden page when it is shown, as without the hold.
TEST(MosaicGPUViewTest, WhileSetUpIsHeldNoViewMakesItsContext) {
    QWidget window;
    window.resize(400, 400);
    auto* stack = new QStackedLayout(&window);
    ViewRig shown;
    ViewRig page;
    stack->addWidget(shown.view.get());
    MosaicGPUView::holdSetUp(true);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    stack->addWidget(page.view.get());
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.view->context(), nullptr);
    EXPECT_EQ(shown.view->engine(), nullptr);
    EXPECT_EQ(page.view->context(), nullptr);

    MosaicGPUView::holdSetUp(false);
    EXPECT_NE(shown.view->context(), nullptr);
    EXPECT_NE(shown.view->engine(), nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(page.view->context(), nullptr);
    stack->setCurrentWidget(page.view.get());
    QCoreApplication::processEvents();
    EXPECT_NE(page.view->context(), nullptr);
}

TEST(MosaicGPUViewTest, AViewThatLeavesItsWindowAndComesBackDrawsAgain) {
    auto first = std::make_unique<QWidget>();
    first->resize(301, 400);
    ViewRig rig(first.get());
    rig.view->resize(301, 400);
    first->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first.get()));
    ASSERT_TRUE(rig.view->engine());
    MosaicEngine* engine = rig.view->engine();
    rig.wall({{1, false}});
    rig.poster(1, Qt::white);
    rig.tick();

    rig.view->hide();
    EXPECT_FALSE(rig.view->hasFrameClock());
    rig.view->show();
    EXPECT_TRUE(rig.view->hasFrameClock());

    // Into another window: a new GL context, the same engine and wall, and the posters asked for again.
    QWidget second;
    second.resize(301, 400);
    rig.view->setParent(&second);
    rig.view->show();
    second.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&second));
    first.reset();
    EXPECT_EQ(rig.view->engine(), engine);
    EXPECT_TRUE(rig.view->hasFrameClock());
    rig.engine().takeEvents();
    rig.tick(2);
    const std::vector<MosaicEvent> asked = rig.engine().takeEvents();
    EXPECT_NE(std::find(asked.begin(), asked.end(), MosaicEvent{MosaicEvent::Kind::wantPoster, 1}),
              asked.end());
    rig.poster(1, Qt::white);
    rig.tick();
    EXPECT_TRUE(near(rig.grab().pixelColor(75, 100), Qt::white));
    rig.view->setParent(nullptr);
}

// A wall at rest stops its clock: no frame comes until something can change one. Each of a poster from
// the bake thread, the pointer, its leaving (the time its hover lets go) and a resize wakes it, and the
// frame it wakes for shows the change.
TEST(MosaicGPUViewTest, AWallAtRestSleepsUntilSomethingCanChangeAFrame) {
    ViewRig rig;
    ASSERT_TRUE(rig.showAt(301, 400));
    rig.view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(rig.view.get()));
    rig.wall({{1, false}, {2, false}});
    rig.poster(1, Qt::red);
    const auto settle = [&] {
        for (int i = 0; i < 60 && !rig.clock->isAsleep(); ++i)
            rig.tick();
        return rig.clock->isAsleep();
    };
    // Film 2's poster was asked for by the next frame and has not come: it is asked again after its rest,
    // counted from then (how many frames the wall takes to settle depends on how fast textures are made).
    const double askedAt = rig.t + 1.0 / 60;
    ASSERT_TRUE(settle());
    EXPECT_NEAR(rig.clock->wakeIn().value_or(0), 1.5 - (rig.t - askedAt), 0.1);
    const quint32 frames = rig.engine().stats().frames;
    rig.tick();
    EXPECT_EQ(rig.engine().stats().frames, frames);

    std::thread([&] { rig.poster(2, Qt::green); }).join();
    EXPECT_TRUE(rig.clock->isAsleep());
    QCoreApplication::processEvents(); // the ring reaches the main thread
    EXPECT_FALSE(rig.clock->isAsleep());
    ASSERT_TRUE(settle());
    EXPECT_FALSE(rig.clock->wakeIn()); // nothing left to wait for
    EXPECT_TRUE(near(rig.grab().pixelColor(225, 100), Qt::green));

    QMouseEvent move(QEvent::MouseMove, QPointF(75, 100), QPointF(75, 100), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(rig.view.get(), &move);
    EXPECT_FALSE(rig.clock->isAsleep());
    rig.tick();
    ASSERT_TRUE(rig.engine().hover());
    ASSERT_TRUE(settle()); // once the swell is still
    EXPECT_NEAR(rig.engine().swell({0, 0}), 1.7f, 1e-4);

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(rig.view.get(), &leave);
    rig.tick();
    ASSERT_TRUE(settle());
    EXPECT_NEAR(rig.clock->wakeIn().value_or(0), 0.42, 0.02);
    EXPECT_TRUE(rig.engine().hover());
    rig.tick(0.45);
    EXPECT_FALSE(rig.engine().hover());
    ASSERT_TRUE(settle());

    rig.view->resize(451, 400);
    QCoreApplication::processEvents();
    EXPECT_FALSE(rig.clock->isAsleep());
    rig.tick();
    EXPECT_EQ(rig.engine().wall().columns, 3);
}

// The screen's clock: asleep, no tick until woken or until the time it was given; woken, a tick at once.
TEST(MosaicGPUViewTest, TheScreenClockSleepsAndWakesAtOnce) {
    ScreenFrameClock clock(nullptr);
    int ticks = 0;
    clock.start([&] { ++ticks; });
    clock.sleep(std::nullopt);
    // An awake clock beside it measures the wait: four of its ticks, over three intervals, in which a
    // clock whose sleep did nothing would have ticked too.
    ScreenFrameClock awake(nullptr);
    int awakeTicks = 0;
    QEventLoop waiting;
    awake.start([&] {
        if (++awakeTicks == 4) waiting.quit();
    });
    QTimer::singleShot(10'000, &waiting, &QEventLoop::quit); // a bound against a hang, not a delay
    waiting.exec();
    awake.stop();
    ASSERT_EQ(awakeTicks, 4);
    EXPECT_EQ(ticks, 0);
    EXPECT_TRUE(clock.isAsleep());

    clock.wake();
    EXPECT_FALSE(clock.isAsleep());
    for (int i = 0; i < 5 && ticks == 0; ++i)
        QCoreApplication::processEvents();
    EXPECT_GE(ticks, 1);

    clock.sleep(0.0); // its alarm rings at once
    EXPECT_TRUE(clock.isAsleep());
    for (int i = 0; i < 5 && clock.isAsleep(); ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(clock.isAsleep());

    // Paused, it neither ticks nor sleeps; let go, it runs.
    clock.setPaused(true);
    clock.sleep(std::nullopt);
    EXPECT_FALSE(clock.isAsleep());
    clock.setPaused(false);
    EXPECT_FALSE(clock.isAsleep());
    clock.stop();
}

} // namespace
} // namespace qm
