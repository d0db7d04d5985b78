// The GPU poster walls: a plain mosaic of posters with one swollen under the pointer, and the Collections
// screen with its fans of covers, list titles and the chrome over a hovered list. Posters are drawn here;
// frames are ticked by hand until the covers are up.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include "catalog/CatalogNetwork.h"
#include "catalog/CatalogStore.h"
#include "catalog/CinemetaLists.h"
#include "screens/ScreenShot.h"
#include "walls/CollectionsWallView.h"
#include "walls/ManualFrameClock.h"
#include "walls/MosaicGPUTexture.h"
#include "walls/MosaicGPUView.h"
#include "walls/MosaicWall.h"

namespace qm {
namespace {

// A poster of its own colour for every seed: a gradient, a band and a number.
QImage poster(uint seed, QSize size = QSize(150, 225)) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    const int hue = int(seed * 47 % 360);
    QPainter painter(&image);
    QLinearGradient fill(0, 0, 0, size.height());
    fill.setColorAt(0, QColor::fromHsv(hue, 150, 200));
    fill.setColorAt(1, QColor::fromHsv((hue + 40) % 360, 200, 70));
    painter.fillRect(image.rect(), fill);
    painter.fillRect(QRect(0, size.height() * 2 / 3, size.width(), size.height() / 8), QColor(0, 0, 0, 90));
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(size.height() / 6);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(image.rect().adjusted(0, 0, 0, -size.height() / 3), Qt::AlignCenter,
                     QString::number(seed % 100));
    return image;
}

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
            if (clock) clock->tick();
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

// Cinemeta's directory and catalogs from memory: three genres, and eight poster addresses per list.
class ScreenCatalog final : public CatalogNetwork {
  public:
    QUrl cinemetaBase() const override { return QUrl(QStringLiteral("https://cinemeta.invalid")); }
    QCoro::Task<std::optional<QList<CatalogMeta>>> catalogPage(QUrl, QString type, QString catalogId,
                                                               std::optional<QString> genre, qint64,
                                                               CancelToken) override {
        QList<CatalogMeta> page;
        const uint seed = qHash(catalogId + genre.value_or(QString()));
        for (uint i = 0; i < 8; ++i) {
            CatalogMeta meta;
            meta.id = QStringLiteral("tt%1").arg(seed % 1000 * 10 + i);
            meta.mediaType = type;
            meta.posterURL = QStringLiteral("https://posters.invalid/%1.jpg").arg(seed % 1000 + i * 13);
            page.append(meta);
        }
        co_return page;
    }
    QCoro::Task<QList<ManifestCatalog>> manifestCatalogs(QUrl, CancelToken) override {
        const QStringList genres{QStringLiteral("Action"), QStringLiteral("Comedy"), QStringLiteral("Drama"),
                                 QStringLiteral("Science Fiction and Fantasy Classics")};
        co_return QList<ManifestCatalog>{{QStringLiteral("movie"), QStringLiteral("top"), genres}};
    }
    QCoro::Task<std::optional<CatalogMeta>> meta(QUrl, QString, QString, CancelToken) override {
        co_return std::nullopt;
    }
    QCoro::Task<QList<WatchlistItem>> watchlist(QString, QString, qint64, std::shared_ptr<GuidCache>,
                                                CancelToken) override {
        co_return QList<WatchlistItem>{};
    }
    QCoro::Task<QHash<QString, PlexTitle>> filmLibraryTitles(AppConfig::PMSAccess, CancelToken) override {
        co_return QHash<QString, PlexTitle>{};
    }
};

// Every cover is in the cache at once, drawn from its cache key.
class DrawnPosters final : public MosaicPosterSource {
  public:
    std::optional<QImage> cached(const QString& key) override { return poster(qHash(key), QSize(142, 213)); }
    void prefetch(const QUrl&, const QSizeF&, qreal) override {}
};

TEST(WallsScreens, CollectionsWall) {
    if (!screens::hasOpenGL()) GTEST_SKIP() << "no OpenGL without a display";
    QTemporaryDir dir;
    CatalogStore store(dir.path());
    store.setNetwork(std::make_shared<ScreenCatalog>());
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
    CinemetaLists lists(store);
    DrawnPosters posters;

    Frames frames;
    CollectionsWallServices services;
    services.actions.store = &store;
    services.lists = &lists;
    services.posters = &posters;
    services.view = frames.options();
    services.poll = false;
    CollectionsWallView wall(std::move(services));
    wall.resize(1280, 800);
    wall.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wall));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !lists.sections().isEmpty() && wall.mosaicView()->engine(); }));
    const auto tickAll = [&] {
        wall.bridge().tick();
        MosaicBakeQueue::shared().drain();
    };
    frames.tick(30, tickAll);
    // Previews are fetched on the way: tick until every list's covers are up.
    QTest::qWait(50);
    frames.tick(30, tickAll);
    // The pointer on the subscribed list (the fifth: after the three fixed rows and Action).
    wall.mosaicView()->engine()->postPointer({4 * 256.2f + 100, 120});
    frames.tick(60, tickAll);
    EXPECT_TRUE(wall.bridge().hover());
    screens::capture(wall, QStringLiteral("collections-wall"), {QSize(1280, 800)});
}

} // namespace
} // namespace qm
