#pragma once

#include <QHash>
#include <QImage>
#include <QSet>
#include <QSizeF>
#include <QString>
#include <QUrl>

#include <list>
#include <mutex>
#include <optional>

namespace qm::ui {

// What both image caches hold together (bytes of pixels, images); the walls' frame-timing overlay
// reads it. Any thread.
class ImageCacheMeter {
  public:
    struct Reading {
        qint64 bytes = 0;
        qint64 count = 0;
    };
    void added(qint64 cost);
    // Both figures stay at 0 or above.
    void evicted(qint64 cost);
    Reading reading() const;

  private:
    mutable std::mutex mutex_;
    Reading reading_;
};

// A memory cache of decoded images under text keys, bounded by a number of images and by their total
// cost (bytes of pixels); when either is passed, the least recently used go first, and the meter hears
// of each. Any thread.
class ImageStore {
  public:
    ImageStore(qsizetype countLimit, qint64 costLimit, ImageCacheMeter* meter = nullptr);

    std::optional<QImage> object(const QString& key);
    bool contains(const QString& key) const;
    void insert(const QString& key, QImage image, qint64 cost);
    void clear();
    qsizetype count() const;
    qint64 totalCost() const;

  private:
    struct Entry {
        QImage image;
        qint64 cost;
        std::list<QString>::iterator use;
    };
    void evictLocked();

    const qsizetype countLimit_;
    const qint64 costLimit_;
    ImageCacheMeter* meter_;
    mutable std::mutex mutex_;
    QHash<QString, Entry> entries_;
    std::list<QString> uses_; // least recently used first
    qint64 totalCost_ = 0;
};

// The process-wide image caches and their keys. A key is the URL's text, "@", and the drawn size in
// points cut to integers ("…/poster.jpg@154x231"); the soft copy's has "@soft". The display scale is
// not part of a key.
namespace ImageCache {

// Full images: at most 1600 or 64,000,000 bytes of pixels.
ImageStore& shared();
// Soft copies (22 % of the resolution, the walls' low-resolution textures): 4000 or 48,000,000 bytes.
ImageStore& soft();
ImageCacheMeter& meter();

QString key(const QUrl& url, const QSizeF& size);
QString softKey(const QUrl& url, const QSizeF& size);
QString key(const QUrl& url, const QString& suffix, const QSizeF& size);
// Pixel width × height × 4.
qint64 imageCost(const QImage& image);

// Starts loading the image with its soft copy in the background unless it is cached or already asked
// for; when it arrives, PosterArrivals says so. Main thread, returns at once.
void prefetch(const QUrl& url, const QSizeF& size, qreal scale);
// Keys with a prefetch on its way (main thread).
const QSet<QString>& requested();

} // namespace ImageCache

} // namespace qm::ui
