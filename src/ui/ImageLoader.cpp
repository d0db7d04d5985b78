#include "ui/ImageLoader.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include "platform/WebUrl.h"
#include "ui/ImageCache.h"

namespace qm::ui {

namespace {
ImageLoader* sharedOverride = nullptr;

// Downloaded pictures stay on disk between runs (200 MB), so a wall opens from the cache.
constexpr qint64 kDiskCacheBytes = 200'000'000;
// A poster is a few megapixels at most; a file claiming more than this is refused before decoding.
constexpr int kAllocationLimitMB = 128;

QNetworkAccessManager* makeManager(QObject* owner) {
    auto* nam = new QNetworkAccessManager(owner);
    nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (!folder.isEmpty()) {
        auto* cache = new QNetworkDiskCache(nam);
        cache->setCacheDirectory(folder + QStringLiteral("/Quillmoor/images"));
        cache->setMaximumCacheSize(kDiskCacheBytes);
        nam->setCache(cache);
    }
    return nam;
}

bool mayPass(int status) {
    return status == 408 || status == 429 || status >= 500;
}
} // namespace

ImageLoader::ImageLoader(QObject* parent) : ImageLoader(Setup(), parent) {}

ImageLoader::ImageLoader(Setup setup, QObject* parent)
    : QObject(parent), clock_(setup.clock ? setup.clock : &Clock::shared()),
      nam_(setup.nam ? setup.nam : makeManager(this)), http_(nam_, clock_),
      makeRequest_(std::move(setup.makeRequest)),
      decode_(setup.decode ? std::move(setup.decode) : Decoder(&ImageLoader::decodePoster)) {
    decodePool_.setMaxThreadCount(kDecoders);
}

ImageLoader::~ImageLoader() {
    lifetime_.cancel();
    decodePool_.waitForDone();
}

ImageLoader& ImageLoader::shared() {
    if (sharedOverride) return *sharedOverride;
    static ImageLoader* program = new ImageLoader(); // lives as long as the process
    return *program;
}

void ImageLoader::setShared(ImageLoader* loader) {
    sharedOverride = loader;
}

void ImageLoader::setRequestFactory(RequestFactory factory) {
    makeRequest_ = std::move(factory);
}

void ImageLoader::pruneFailed(Millis now) {
    // Rests that are over go as loads come in, so keys that are never asked again do not pile up.
    for (auto it = failed_.begin(); it != failed_.end();) {
        if (now - it.value() >= kFailureRest)
            it = failed_.erase(it);
        else
            ++it;
    }
}

QCoro::Task<QImage> ImageLoader::load(QUrl url, QString key, QSizeF size, qreal scale, bool companion,
                                      CancelToken token) {
    if (std::optional<QImage> hit = ImageCache::shared().object(key)) co_return *hit;
    pruneFailed(clock_->monotonic());
    if (failed_.contains(key)) co_return QImage();
    QPointer<ImageLoader> self(this);
    QImage image;
    try {
        // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice.
        InFlight<QString, QImage>::Fetch fetchOnce = [self, url, key, size, scale,
                                                      companion]() -> QCoro::Task<QImage> {
            if (!self) co_return QImage();
            co_return co_await self->download(url, key, size, scale, companion);
        };
        image = co_await inFlight_.run(key, std::move(fetchOnce), token);
    } catch (const Cancelled&) {
        co_return QImage(); // this caller stopped waiting; the download goes on for the others
    }
    // Only a failure seen by a caller that still wanted the picture rests the key.
    if (self && image.isNull() && !token.isCancelled()) failed_.insert(key, clock_->monotonic());
    co_return image;
}

QCoro::Task<QImage> ImageLoader::download(QUrl url, QString key, QSizeF size, qreal scale, bool companion) {
    co_await acquire();
    QImage image;
    try {
        image = co_await fetch(url, key, size, scale, companion);
    } catch (...) {
        release();
        throw;
    }
    release();
    co_return image;
}

QCoro::Task<void> ImageLoader::acquire() {
    if (fetching_ >= kSlots) {
        // The slot is handed over by a later release(), newest waiter first.
        Event turn;
        waiting_.push_back(turn);
        co_await turn.wait(lifetime_);
        co_return;
    }
    ++fetching_;
}

void ImageLoader::release() {
    if (!waiting_.empty()) {
        Event next = waiting_.back();
        waiting_.pop_back();
        next.set();
        return;
    }
    --fetching_;
}

QCoro::Task<QImage> ImageLoader::fetch(QUrl url, QString key, QSizeF size, qreal scale, bool companion) {
    if (!isWebUrl(url.toString(QUrl::FullyEncoded))) co_return QImage();
    std::optional<HttpRequest> request;
    if (makeRequest_)
        request = makeRequest_(url);
    else
        request = HttpRequest(url, kLimits);
    if (!request) co_return QImage();
    QPointer<ImageLoader> self(this);
    for (int attempt = 0;; ++attempt) {
        bool retry = false;
        try {
            const HttpResponse response = co_await http_.send(*request, lifetime_);
            if (!self) co_return QImage();
            if (response.isSuccess()) {
                // A named future, for the same reason.
                QFuture<QImage> decoding =
                    QtConcurrent::run(&decodePool_, decode_, response.body, size, scale);
                QImage image = co_await decoding;
                if (!self) co_return QImage();
                if (!image.isNull()) {
                    const qint64 cost = ImageCache::imageCost(image);
                    ImageCache::shared().insert(key, image, cost);
                    ImageCache::meter().added(cost);
                    if (companion) {
                        const QImage soft = softCompanion(image);
                        if (!soft.isNull()) {
                            const qint64 softCost = ImageCache::imageCost(soft);
                            ImageCache::soft().insert(ImageCache::softKey(url, size), soft, softCost);
                            ImageCache::meter().added(softCost);
                        }
                    }
                    co_return image;
                }
                retry = true; // a body that does not decode
            } else {
                retry = mayPass(response.status);
            }
        } catch (const HttpError&) {
            retry = true; // refused, reset, timed out
        }
        if (!retry || attempt >= 1) co_return QImage();
        co_await clock_->sleep(kRetryPause, lifetime_);
        if (!self) co_return QImage();
    }
}

QImage ImageLoader::decodePoster(const QByteArray& bytes, QSizeF size, qreal scale) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    reader.setAllocationLimit(kAllocationLimitMB);
    const int longest = std::max(1, int(scale * std::max(size.width(), size.height())));
    const QSize stored = reader.size();
    // Decoded straight to the drawn size where the format can (JPEG scales while decoding); a picture
    // already smaller keeps its own size.
    if (stored.isValid() && std::max(stored.width(), stored.height()) > longest)
        reader.setScaledSize(stored.scaled(longest, longest, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull()) return {};
    if (std::max(image.width(), image.height()) > longest)
        image = image.scaled(longest, longest, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale > 0 ? scale : 1.0);
    return image;
}

QImage ImageLoader::softCompanion(const QImage& full) {
    if (full.isNull()) return {};
    const QSize target(std::max(1, int(full.width() * kSoftFactor)),
                       std::max(1, int(full.height() * kSoftFactor)));
    QImage soft = full.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                      .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (soft.isNull()) return {};
    soft.setDevicePixelRatio(full.devicePixelRatio() * double(target.width()) / full.width());
    return soft;
}

} // namespace qm::ui
