/*
 * Keeps decoded images in memory, in two process-wide stores that share one meter. Each store
 * pairs a hash for lookup with a list in order of use, and every entry holds its place in that
 * list, so the two must change together under the store's mutex. A store calls the meter while
 * holding its own lock; the meter takes only its own and never calls back. prefetch fills the
 * cache ahead of need through the image loader.
 */
#include "ui/ImageCache.h"

#include "platform/Tasks.h"
#include "ui/ImageLoader.h"
#include "ui/PosterArrivals.h"

namespace qm::ui {

void ImageCacheMeter::added(qint64 cost) {
    std::lock_guard lock(mutex_);
    reading_.bytes += cost;
    reading_.count += 1;
}

void ImageCacheMeter::evicted(qint64 cost) {
    std::lock_guard lock(mutex_);
    reading_.bytes = std::max<qint64>(0, reading_.bytes - cost);
    reading_.count = std::max<qint64>(0, reading_.count - 1);
}

ImageCacheMeter::Reading ImageCacheMeter::reading() const {
    std::lock_guard lock(mutex_);
    return reading_;
}

ImageStore::ImageStore(qsizetype countLimit, qint64 costLimit, ImageCacheMeter* meter)
    : countLimit_(countLimit), costLimit_(costLimit), meter_(meter) {}

std::optional<QImage> ImageStore::object(const QString& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Splicing moves the node to the recent end without invalidating the iterator kept in the
    // entry.
    uses_.splice(uses_.end(), uses_, it->use);
    return it->image;
}

// Unlike object(), this does not count as a use, so asking does not protect an image from
// eviction.
bool ImageStore::contains(const QString& key) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(key);
}

void ImageStore::insert(const QString& key, QImage image, qint64 cost) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        // A newer copy of the same key replaces the older, which counts as leaving.
        totalCost_ -= it->cost;
        if (meter_) meter_->evicted(it->cost);
        uses_.erase(it->use);
        entries_.erase(it);
    }
    uses_.push_back(key);
    // The key has just been put at the recent end, so the last node is this entry's place.
    entries_.insert(key, Entry{std::move(image), cost, std::prev(uses_.end())});
    totalCost_ += cost;
    evictLocked();
}

// The caller must hold the mutex, which is not recursive. Eviction runs from the oldest entry
// until both limits hold, so an image that alone exceeds the cost limit empties the store and then
// goes itself.
void ImageStore::evictLocked() {
    while (!uses_.empty() && (entries_.size() > countLimit_ || totalCost_ > costLimit_)) {
        // A copy, because pop_front destroys the string in the list before it is looked up.
        const QString oldest = uses_.front();
        uses_.pop_front();
        const auto it = entries_.find(oldest);
        totalCost_ -= it->cost;
        if (meter_) meter_->evicted(it->cost);
        entries_.erase(it);
    }
}

void ImageStore::clear() {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : std::as_const(entries_))
        if (meter_) meter_->evicted(entry.cost);
    entries_.clear();
    uses_.clear();
    totalCost_ = 0;
}

qsizetype ImageStore::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

qint64 ImageStore::totalCost() const {
    std::lock_guard lock(mutex_);
    return totalCost_;
}

namespace ImageCache {

ImageCacheMeter& meter() {
    static ImageCacheMeter instance;
    return instance;
}

ImageStore& shared() {
    static ImageStore store(1600, 64'000'000, &meter());
    return store;
}

ImageStore& soft() {
    static ImageStore store(4000, 48'000'000, &meter());
    return store;
}

QString key(const QUrl& url, const QString& suffix, const QSizeF& size) {
    // Sizes are finite point sizes, cut toward zero: 154.5 points is 154.
    return url.toString(QUrl::FullyEncoded) + u'@' + suffix + QString::number(qint64(size.width())) + u'x' +
           QString::number(qint64(size.height()));
}

QString key(const QUrl& url, const QSizeF& size) {
    return key(url, QString(), size);
}

QString softKey(const QUrl& url, const QSizeF& size) {
    return key(url, QStringLiteral("soft"), size);
}

qint64 imageCost(const QImage& image) {
    // The width is widened first so that the product is computed in 64 bits; 154x231 pixels cost
    // 142,296 bytes.
    return qint64(image.width()) * image.height() * 4;
}

namespace {
QSet<QString>& requestedKeys() {
    static QSet<QString> keys;
    return keys;
}
} // namespace

const QSet<QString>& requested() {
    return requestedKeys();
}

void prefetch(const QUrl& url, const QSizeF& size, qreal scale) {
    const QString fullKey = key(url, size);
    if (shared().contains(fullKey)) return;
    if (requestedKeys().contains(fullKey)) return;
    // Marked before the task starts, so a second call for the same key returns above while this
    // load runs.
    requestedKeys().insert(fullKey);
    TaskHandle::start([url, fullKey, size, scale](CancelToken) -> QCoro::Task<void> {
        const QImage image =
            co_await ImageLoader::shared().load(url, fullKey, size, scale, /*companion*/ true);
        // Removed whether or not an image came, so a failed prefetch can be asked for again.
        requestedKeys().remove(fullKey);
        if (!image.isNull()) PosterArrivals::shared().arrived();
    });
}

} // namespace ImageCache

} // namespace qm::ui
