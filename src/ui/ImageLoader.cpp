#include "ui/ImageLoader.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QStandardPaths>
#include <QAbstractNetworkCache>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <cstring>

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

// Downloads are counted per host and port: one server, whatever its addresses' paths.
QString hostOf(const QUrl& url) {
    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    return url.host().toLower() + u':' + QString::number(url.port(secure ? 443 : 80));
}

// A body shorter (or longer) than the length its answer announced was cut on the way. A body the
// network layer decompressed has another length than the one announced, and is left to the decoder.
bool bodyIsWhole(const HttpResponse& response) {
    const QByteArray encoding = response.header("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") return true;
    bool known = false;
    const qint64 length = response.header("Content-Length").trimmed().toLongLong(&known);
    return !known || length == response.body.size();
}

// A JPEG runs from its start marker through its segments and scans to the end marker (FF D9); in a scan,
// FF is followed by 00 (a stuffed byte) or a restart marker until the next segment.
bool jpegIsWhole(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 2;
    while (i + 1 < n) {
        if (p[i] != 0xFF) return false;
        const uchar marker = p[i + 1];
        if (marker == 0xFF) { // fill byte
            ++i;
            continue;
        }
        if (marker == 0xD9) return true;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        if (i + 3 >= n) return false;
        const qsizetype length = (qsizetype(p[i + 2]) << 8) | p[i + 3];
        if (length < 2) return false;
        i += 2 + length;
        if (marker == 0xDA) {
            while (i + 1 < n && !(p[i] == 0xFF && p[i + 1] != 0x00 && !(p[i + 1] >= 0xD0 && p[i + 1] <= 0xD7)))
                ++i;
        }
    }
    return false;
}

// A PNG is a signature and chunks (length, type, data, checksum) up to and including IEND.
bool pngIsWhole(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    const qint64 n = bytes.size();
    qint64 i = 8;
    while (i + 8 <= n) {
        const qint64 length = (qint64(p[i]) << 24) | (qint64(p[i + 1]) << 16) | (qint64(p[i + 2]) << 8) | p[i + 3];
        if (std::memcmp(p + i + 4, "IEND", 4) == 0) return i + 12 <= n;
        i += 12 + length;
    }
    return false;
}
} // namespace

ImageLoader::ImageLoader(QObject* parent) : ImageLoader(Setup(), parent) {}

ImageLoader::ImageLoader(Setup setup, QObject* parent)
    : QObject(parent), clock_(setup.clock ? setup.clock : &Clock::shared()),
      nam_(setup.nam ? setup.nam : makeManager(this)), http_(HttpClient::overManager(nam_, clock_)),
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
    if (!isWebUrl(url.toString(QUrl::FullyEncoded))) co_return QImage();
    std::optional<HttpRequest> request;
    if (makeRequest_)
        request = makeRequest_(url);
    else
        request = HttpRequest(url, kLimits);
    if (!request) co_return QImage();
    const QString host = hostOf(request->url);
    QPointer<ImageLoader> self(this);
    for (int tries = 0;; ++tries) {
        co_await acquire(host);
        if (!self) co_return QImage();
        Attempt outcome;
        try {
            outcome = co_await attempt(*request, key, size, scale, companion);
        } catch (...) {
            if (self) release(host);
            throw;
        }
        if (!self) co_return QImage();
        release(host);
        if (!outcome.image.isNull()) co_return outcome.image;
        if (!outcome.mayPass || tries >= 1) co_return QImage();
        // The pause goes by without the slot: a host that keeps failing holds nobody else up meanwhile.
        co_await clock_->sleep(kRetryPause, lifetime_);
        if (!self) co_return QImage();
    }
}

QCoro::Task<void> ImageLoader::acquire(QString host) {
    if (fetching_ < kSlots && perHost_.value(host) < kSlotsPerHost) {
        ++fetching_;
        ++perHost_[host];
        co_return;
    }
    // The slot is handed over (and counted) by a later release(), newest waiter first.
    Event turn;
    waiting_.push_back({std::move(host), turn});
    co_await turn.wait(lifetime_);
}

void ImageLoader::release(const QString& host) {
    --fetching_;
    if (--perHost_[host] <= 0) perHost_.remove(host);
    // Slots go to the newest waiters whose host has room; they are woken once the counts are settled,
    // since a waiter resumes inside set().
    std::vector<Event> turns;
    for (qsizetype i = qsizetype(waiting_.size()) - 1; i >= 0 && fetching_ < kSlots; --i) {
        if (perHost_.value(waiting_[size_t(i)].host) >= kSlotsPerHost) continue;
        ++fetching_;
        ++perHost_[waiting_[size_t(i)].host];
        turns.push_back(waiting_[size_t(i)].turn);
        waiting_.erase(waiting_.begin() + i);
    }
    for (Event& turn : turns)
        turn.set();
}

QCoro::Task<ImageLoader::Attempt> ImageLoader::attempt(HttpRequest request, QString key, QSizeF size, qreal scale,
                                                      bool companion) {
    const QUrl url = request.url;
    QPointer<ImageLoader> self(this);
    HttpResponse response;
    try {
        response = co_await http_.send(std::move(request), lifetime_);
    } catch (const HttpError& error) {
        // Refused or reset may pass; a host that used up its whole deadline had its chance.
        co_return Attempt{QImage(), error.kind() == HttpError::Case::Network};
    }
    if (!self) co_return Attempt{};
    if (!response.isSuccess()) co_return Attempt{QImage(), mayPass(response.status)};
    if (!bodyIsWhole(response)) {
        forgetCached(url);
        co_return Attempt{QImage(), true};
    }
    // A named future: g++ 12 destroys a temporary inside a co_await expression twice.
    QFuture<QImage> decoding = QtConcurrent::run(&decodePool_, decode_, response.body, size, scale);
    QImage image = co_await decoding;
    if (!self) co_return Attempt{};
    if (image.isNull()) {
        forgetCached(url);
        co_return Attempt{QImage(), true}; // a body that does not decode, or stops short
    }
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
    co_return Attempt{std::move(image), false};
}

void ImageLoader::forgetCached(const QUrl& url) {
    // A bad body is not served again from the disk cache, to the retry or the next run.
    if (QAbstractNetworkCache* cache = nam_->cache()) cache->remove(url);
}

bool ImageLoader::isWhole(const QByteArray& bytes) {
    if (bytes.startsWith("\xFF\xD8")) return jpegIsWhole(bytes);
    if (bytes.startsWith("\x89PNG\r\n\x1a\n")) return pngIsWhole(bytes);
    return true;
}

QImage ImageLoader::decodePoster(const QByteArray& bytes, QSizeF size, qreal scale) {
    if (!isWhole(bytes)) return {};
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
