// The collections wall's bridge over an engine on the recording GPU: a host standing in for the view,
// posters from a memory map (prefetches recorded), previews answered from a table, ticks by hand.
#pragma once

#include <QHash>
#include <QImage>

#include "platform/Clock.h"
#include "ui/ImageCache.h"
#include "walls/CollectionsWallBridge.h"
#include "walls/EngineRig.h"
#include "walls/MosaicGPUTexture.h"

namespace qm::test {

struct FakeHost final : MosaicHost {
    MosaicEngine* current = nullptr;
    bool showing = true;
    QSizeF size{1280, 700};
    std::function<void()> frameTick;

    MosaicEngine* engine() const override { return current; }
    bool isShowing() const override { return showing; }
    qreal backingScale() const override { return 2; }
    QSizeF boundsSize() const override { return size; }
    void setFrameTick(std::function<void()> tick) override { frameTick = std::move(tick); }
};

struct FakePosters final : MosaicPosterSource {
    QHash<QString, QImage> images; // by image cache key
    QList<QPair<QUrl, QSizeF>> prefetched;

    std::optional<QImage> cached(const QString& key) override {
        const auto found = images.constFind(key);
        return found == images.constEnd() ? std::nullopt : std::optional<QImage>(*found);
    }
    void prefetch(const QUrl& url, const QSizeF& size, qreal) override { prefetched.append({url, size}); }
    // An image in the cache at the card size of a 1280-point wall (142 × 213).
    void put(const QString& url, QSizeF card = QSizeF(142, 213)) {
        QImage image(8, 8, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        images.insert(ui::ImageCache::key(QUrl(url), card), image);
    }
};

inline CatalogListRow listRow(const char* title, const char* catalogId,
                              std::optional<QString> genre = std::nullopt, const char* type = "movie") {
    return {QLatin1String(title), QLatin1String(catalogId), std::move(genre), QLatin1String(type)};
}

inline CollectionsWallEntry listEntry(CatalogListRow row, qint64 offset, bool subscribed = false,
                                      QStringList covers = {}, qint64 size = 50) {
    return {std::move(row), subscribed, std::move(covers), size, offset};
}

struct BridgeRig {
    // The collections wall's shape at 1280 × 700: five columns of 255.2 × 293.
    EngineRig rig{1280, 700, CollectionsWallBridge::kFan, CollectionsWallBridge::kCellShape};
    FakeHost host;
    FakePosters posters;
    QHash<QString, QStringList> previewAnswers; // by list key
    QStringList previewsAsked;
    VirtualClock clock;
    CollectionsWallBridge bridge{host, posters,
                                 [this](CatalogListRow row) -> QCoro::Task<QStringList> {
                                     previewsAsked.append(row.key());
                                     co_return previewAnswers.value(row.key());
                                 },
                                 clock, /*poll*/ false};

    BridgeRig() { host.current = rig.engine.get(); }
    ~BridgeRig() { MosaicBakeQueue::shared().drain(); }

    void frame(double dt = 1.0 / 60) {
        rig.frame(dt);
        if (host.frameTick) host.frameTick();
    }
    // A tick, the covers it baked in the engine's hands, and the frame that uploads them.
    void tickAndFrame() {
        bridge.tick();
        MosaicBakeQueue::shared().drain();
        frame();
    }
    bool hasCover(quint64 key, qint64 card) const {
        return rig.engine->renderer().entry(fanCardKey(key, card)) != nullptr;
    }
};

} // namespace qm::test
