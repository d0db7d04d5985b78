#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSizeF>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Cancel.h"
#include "platform/Clock.h"
#include "platform/Http.h"
#include "platform/Tasks.h"

class QNetworkAccessManager;

namespace qm::ui {

// The one loader of the program's remote pictures (posters, list covers, episode thumbnails, stills).
// It downloads an image, decodes it once on a worker at the size it will be drawn, and keeps it in
// ImageCache::shared() under its key. At most six downloads run at once, at most two of them from one
// host (so a host that never answers holds two slots, not the program's pictures), and a free slot goes
// to the newest waiter whose host has room (the picture asked for last comes first). Each try has a whole
// deadline of 15 s. Callers of a key on its way share its download; a key whose download failed rests for
// 60 s, unless every caller that saw the failure had been cancelled; a failed download is tried once more
// 1.5 s later, without its slot in between, when the failure may pass (408, 429, 5xx, a transport failure
// short of the deadline, a body shorter than its Content-Length or that does not decode). A body cut short
// or one the decoder finds incomplete is never kept. Only http and https addresses are fetched. Nothing is
// thrown, nothing logged. Main thread.
class ImageLoader : public QObject {
    Q_OBJECT
  public:
    static constexpr int kSlots = 6;
    static constexpr int kSlotsPerHost = 2;
    static constexpr int kDecoders = 3;
    static constexpr Millis kFailureRest{60'000};
    static constexpr Millis kRetryPause{1'500};
    static constexpr HttpLimits kLimits{Millis(15'000), 16 * 1024 * 1024};
    static constexpr double kSoftFactor = 0.22;

    // The request for an address: the plain GET unless the program's Plex server gives its own
    // artwork request (the only request that carries the Plex token). None: the address is not fetched.
    using RequestFactory = std::function<std::optional<HttpRequest>(const QUrl&)>;
    // Bytes to an image whose longest side is at most scale × the longer requested side (pixels).
    using Decoder = std::function<QImage(const QByteArray&, QSizeF size, qreal scale)>;

    struct Setup {
        Clock* clock = nullptr;               // Clock::shared()
        QNetworkAccessManager* nam = nullptr; // one of the loader's own, with a disk cache
        RequestFactory makeRequest;           // plain requests
        Decoder decode;                       // decodePoster
    };

    explicit ImageLoader(QObject* parent = nullptr);
    explicit ImageLoader(Setup setup, QObject* parent = nullptr);
    ~ImageLoader() override;

    // The program's loader, unless a test installed another.
    static ImageLoader& shared();
    static void setShared(ImageLoader* loader); // nullptr restores the program's

    // The artwork requests of the user's Plex server; none: plain requests only.
    void setRequestFactory(RequestFactory factory);

    // The image for `key` (made by the caller from the URL and the drawn size), or a null image. With
    // `companion` the soft copy is made as well. A cancelled caller stops waiting (null image) while the
    // download goes on for the others and for the cache.
    QCoro::Task<QImage> load(QUrl url, QString key, QSizeF size, qreal scale, bool companion,
                             CancelToken token = CancelToken());

    int downloadsRunning() const { return fetching_; }
    int downloadsWaiting() const { return int(waiting_.size()); }
    // Keys resting after a failure (those whose rest is over are dropped as loads come in).
    int restingKeys() const { return int(failed_.size()); }

    // Decodes at display size: orientation applied, premultiplied 32-bit pixels, the device pixel ratio
    // set to `scale`. Null when the bytes are no image, claim an absurd size or stop short (isWhole).
    static QImage decodePoster(const QByteArray& bytes, QSizeF size, qreal scale);
    // False for a JPEG or PNG whose data stops before its end marker (a transfer cut short, a file
    // truncated on the server): their decoders fill the missing part in grey and report it only as a
    // warning. Other formats are left to their decoders.
    static bool isWhole(const QByteArray& bytes);
    // The soft copy: 22 % of the pixels each way (at least one), the same size in points.
    static QImage softCompanion(const QImage& full);

  private:
    // One try: the picture, or whether trying again may help.
    struct Attempt {
        QImage image;
        bool mayPass = false;
    };
    struct Waiter {
        QString host;
        Event turn;
    };

    QCoro::Task<QImage> download(QUrl url, QString key, QSizeF size, qreal scale, bool companion);
    QCoro::Task<Attempt> attempt(HttpRequest request, QString key, QSizeF size, qreal scale, bool companion);
    QCoro::Task<void> acquire(QString host);
    void release(const QString& host);
    void pruneFailed(Millis now);
    void forgetCached(const QUrl& url);

    Clock* clock_;
    QNetworkAccessManager* nam_;
    HttpClient http_;
    RequestFactory makeRequest_;
    Decoder decode_;
    QThreadPool decodePool_;
    CancelToken lifetime_;
    InFlight<QString, QImage> inFlight_;
    int fetching_ = 0;
    QHash<QString, int> perHost_; // downloads running by host and port
    std::vector<Waiter> waiting_; // oldest first
    QHash<QString, Millis> failed_;
};

} // namespace qm::ui
