// The program's window over a big home, under the stall watch: a library of 20,000 titles, a Movies wall
// snapshot of 50,000 and 200 films in the subtitle stores, made in the data folder before the program
// starts. The window is made and shown as the program makes it, before the services are open; from the
// wall's first frame on, no single stretch of the main thread's work may take more than 100 ms of its
// time while the person goes through it: the connect sheet put off, the wall, a search typed and cleared, the
// other sections, the Settings window and its Activity tab.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <chrono>
#include <memory>

#include "E2EWorld.h"
#include "support/RunTask.h"
#include "app/ArtworkRequests.h"
#include "app/FirstPaint.h"
#include "app/MainWindow.h"
#include "app/ProgramViews.h"
#include "app/RootView.h"
#include "app/Startup.h"
#include "browse/MosaicGPUBridge.h"
#include "browse/PlaygroundView.h"
#include "catalog/CatalogStore.h"
#include "core/DataFolder.h"
#include "core/LibraryTitle.h"
#include "platform/Files.h"
#include "platform/StallWatch.h"
#include "playground/WallSnapshot.h"
#include "shell/MainShellView.h"
#include "shell/WallSearchField.h"
#include "walls/MosaicGPUView.h"
#include "ui/SymbolButton.h"
#include "subtitles/sources/Funnel.h"
#include "ui/Accessibility.h"
#include "ui/SegmentedControl.h"
#include "ui/SheetHost.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWallTitles = 50'000;
constexpr int kLibraryTitles = 20'000;
constexpr int kSubtitledFilms = 200;
// The same work takes several times as long in a sanitizer build, whose bound stretches with it.
constexpr auto kLongestStretch = 100ms * kSlowBuild;

QString imdbOf(int n) {
    return QStringLiteral("tt%1").arg(1'000'000 + n);
}

// The Movies wall as a start of a week ago left it: 50,000 titles over fifty years, swept an hour ago.
void writeWallSnapshot(double sweptAt) {
    const QStringList genres{QStringLiteral("Drama"), QStringLiteral("Comedy"), QStringLiteral("Thriller"),
                             QStringLiteral("Action")};
    WallSnapshot snapshot;
    snapshot.films.reserve(kWallTitles);
    for (int n = 0; n < kWallTitles; ++n) {
        PlaygroundFilm::Fields f;
        f.id = imdbOf(n);
        f.name = QStringLiteral("Harbour Light %1").arg(n);
        f.year = 1975 + n % 50;
        f.stamp = f.year * 10000 + (n % 12 + 1) * 100 + n % 28 + 1;
        f.rating = 5 + (n % 50) / 10.0;
        f.genres = GenreSet::fromList({genres[n % genres.size()]});
        f.posterURL =
            QStringLiteral("https://images.metahub.space/poster/small/%1/img").arg(f.id); // the test main's
        f.runtime = 80 + n % 70;
        f.rank = n;
        f.mediaType = QStringLiteral("movie");
        snapshot.films.emplace_back(std::move(f));
    }
    snapshot.sweptAt = sweptAt;
    writeFileAtomically(appSupportFolder() + u'/' + wallSnapshot::fileName(QStringLiteral("movie")),
                        wallSnapshot::encode(snapshot));
}

// 20,000 films of that wall in the library, each with its release, all of the library collection as
// films the person added are (nothing is pruned).
void writeLibrary() {
    QList<LibraryTitle> titles;
    QList<CatalogMeta> members;
    titles.reserve(kLibraryTitles);
    for (int n = 0; n < kLibraryTitles; ++n) {
        LibraryTitle t;
        const QString year = QString::number(1975 + (2 * n) % 50);
        t.name = QStringLiteral("Harbour Light %1 (%2) {imdb-%3}.mkv")
                     .arg(QString::number(2 * n), year, imdbOf(2 * n));
        t.url = QStringLiteral("https://media.example/d/%1").arg(n);
        t.size = 2'000'000'000 + n;
        t.source = QStringLiteral("torrentio");
        t.rdFilename =
            QStringLiteral("Harbour.Light.%1.%2.1080p.WEB-DL.x264-QM.mkv").arg(QString::number(2 * n), year);
        titles.append(std::move(t));
        CatalogMeta meta;
        meta.id = imdbOf(2 * n);
        meta.name = QStringLiteral("Harbour Light %1").arg(2 * n);
        members.append(std::move(meta));
    }
    writeFileAtomically(appSupportFolder() + QStringLiteral("/library.json"),
                        LibraryTitle::encodeList(titles));
    CatalogStore catalog(appSupportFolder());
    const std::optional<CatalogCollection> collection = catalog.materialiseLibraryIfNeeded();
    ASSERT_TRUE(collection);
    catalog.addTitles(members, collection->id);
}

// 200 films in the subtitle stores: each film's verdict and its translation of a thousand cues.
void writeSubtitleStores() {
    const auto assets = Funnel::assetStore();
    const auto translations = Funnel::translationStore();
    for (int n = 0; n < kSubtitledFilms; ++n) {
        const QString key =
            Funnel::assetKey(QStringLiteral("movie"), imdbOf(2 * n), 2'000'000'000 + n, std::nullopt);
        AssetEntry asset;
        asset.kind = QStringLiteral("movie");
        asset.imdb = imdbOf(2 * n);
        asset.winner = AssetEntry::Winner{QString::number(n), QStringLiteral("Harbour.Light.%1").arg(n),
                                          QStringLiteral("eng"), QStringLiteral("match"), 5};
        asset.fit = AssetEntry::Fit{};
        asset.cues.emplace();
        for (qint64 c = 1; c <= 1000; ++c)
            asset.cues->append(
                AssetEntry::Cue{c, c * 3000, c * 3000 + 2500, QStringLiteral("Line %1 of the film").arg(c)});
        ASSERT_TRUE(assets.put(key, asset));
        TranslationEntry translation;
        translation.src = QStringLiteral("eng");
        translation.tgt = QStringLiteral("vie");
        translation.fileId = QString::number(n);
        for (int c = 1; c <= 1000; ++c)
            translation.map.insert(QString::number(c), QStringLiteral("D\u00f2ng %1 c\u1ee7a phim").arg(c));
        ASSERT_TRUE(
            translations.put(Funnel::translationKey(key, translation.fileId, translation.tgt), translation));
    }
}

template <typename T> T* named(QWidget* root, const QString& name) {
    for (T* w : root->findChildren<T*>())
        if (w->accessibleName() == name || w->property("text").toString() == name) return w;
    return nullptr;
}

class StallRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::optional<QString> missing = E2EWorld::missingPrerequisite();
            missing || QGuiApplication::platformName() != QLatin1String("xcb")) {
            const QString why = missing.value_or(QStringLiteral("no display"));
            if (E2EWorld::underCI()) FAIL() << "a prerequisite is missing (CI is set): " << why.toStdString();
            GTEST_SKIP() << why.toStdString();
        }
        ASSERT_TRUE(StallWatch::active());
        app::prepareApplication(*qApp);
        ui::Accessibility::setReduceMotion(true);
        world_ = std::make_unique<E2EWorld>();
        writeWallSnapshot(double(world_->clock.now().toSecsSinceEpoch()));
        ASSERT_NO_FATAL_FAILURE(writeLibrary());
        ASSERT_NO_FATAL_FAILURE(writeSubtitleStores());
        // The main thread's own time in a stretch is what counts: on a loaded machine of two cores (and with
        // the GL driver's threads drawing in software) a stretch may last longer while the thread waits.
        QObject::connect(StallWatch::active(), &StallWatch::stalled, &watching_,
                         [this](const StallWatch::Stall& s) {
                             if (watched_ && s.busy > kLongestStretch) stalls_ << s.text();
                         });
    }
    void TearDown() override {
        watched_ = false;
        if (window_) window_->close();
        window_.reset();
        if (world_ && world_->programRuns()) world_->stopProgram();
        world_.reset();
    }

    bool until(const std::function<bool()>& done) {
        return world_->runUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return done();
        });
    }
    app::RootView& root() { return *window_->rootView(); }
    shell::MainShellView& shellView() { return *qobject_cast<shell::MainShellView*>(root().shell()); }
    PlaygroundView* shownWall() {
        for (PlaygroundView* v : window_->findChildren<PlaygroundView*>())
            if (v->isVisible()) return v;
        return nullptr;
    }
    size_t wallCount() {
        PlaygroundView* wall = shownWall();
        return wall && wall->wall() ? wall->wall()->bridge().films().size() : 0;
    }
    void click(QWidget* w) {
        ASSERT_TRUE(w && w->isVisible());
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    }
    void section(const QString& name) {
        ASSERT_NO_FATAL_FAILURE(click(named<QAbstractButton>(shellView().sectionPicker(), name)));
        world_->letTimePass(Millis(2'000)); // what the section starts has run
    }

    std::unique_ptr<E2EWorld> world_;
    std::unique_ptr<app::MainWindow> window_;
    QObject watching_;
    bool watched_ = false;
    QStringList stalls_;
};

TEST_F(StallRoad, TheWindowOverABigHomeNeverStallsOnceItsWallIsDrawn) {
    // As the program starts: the window, whole, shown while the services open; then they are handed over.
    world_->openProgram([&] {
        window_ = std::make_unique<app::MainWindow>(app::programSheets(), app::makeMainShell());
        app::showMainWindow(window_.get());
    });
    ASSERT_TRUE(window_);
    app::installArtworkRequests(world_->program().config());
    app::attachMainShell(root().shell(), world_->program());
    window_->attach(world_->program());

    // The first start asks for the accounts over the wall. The watch counts from the wall's first frame
    // on: the GL view's first frame compiles its shaders (with Mesa's software driver, a few hundred
    // milliseconds of the main thread) wherever it falls.
    const auto connectSheet = [&] { return root().connectSheet().host().isPresented(); };
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    ASSERT_TRUE(until([&] {
        return world_->program().launched() && connectSheet() && wallCount() == size_t(kWallTitles);
    })) << wallCount();
    MosaicGPUBridge& bridge = shownWall()->wall()->bridge();
    bridge.view()->repaint();
    watched_ = true;
    // The person puts the sheet off and looks at the wall.
    click(named<QAbstractButton>(root().connectSheet().host().content(), QStringLiteral("Not now")));
    ASSERT_TRUE(until([&] { return !connectSheet(); }));
    for (int turn = 0; turn < 20; ++turn) {
        QWheelEvent wheel(QPointF(400, 300), bridge.view()->mapToGlobal(QPointF(400, 300)), {}, {0, -360},
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(bridge.view(), &wheel);
        ASSERT_TRUE(until([] { return true; }));
    }

    // A search typed key by key, then cleared.
    shell::WallSearchField* search = shellView().searchField();
    click(search->magnifier());
    ASSERT_TRUE(until([&] { return search->edit()->isVisible(); }));
    search->edit()->setFocus();
    QTest::keyClicks(search->edit(), QStringLiteral("light 4"));
    ASSERT_TRUE(until([&] { return wallCount() > 0 && wallCount() < size_t(kWallTitles); })) << wallCount();
    for (int i = 0; i < 7; ++i)
        QTest::keyClick(search->edit(), Qt::Key_Backspace);
    ASSERT_TRUE(until([&] { return wallCount() == size_t(kWallTitles); })) << wallCount();

    ASSERT_NO_FATAL_FAILURE(section(QStringLiteral("TV Shows")));
    ASSERT_NO_FATAL_FAILURE(section(QStringLiteral("Collections")));
    ASSERT_NO_FATAL_FAILURE(section(QStringLiteral("Movies")));
    ASSERT_TRUE(until([&] { return wallCount() == size_t(kWallTitles); }));

    window_->settingsAction()->trigger();
    QWidget* settings = root().settingsWindow();
    ASSERT_TRUE(settings && QTest::qWaitForWindowExposed(settings));
    auto* tabs = settings->findChild<QTabWidget*>();
    ASSERT_TRUE(tabs);
    for (int i = 0; i < tabs->count(); ++i) {
        QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(i).center());
        ASSERT_TRUE(until([&] { return tabs->currentIndex() == i; }));
    }
    settings->close();
    // A day on: the sweep of the wall's heads comes due, the stores save.
    world_->letTimePass(Millis(25 * 3'600'000));
    ASSERT_GT(wallCount(), 0u);

    watched_ = false;
    EXPECT_TRUE(stalls_.isEmpty()) << stalls_.join(u'\n').toStdString();
}

// The window is on the screen, drawn by raster at its first expose, while its GL views have no GL
// context yet, a wall's view showing its wall's cells; the views are set up once that frame is there.
TEST(FirstFrame, TheWindowIsOnScreenBeforeItsGlViewsAreSetUp) {
    QWidget window;
    window.resize(400, 300);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* band = new QWidget;
    band->setFixedHeight(60);
    band->setAutoFillBackground(true);
    QPalette red = band->palette();
    red.setColor(QPalette::Window, Qt::red);
    band->setPalette(red);
    auto* view = new MosaicGPUView;
    view->setPreviewWall([] {
        MosaicEngine::PostedWall wall;
        wall.chapters = {{8, 0}};
        for (quint64 key = 1; key <= 8; ++key)
            wall.films.push_back({key, false});
        wall.opensAtEnd = false;
        return std::optional<MosaicEngine::PostedWall>(std::move(wall));
    });
    layout->addWidget(band);
    layout->addWidget(view);

    bool painted = false;
    bool viewSetUp = true;
    QColor seen;
    QColor cell;
    MosaicGPUView::holdSetUp(true);
    app::paintFirstFrameByRaster(&window, [&] {
        painted = true;
        viewSetUp = view->context() != nullptr;
        const auto pixel = [](QWidget* widget, QPoint point) {
            const QPoint at = widget->mapToGlobal(point);
            return QGuiApplication::primaryScreen()
                ->grabWindow(0, at.x(), at.y(), 1, 1)
                .toImage()
                .pixelColor(0, 0);
        };
        seen = pixel(band, QPoint(20, 20));
        cell = pixel(view, QPoint(60, 90));
        MosaicGPUView::holdSetUp(false);
    });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(painted);
    EXPECT_FALSE(viewSetUp);
    EXPECT_EQ(seen, QColor(Qt::red));
    const auto tint = mosaicPlaceholderTint(1);
    const QColor first = QColor::fromRgbF(tint[0], tint[1], tint[2]);
    EXPECT_LE(std::abs(cell.red() - first.red()) + std::abs(cell.green() - first.green()) +
                  std::abs(cell.blue() - first.blue()),
              6)
        << cell.name().toStdString() << " is not the first cell's " << first.name().toStdString();
    EXPECT_NE(view->context(), nullptr);
}

} // namespace
} // namespace qm::test
