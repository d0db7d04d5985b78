/*
 * Turns poster images into premultiplied BGRA bytes and runs the jobs that do so one at a time on
 * a background thread. An image already in that layout passes through bake() with its own rows,
 * and any other goes to redraw(), which looks in a shared, locked cache before converting.
 * Deleting an engine goes through the same queue, waiting for the jobs ahead of it.
 */
#include "walls/MosaicGPUTexture.h"

#include <QCache>
#include <QColorSpace>
#include <QThread>
#include <QThreadPool>

#include <future>
#include <mutex>

#include "walls/MosaicEngine.h"

namespace qm::MosaicGPUTexture {

namespace {

struct BakeCache {
    std::mutex mutex;
    QCache<QString, MosaicBytes> entries{16'000'000};
};

BakeCache& bakeCache() {
    static BakeCache cache;
    return cache;
}

} // namespace

bool isDrawReady(const QImage& image) {
    // ARGB32 pixels are native 32-bit integers, so their bytes lie in B, G, R, A order only on a
    // little-endian machine.
    if (image.format() != QImage::Format_ARGB32_Premultiplied ||
        QSysInfo::ByteOrder != QSysInfo::LittleEndian)
        return false;
    const QColorSpace space = image.colorSpace();
    return !space.isValid() || space == QColorSpace(QColorSpace::SRgb);
}

Baked bake(const QImage& image, const std::optional<QString>& key) {
    if (image.isNull() || image.width() < 1 || image.height() < 1) return {};
    if (isDrawReady(image) && image.sizeInBytes() == qsizetype(image.bytesPerLine()) * image.height())
        return Baked{MosaicBytes(image), image.width(), image.height(), image.bytesPerLine()};
    return redraw(image, key);
}

Baked redraw(const QImage& image, const std::optional<QString>& key) {
    const qint64 width = image.width();
    const qint64 height = image.height();
    if (image.isNull() || width < 1 || height < 1) return {};
    if (key) {
        BakeCache& cache = bakeCache();
        std::lock_guard lock(cache.mutex);
        // Size and stride come from the image passed in, not from the entry, so a key must stand
        // for one size as well as one poster. The bytes are copied out under the lock, since a
        // later insert may evict the entry.
        if (const MosaicBytes* hit = cache.entries.object(*key)) return Baked{*hit, width, height, width * 4};
    }
    QImage source = image;
    if (source.colorSpace().isValid() && source.colorSpace() != QColorSpace(QColorSpace::SRgb))
        source = source.convertedToColorSpace(QColorSpace(QColorSpace::SRgb));
    QImage drawn = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Cache hits assume rows without padding, so no other stride may get in.
    if (drawn.isNull() || drawn.bytesPerLine() != width * 4) return {};
    drawn.setColorSpace(QColorSpace(QColorSpace::SRgb));
    const MosaicBytes bytes(std::move(drawn));
    if (key) {
        BakeCache& cache = bakeCache();
        std::lock_guard lock(cache.mutex);
        // The cache owns the new object and counts its bytes: a 200 × 300 poster costs 240,000, so
        // 66 of them fit.
        cache.entries.insert(*key, new MosaicBytes(bytes), qsizetype(bytes.size()));
    }
    return Baked{bytes, width, height, width * 4};
}

void clearCache() {
    BakeCache& cache = bakeCache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

} // namespace qm::MosaicGPUTexture

namespace qm {

struct MosaicBakeQueue::Worker {
    QThreadPool pool;
};

MosaicBakeQueue::MosaicBakeQueue() : worker_(new Worker) {
    worker_->pool.setObjectName(QStringLiteral("mosaic.bake"));
    worker_->pool.setMaxThreadCount(1); // serial: jobs run one after the other, in order
    worker_->pool.setThreadPriority(QThread::LowPriority);
}

MosaicBakeQueue& MosaicBakeQueue::shared() {
    // Never destroyed: jobs may still be posted while static objects go at exit.
    static MosaicBakeQueue* queue = new MosaicBakeQueue;
    return *queue;
}

void MosaicBakeQueue::post(std::function<void()> job) {
    worker_->pool.start(std::move(job));
}

void MosaicEngineAfterBakes::operator()(MosaicEngine* engine) const {
    if (!engine) return;
    MosaicBakeQueue::shared().drain();
    delete engine;
}

// With a single thread, the marker job runs after those posted earlier. Calling this from a bake
// job would wait forever, as the marker could not start.
void MosaicBakeQueue::drain() {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    worker_->pool.start([&done] { done.set_value(); });
    finished.wait();
}

} // namespace qm
