// A browse store with films of our own on a virtual clock, a mosaic engine on a recording GPU, and a
// bridge over that engine whose clock, prefetch and visibility the test drives.
#pragma once

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "browse/MosaicGPUBridge.h"
#include "platform/Clock.h"
#include "playground/PlaygroundStore.h"
#include "support/RunTask.h"
#include "ui/ImageCache.h"
#include "walls/EngineRig.h"
#include "walls/MosaicGPUTexture.h"

namespace qm::test {

// A film of the wall: `stamp` orders it, the poster link names it.
inline PlaygroundFilm wallFilm(const QString& id, qint64 stamp, const QString& type = QStringLiteral("movie"),
                               bool poster = true) {
    PlaygroundFilm::Fields f;
    f.id = id;
    f.name = QStringLiteral("Film ") + id;
    f.stamp = stamp;
    f.year = stamp / 10000;
    f.mediaType = type;
    if (poster) f.posterURL = QStringLiteral("https://img.example/") + id + QStringLiteral(".jpg");
    return PlaygroundFilm(std::move(f));
}

struct BrowseWorld {
    VirtualClock clock;
    QTemporaryDir folder;
    std::unique_ptr<PlaygroundStore> store;
    EngineRig rig;
    bool showing = true;
    struct Prefetch {
        QUrl url;
        QSizeF size;
    };
    std::vector<Prefetch> prefetches;
    std::unique_ptr<MosaicGPUBridge> bridge;

    explicit BrowseWorld(int films = 40, const QString& type = QStringLiteral("movie")) {
        PlaygroundStore::Setup setup;
        setup.clock = &clock;
        setup.dataFolder = folder.path();
        setup.cinemetaBase = QUrl(QStringLiteral("http://127.0.0.1:9"));
        store = std::make_unique<PlaygroundStore>(type, setup);
        std::vector<PlaygroundFilm> list;
        for (int i = 0; i < films; ++i)
            list.push_back(wallFilm(QStringLiteral("tt%1").arg(100 + i), 20200101 + i * 100, type));
        store->setFilms(list);
        store->rebuildFilmIndex();
        bridge = makeBridge(true);
        bridge->setStore(store.get());
        ui::ImageCache::shared().clear();
        ui::ImageCache::soft().clear();
    }

    std::unique_ptr<MosaicGPUBridge> makeBridge(bool withEngine) {
        MosaicGPUBridge::Options o;
        o.engine = [this, withEngine]() -> MosaicEngine* { return withEngine ? rig.engine.get() : nullptr; };
        o.isShowing = [this] { return showing; };
        o.time = [this] { return rig.t; };
        o.prefetch = [this](const QUrl& url, const QSizeF& size, qreal) { prefetches.push_back({url, size}); };
        o.clock = &clock;
        o.startPoll = false;
        return std::make_unique<MosaicGPUBridge>(o);
    }

    void feed() { bridge->setWall(store->chapters({}), {}); }
    // One engine frame, then one poll tick, at 60 frames a second.
    void step(double dt = 1.0 / 60) {
        rig.frame(dt);
        bridge->tick();
    }
    // Waits for the bake queue, then lets the engine take what arrived.
    void settle() {
        MosaicBakeQueue::shared().drain();
        rig.frames(2);
    }

    static QImage poster(QColor colour, QSize size = {150, 225}) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(colour);
        return image;
    }
    QSizeF cell() { return bridge->cellSize(); }
    QUrl link(const QString& id) { return QUrl(QStringLiteral("https://img.example/") + id + QStringLiteral(".jpg")); }
};

} // namespace qm::test
