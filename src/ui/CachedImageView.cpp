/*
 * Shows one picture that reaches the widget by two routes: straight from the shared cache, or
 * later from a background load. Both store the key with the picture, and that key tells whether
 * the current address still needs work. A change of address cancels the load under way, tries the
 * cache and then starts a load if the cache had nothing.
 */
#include "ui/CachedImageView.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "ui/ImageCache.h"
#include "ui/ImageLoader.h"

namespace qm::ui {

CachedImageView::CachedImageView(QSize targetSize, QWidget* parent)
    : QWidget(parent), targetSize_(targetSize) {
    setFixedSize(targetSize);
}

CachedImageView::~CachedImageView() {
    loadTask_.cancel();
}

QString CachedImageView::key() const {
    return url_ ? ImageCache::key(*url_, QSizeF(targetSize_)) : QString();
}

void CachedImageView::setPlaceholder(Placeholder placeholder) {
    placeholder_ = std::move(placeholder);
    update();
}

void CachedImageView::setCornerRadius(double radius) {
    cornerRadius_ = radius;
    update();
}

// Setting the same address again does nothing, so it does not repeat a load that failed.
void CachedImageView::setUrl(std::optional<QUrl> url) {
    if (url == url_) return;
    // The address changes before the calls below, because key() is built from it.
    url_ = std::move(url);
    loadTask_.cancel();
    // The old picture stays until the new one is there.
    takeFromCache();
    startLoad();
}

void CachedImageView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The picture may have entered the cache since setUrl looked, for instance through a prefetch.
    if (image_.isNull()) takeFromCache();
}

void CachedImageView::takeFromCache() {
    if (!url_) return;
    const QString k = key();
    // Going from A to B and back to A before B arrives ends here, with A still on screen.
    if (k == loadedKey_) return;
    if (std::optional<QImage> hit = ImageCache::shared().object(k)) {
        image_ = *hit;
        loadedKey_ = k;
        update();
        Q_EMIT imageChanged();
    }
}

void CachedImageView::startLoad() {
    if (!url_ || key() == loadedKey_) return;
    // The load can outlive the widget, so the task holds a guarded pointer and its own copies of
    // the address, key, size and scale.
    QPointer<CachedImageView> self(this);
    const QUrl url = *url_;
    const QString k = key();
    const QSizeF size(targetSize_);
    const qreal scale = devicePixelRatioF();
    loadTask_ = TaskHandle::start([self, url, k, size, scale](CancelToken token) -> QCoro::Task<void> {
        const QImage image =
            co_await ImageLoader::shared().load(url, k, size, scale, /*companion*/ false, token);
        // The widget is checked first, as nothing of it may be touched once it is gone; a null
        // image leaves the old picture in place.
        if (!self || token.isCancelled() || image.isNull()) co_return;
        self->image_ = image;
        self->loadedKey_ = k;
        self->update();
        Q_EMIT self->imageChanged();
    });
}

void CachedImageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF frame(rect());
    QPainterPath clip;
    clip.addRoundedRect(frame, cornerRadius_, cornerRadius_);
    painter.setClipPath(clip);
    if (image_.isNull()) {
        if (placeholder_) placeholder_(painter, frame);
        return;
    }
    // Fill the frame, proportions kept: the longer way is cut, centred.
    const QSizeF source = image_.size();
    // The larger ratio wins: a 200x200 image in a 100x150 frame gives max(0.5, 0.75), is drawn
    // 150x150 from x = -25, and loses 25 on each side.
    const double scale = std::max(frame.width() / source.width(), frame.height() / source.height());
    const QSizeF drawn = source * scale;
    const QRectF target(frame.center().x() - drawn.width() / 2, frame.center().y() - drawn.height() / 2,
                        drawn.width(), drawn.height());
    painter.drawImage(target, image_);
}

} // namespace qm::ui
