#pragma once

#include <QImage>
#include <QObject>
#include <QSizeF>
#include <QString>
#include <QUrl>

#include <optional>

namespace qm {

// Where a wall's bridge finds poster images: the shell's memory cache, looked up by the cache key
// (ui::ImageCache::key) without waiting, a background prefetch for what is not there yet, and a signal
// when prefetched images have arrived. Main thread.
class MosaicPosterSource : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual std::optional<QImage> cached(const QString& key) = 0;
    virtual void prefetch(const QUrl& url, const QSizeF& size, qreal scale) = 0;

  Q_SIGNALS:
    void arrived();
};

// The program's: ui::ImageCache and ui::PosterArrivals.
class ImageCachePosters final : public MosaicPosterSource {
    Q_OBJECT
  public:
    explicit ImageCachePosters(QObject* parent = nullptr);
    std::optional<QImage> cached(const QString& key) override;
    void prefetch(const QUrl& url, const QSizeF& size, qreal scale) override;
};

} // namespace qm
