// The Movies wall with posters and the controls over a hovered poster, the loading train over a
// remote search, and the stills panel with a gallery and empty.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "browse/FakeImageHost.h"
#include "browse/PlaygroundStillsView.h"
#include "browse/PlaygroundView.h"
#include "browse/StillShelf.h"
#include "browse/WallLoadingTrain.h"
#include "platform/Clock.h"
#include "playground/PlaygroundStore.h"
#include "screens/ScreenShot.h"
#include "shell/MainShellView.h"
#include "support/FakeHttpServer.h"
#include "support/RunTask.h"
#include "ui/Accessibility.h"
#include "ui/ImageCache.h"
#include "ui/ManualFrames.h"
#include "walls/DebugKnobs.h"
#include "walls/ManualFrameClock.h"
#include "walls/MosaicGPUTexture.h"

namespace qm::test {
namespace {

const char* const kNames[] = {"Harbour Lights", "The Long Field", "Copper Sky", "Nine Winters", "Salt & Ash",
                              "Quiet Engines", "Lantern Road", "The Glass Orchard", "Northbound", "Paper Moons"};

QImage posterArt(int i, QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    const QColor a = QColor::fromHsv((i * 47) % 360, 140, 150), b = QColor::fromHsv((i * 47 + 40) % 360, 170, 60);
    QLinearGradient g(0, 0, 0, size.height());
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    p.fillRect(image.rect(), g);
    p.setPen(QColor(255, 255, 255, 230));
    QFont font = p.font();
    font.setPixelSize(15);
    font.setBold(true);
    p.setFont(font);
    p.drawText(image.rect().adjusted(10, 0, -10, -18), Qt::AlignHCenter | Qt::AlignBottom | Qt::TextWordWrap,
               QString::fromUtf8(kNames[i % 10]));
    return image;
}

// A still: a coloured scene of soft blocks, distinct for every seed.
QImage stillArt(int seed, QSize size) {
    QImage image = FakeImageHost::pattern(quint32(seed), size.width(), size.height()).convertToFormat(
        QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setCompositionMode(QPainter::CompositionMode_Multiply);
    p.fillRect(image.rect(), QColor::fromHsv((seed * 67) % 360, 120, 255));
    return image;
}

struct WallScene {
    VirtualClock clock;
    QTemporaryDir folder;
    std::unique_ptr<PlaygroundStore> store;
    ManualFrameClock* frames = nullptr;
    double t = 100;

    explicit WallScene(int films, QSize size) {
        PlaygroundStoreSetup setup;
        setup.clock = &clock;
        setup.dataFolder = folder.path();
        setup.cinemetaBase = QUrl(QStringLiteral("http://127.0.0.1:9"));
        store = std::make_unique<PlaygroundStore>(QStringLiteral("movie"), setup);
        std::vector<PlaygroundFilm> list;
        const TrainGrid grid = trainGrid(size.width());
        const QSizeF cell(grid.cellW, grid.cellH);
        for (int i = 0; i < films; ++i) {
            PlaygroundFilm::Fields f;
            f.id = QStringLiteral("tt%1").arg(5000 + i);
            f.name = QString::fromUtf8(kNames[i % 10]);
            f.year = 2024 + i / 60;
            f.stamp = 20240101 + (i / 5) * 100 % 1200 + (i / 60) * 10000;
            f.mediaType = QStringLiteral("movie");
            f.posterURL = QStringLiteral("https://img.example/%1.jpg").arg(f.id);
            ui::ImageCache::shared().insert(ui::ImageCache::key(QUrl(*f.posterURL), cell),
                                            posterArt(i, cell.toSize()), 1);
            list.push_back(PlaygroundFilm(std::move(f)));
        }
        store->setFilms(list);
    }
    PlaygroundWallGPUView::Options options() {
        PlaygroundWallGPUView::Options o;
        o.clock = &clock;
        o.bridge.clock = &clock;
        o.bridge.view.time = [this] { return t; };
        o.bridge.time = [this] { return t; };
        o.bridge.startPoll = false;
        o.bridge.view.frameClock = [this](QWidget*) {
            auto made = std::make_unique<ManualFrameClock>();
            frames = made.get();
            return made;
        };
        return o;
    }
    // Frames and poll ticks until the posters are in.
    void run(PlaygroundWallGPUView& wall, int n = 40) {
        for (int i = 0; i < n; ++i) {
            t += 1.0 / 60;
            if (frames) frames->tick(1.0 / 60);
            wall.bridge().tick();
            MosaicBakeQueue::shared().drain();
            QApplication::processEvents();
        }
    }
    // The screen with its wall on screen at a size, run until the posters are in.
    std::unique_ptr<PlaygroundView> shown(QSize size) {
        auto view = std::make_unique<PlaygroundView>(*store, BrowseServices{}, options());
        EXPECT_TRUE(view->wall());
        if (!view->wall()) return view;
        view->wall()->setActive(true);
        view->resize(size);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        run(*view->wall());
        return view;
    }
};

TEST(BrowseScreens, MoviesWall) {
    if (!screens::hasOpenGL()) GTEST_SKIP() << "needs a display for OpenGL";
    const QSize size(1200, 760);
    WallScene scene(180, size);
    const std::unique_ptr<PlaygroundView> shown = scene.shown(size);
    ASSERT_TRUE(shown->wall());
    PlaygroundView& view = *shown;
    screens::capture(view, QStringLiteral("browse-movies-wall"), {size});

    // The pointer on a poster: it swells, with its verb and "More actions".
    ASSERT_TRUE(view.wall()->bridge().engine());
    view.wall()->bridge().engine()->postPointer({480, 330});
    scene.run(*view.wall(), 30);
    screens::capture(view, QStringLiteral("browse-movies-hover"), {size});

    // The keys: the pointer leaves and the arrows move the focus up a row of twelve and left: its poster
    // is ringed and lifted, with its verb, and brought into view.
    view.wall()->bridge().engine()->postPointerLeft();
    scene.run(*view.wall(), 40);
    scene.store->setFocusedFilmID(scene.store->wallFilms({}).back().id());
    view.setFocus();
    QTest::keyClick(view.wall()->bridge().surface(), Qt::Key_Up);
    QTest::keyClick(view.wall()->bridge().surface(), Qt::Key_Up);
    QTest::keyClick(view.wall()->bridge().surface(), Qt::Key_Left);
    scene.run(*view.wall(), 60);
    EXPECT_TRUE(view.wall()->bridge().hover());
    screens::capture(view, QStringLiteral("browse-movies-keyboard"), {size});
}

// The first hover with motion on: the verb grows from nothing to "Add to Plex" over its spring, and the
// pill is placed again as it grows, whole at the end.
TEST(BrowseScreens, MoviesWallVerbAfterItsSpring) {
    if (!screens::hasOpenGL()) GTEST_SKIP() << "needs a display for OpenGL";
    ui::Accessibility::setReduceMotion(false);
    ManualFrames motion;
    const QSize size(1200, 760);
    WallScene scene(180, size);
    const std::unique_ptr<PlaygroundView> shown = scene.shown(size);
    ASSERT_TRUE(shown->wall());
    PlaygroundView& view = *shown;
    motion.run(Millis(1000));
    ASSERT_TRUE(view.wall()->bridge().engine());
    view.wall()->bridge().engine()->postPointer({480, 330});
    scene.run(*view.wall(), 30);
    motion.run(Millis(1000));
    ui::Accessibility::setReduceMotion(true);
    screens::capture(view, QStringLiteral("browse-movies-hover-verb"), {size});
}

// The main window's content with the stills panel of the Movies wall open: the panel's title row ends
// with the film's "Add to Plex" in the bottom-trailing corner, where the date label stands over the
// wall; the label steps aside while the panel is open.
TEST(BrowseScreens, MainShellWithTheStillsOpen) {
    if (!screens::hasOpenGL()) GTEST_SKIP() << "needs a display for OpenGL";
    const QSize size(1280, 780);
    WallScene scene(180, size);
    FilmStills::Setup stillsSetup;
    stillsSetup.meta = [](QString, QString) -> QCoro::Task<std::optional<StremioCatalogClient::Stills>> {
        co_return std::nullopt;
    };
    FilmStills stills(stillsSetup);
    PlaygroundWallGPUView::Options options = scene.options();
    options.stills = &stills;
    PlaygroundStore& movies = *scene.store;
    shell::WallFactories walls;
    walls.browse = [&](PlaygroundStore& store) {
        auto* view = new PlaygroundView(store, {}, options);
        // Only the wall: the store is not started (its films are the scene's).
        return shell::WallView{view, [view](bool active) { if (view->wall()) view->wall()->setActive(active); }, {}};
    };
    QTemporaryDir showsFolder;
    PlaygroundStoreSetup showsSetup;
    showsSetup.dataFolder = showsFolder.path();
    shell::MainShellView view({}, nullptr, walls, std::move(scene.store),
                              std::make_unique<PlaygroundStore>(QStringLiteral("series"), showsSetup));
    view.resize(size);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto* screen = qobject_cast<PlaygroundView*>(view.wall(shell::ShellSection::movies));
    ASSERT_TRUE(screen && screen->wall());
    scene.run(*screen->wall());
    movies.setVisibleDates(QStringLiteral("Mar – Jul 2025"));
    movies.setFocusedFilmID(QStringLiteral("tt5003"));
    movies.setStillsOpen(true);
    ASSERT_TRUE(spinUntil([&] { return screen->wall()->stillsView() && screen->wall()->stillsView()->model().settled(); }));
    scene.run(*screen->wall(), 4);
    screens::capture(view, QStringLiteral("main-shell-stills"), {size});
}

// A wall with nothing to show says why: "On Plex" before anything is in Plex, and a search that
// neither the wall nor the catalog can answer.
TEST(BrowseScreens, EmptyWalls) {
    if (!screens::hasOpenGL()) GTEST_SKIP() << "needs a display for OpenGL";
    const QSize size(1200, 760);
    WallScene scene(60, size);
    const std::unique_ptr<PlaygroundView> shown = scene.shown(size);
    ASSERT_TRUE(shown->wall());
    PlaygroundView& view = *shown;
    scene.store->setWallFilter(WallFilter::OnPlex);
    scene.run(*view.wall(), 30);
    screens::capture(view, QStringLiteral("browse-empty-on-plex"), {size});

    scene.store->setWallFilter(WallFilter::All);
    scene.store->applySearch(QStringLiteral("Lighthouse Keepers"));
    scene.clock.advance(PlaygroundStore::kSearchDebounce);
    ASSERT_TRUE(spinUntil([&] { return !scene.store->isRemoteSearching(); }));
    scene.run(*view.wall(), 30);
    screens::capture(view, QStringLiteral("browse-no-match"), {size});
}

TEST(BrowseScreens, LoadingTrain) {
    // A search that waits for the catalog: the train runs through the cells after the few results.
    FakeHttpServer cinemeta;
    cinemeta.onPrefix("GET", QStringLiteral("/")).reply(FakeHttpServer::Reply::stall());
    VirtualClock clock;
    QTemporaryDir folder;
    PlaygroundStoreSetup setup;
    setup.clock = &clock;
    setup.dataFolder = folder.path();
    setup.cinemetaBase = cinemeta.url(QString());
    PlaygroundStore store(QStringLiteral("movie"), setup);
    store.applySearch(QStringLiteral("harbour"));
    clock.advance(Millis(300));
    ASSERT_TRUE(spinUntil([&] { return store.isRemoteSearching(); }));

    QWidget page;
    page.setAutoFillBackground(true);
    auto* train = new WallLoadingTrain(store, DebugKnobs::shared(), &page);
    train->setResults(3);
    page.resize(760, 500);
    train->setGeometry(page.rect());
    screens::capture(page, QStringLiteral("browse-loading-train"), {QSize(760, 500)});
    EXPECT_EQ(train->cars().size(), 3u);
}

TEST(BrowseScreens, FirstStartLoadingAndFailed) {
    const QSize size(1200, 760);
    VirtualClock clock;
    // A store with neither snapshot nor corpus, on the screen, started: its first sweep runs.
    struct Started {
        QTemporaryDir folder;
        std::unique_ptr<PlaygroundStore> store;
        std::unique_ptr<PlaygroundView> view;
        Started(VirtualClock& clock, QUrl cinemeta, QSize size) {
            PlaygroundStoreSetup setup;
            setup.clock = &clock;
            setup.dataFolder = folder.path();
            setup.cinemetaBase = std::move(cinemeta);
            setup.corpusPath = [](const QString&) { return std::nullopt; };
            store = std::make_unique<PlaygroundStore>(QStringLiteral("movie"), setup);
            view = std::make_unique<PlaygroundView>(*store, BrowseServices{});
            view->resize(size);
            view->setActive(true);
        }
    };
    // The catalog waiting: the loading wall with its line.
    FakeHttpServer slow;
    slow.onPrefix("GET", QStringLiteral("/")).reply(FakeHttpServer::Reply::stall());
    {
        Started waiting(clock, slow.url(QString()), size);
        ASSERT_TRUE(spinUntil([&] { return waiting.store->isLoading(); }));
        screens::capture(*waiting.view, QStringLiteral("browse-first-start-loading"), {size});
        EXPECT_EQ(waiting.view->noteLabel()->text(), QStringLiteral("Loading the catalog…"));
    }
    // Nobody answering on the catalog's port: the message, why, and "Try Again".
    Started refused(clock, QUrl(QStringLiteral("http://127.0.0.1:9")), size);
    ASSERT_TRUE(spinUntil([&] { return refused.store->failed(); }));
    screens::capture(*refused.view, QStringLiteral("browse-first-start-failed"), {size});
    EXPECT_TRUE(refused.view->tryAgainButton()->isVisibleTo(refused.view.get()));
    // Tabbed to: "Try Again" holds the keys, ringed as the walls ring a focused poster.
    refused.view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(refused.view.get()));
    refused.view->tryAgainButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(refused.view->tryAgainButton()->hasFocus());
    screens::capture(*refused.view, QStringLiteral("browse-first-start-failed-keys"), {size});
}

TEST(BrowseScreens, StillsPanel) {
    FakeImageHost host;
    host.serve(QStringLiteral("/bg.jpg"), stillArt(0, {1280, 720}));
    const QStringList names{QStringLiteral("hq1"), QStringLiteral("hq2"), QStringLiteral("hq3")};
    int seed = 0;
    for (const QString& name : names)
        for (const QString& id : {QStringLiteral("abc"), QStringLiteral("xyz")})
            host.serve(QStringLiteral("/vi/%1/%2.jpg").arg(id, name), stillArt(++seed, {480, 270}));
    FilmStills::Setup setup;
    setup.meta = [&](QString, QString id) -> QCoro::Task<std::optional<StremioCatalogClient::Stills>> {
        std::optional<StremioCatalogClient::Stills> reply;
        if (id == u"tt5000")
            reply = StremioCatalogClient::Stills{host.url(QStringLiteral("/bg.jpg")).toString(),
                                                 {QStringLiteral("abc"), QStringLiteral("xyz")}};
        co_return reply;
    };
    setup.thumbnailBase = host.base();
    FilmStills stills(setup);

    const QSize size(1200, 760);
    WallScene scene(4, size);
    PlaygroundStillsView view(*scene.store, {}, &stills);
    view.resize(size);
    scene.store->setStillsOpen(true);
    scene.store->setFocusedFilmID(QStringLiteral("tt5000"));
    ASSERT_TRUE(spinUntil([&] { return view.model().settled(); }));
    // The pictures at their cells' sizes, so they show on the first frame.
    const auto area = *StillsModel::contentSize(QSizeF(size));
    std::vector<double> aspects;
    for (const auto& s : view.model().stills())
        aspects.push_back(s.aspect);
    for (const auto& cell : stillShelf::layout(aspects, area.width(), StillsModel::targetRowHeight(area.height()), 8)) {
        const FilmStill& s = view.model().stills()[size_t(cell.index)];
        ui::ImageCache::shared().insert(ui::ImageCache::key(s.url, cell.rect.size()),
                                        stillArt(int(cell.index), cell.rect.size().toSize()), 1);
    }
    view.model().load();
    ASSERT_TRUE(spinUntil([&] { return view.model().settled(); }));
    screens::capture(view, QStringLiteral("browse-stills"), {size});

    scene.store->setFocusedFilmID(QStringLiteral("tt5001"));
    ASSERT_TRUE(spinUntil([&] { return view.model().settled(); }));
    screens::capture(view, QStringLiteral("browse-stills-empty"), {size});
}

} // namespace
} // namespace qm::test
