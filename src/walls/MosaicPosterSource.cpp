/*
 * Forwards a wall's poster lookups and prefetches to the shared image cache, and relays the shared
 * arrivals object's generationChanged as arrived, the wall's cue to look again.
 */
#include "walls/MosaicPosterSource.h"

#include "ui/ImageCache.h"
#include "ui/PosterArrivals.h"

namespace qm {

ImageCachePosters::ImageCachePosters(QObject* parent) : MosaicPosterSource(parent) {
    connect(&ui::PosterArrivals::shared(), &ui::PosterArrivals::generationChanged, this,
            &MosaicPosterSource::arrived);
}

std::optional<QImage> ImageCachePosters::cached(const QString& key) {
    return ui::ImageCache::shared().object(key);
}

void ImageCachePosters::prefetch(const QUrl& url, const QSizeF& size, qreal scale) {
    ui::ImageCache::prefetch(url, size, scale);
}

} // namespace qm
