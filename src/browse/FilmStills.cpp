/*
 * Turns a title's background picture and trailer thumbnails into a small gallery of distinct
 * stills, each with an aspect ratio measured without its dark bars. A request is answered from the
 * memo or goes through the in-flight table to the gathering, which fetches the title's data, lists
 * candidate addresses in order of preference, and downloads and measures them as a task group.
 * Measuring happens on worker threads and yields an aspect and a 64-bit brightness hash. The
 * results are put back into candidate order before look-alikes are dropped, so the preferred
 * picture of a similar pair survives whichever download finished first.
 */
#include "browse/FilmStills.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <bit>

#include "platform/Clock.h"
#include "platform/Http.h"
#include "resolve/RequestLimits.h"
#include "ui/ImageLoader.h"

namespace qm {

namespace {

// Both bases are used where the setup leaves its own empty. The paths added to them begin with a
// slash, so a base ends without one.
const QString kThumbnailBase = QStringLiteral("https://i.ytimg.com");
const QString kWatchBase = QStringLiteral("https://www.youtube.com");
// The largest picture accepted; a thumbnail or a background is far below it.
constexpr int kMaxSide = 8192;
// The longest side a picture is decoded at for measuring.
constexpr int kMeasureSide = 256;

// Relative addresses and schemes such as file or data fail here, so they never become a candidate
// or a trailer link.
bool isWebAddress(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == u"http" || scheme == u"https");
}

// A video id goes into two addresses as it is, so only the characters such ids are made of pass.
bool isVideoId(const QString& id) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return pattern.match(id).hasMatch();
}

// The image drawn stretched into a grey bitmap of w × h, top row first.
QImage greyDrawing(const QImage& image, int w, int h) {
    // A new QImage holds undefined bytes. The black fill also shows through wherever the drawn
    // picture is transparent, so such parts count as dark.
    QImage grey(w, h, QImage::Format_Grayscale8);
    grey.fill(0);
    QPainter p(&grey);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(0, 0, w, h), image);
    p.end();
    return grey;
}

} // namespace

FilmStills::FilmStills(Setup setup) : setup_(std::move(setup)) {
    if (setup_.thumbnailBase.isEmpty()) setup_.thumbnailBase = kThumbnailBase;
    if (setup_.watchBase.isEmpty()) setup_.watchBase = kWatchBase;
}

FilmStills& FilmStills::shared() {
    // Never deleted, so gatherings that still hold `this` do not outlive it while the process
    // shuts down.
    static FilmStills* store = new FilmStills();
    return *store;
}

QCoro::Task<std::vector<FilmStill>> FilmStills::stills(QString id, QString type, CancelToken token) {
    // The id alone is the key, here and in the in-flight table; the type only matters for the
    // fetch.
    if (const auto it = memo_.constFind(id); it != memo_.constEnd()) co_return *it;
    // The gathering keeps running when a caller stops waiting, and memoises its own gallery. The fetch is
    // named: g++ 12 destroys a lambda temporary inside a co_await expression twice (the id's string was
    // freed under the store that still held it).
    InFlight<QString, std::vector<FilmStill>>::Fetch fetch = [this, id, type]() { return gather(id, type); };
    co_return co_await inFlight_.run(id, std::move(fetch), token);
}

QCoro::Task<std::vector<FilmStill>> FilmStills::gather(QString id, QString type) {
    std::optional<StremioCatalogClient::Stills> reply;
    if (setup_.meta) {
        reply = co_await setup_.meta(type, id);
    } else {
        reply = co_await StremioCatalogClient::stills(type, id, setup_.clock);
    }
    // No reply gives an empty gallery that is not memoised, so a later call asks again.
    if (!reply) co_return std::vector<FilmStill>();
    std::vector<Candidate> list = candidates(reply->background, reply->trailerIds);
    // The list is in order of preference, so the cut drops the least wanted candidates before
    // anything is downloaded.
    if (list.size() > size_t(kMaxMeasured)) list.resize(size_t(kMaxMeasured));

    TaskGroup<std::pair<size_t, std::optional<Frame>>> group(kMaxMeasured);
    Clock* clock = setup_.clock;
    for (size_t i = 0; i < list.size(); ++i) {
        Candidate candidate = list[i];
        // Everything is captured by value and passed on by value: the task owns its candidate and
        // does not depend on this loop's variables.
        group.add([i, candidate, clock](CancelToken t) { return measuredAt(i, candidate, clock, std::move(t)); });
    }
    // Tasks finish in any order; the position each one carries puts its frame back in its
    // candidate's slot. A slot stays empty when its candidate gave no frame.
    std::vector<std::optional<Frame>> byPosition(list.size());
    while (true) {
        std::optional<std::pair<size_t, std::optional<Frame>>> done;
        try {
            done = co_await group.next();
        } catch (...) {
            continue; // a candidate that failed is left out
        }
        if (!done) break;
        byPosition[done->first] = std::move(done->second);
    }
    std::vector<Frame> frames;
    for (auto& f : byPosition)
        if (f) frames.push_back(std::move(*f));
    std::vector<FilmStill> gallery = dropNearDuplicates(frames);
    // Cut only after the look-alikes are gone, so duplicates do not use up places in the gallery.
    if (gallery.size() > size_t(kMaxStills)) gallery.resize(size_t(kMaxStills));
    // An empty gallery may come from failed downloads, so it is not remembered and the next call
    // tries again.
    if (!gallery.empty()) memo_.insert(id, gallery);
    co_return gallery;
}

QCoro::Task<std::pair<size_t, std::optional<FilmStills::Frame>>>
FilmStills::measuredAt(size_t position, Candidate candidate, Clock* clock, CancelToken token) {
    co_return std::make_pair(position, co_await frame(std::move(candidate), clock, std::move(token)));
}

std::vector<FilmStills::Candidate> FilmStills::candidates(const std::optional<QString>& background,
                                                          const QStringList& trailerIds) const {
    std::vector<Candidate> out;
    if (background) {
        const QUrl url(*background);
        // The background belongs to no trailer, so its still carries no watch address.
        if (isWebAddress(url)) out.push_back({url, std::nullopt});
    }
    QStringList ids;
    for (const QString& id : trailerIds)
        if (isVideoId(id)) ids.append(id);
    QStringList names{QStringLiteral("hq1"), QStringLiteral("hq2"), QStringLiteral("hq3")};
    // With fewer than two usable trailers the list would be short, so one more picture per trailer
    // is added: one trailer gives four thumbnails, two give six, and none gives only the
    // background.
    if (ids.size() < 2) names.append(QStringLiteral("hqdefault"));
    // Names are the outer loop, so each trailer gets its first picture before any gets a second.
    // Trailers a and b give a/hq1, b/hq1, a/hq2, b/hq2 and so on, and a cut at the end of the list
    // costs them about equally.
    for (const QString& name : names) {
        for (const QString& id : ids) {
            QUrl picture(setup_.thumbnailBase + QStringLiteral("/vi/") + id + u'/' + name + QStringLiteral(".jpg"));
            QUrl watch(setup_.watchBase + QStringLiteral("/watch"));
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("v"), id);
            watch.setQuery(query);
            std::optional<QUrl> trailer;
            if (isWebAddress(watch)) trailer = watch;
            if (isWebAddress(picture)) out.push_back({picture, trailer});
        }
    }
    return out;
}

QCoro::Task<std::optional<FilmStills::Frame>> FilmStills::frame(Candidate candidate, Clock* clock,
                                                                 CancelToken token) {
    if (!isWebAddress(candidate.url)) co_return std::nullopt;
    HttpClient http(nullptr, clock);
    HttpResponse response;
    try {
        response = co_await http.send(HttpRequest(candidate.url, requestLimits::stills), token);
    } catch (const HttpError&) {
        // Only an HttpError becomes an empty result here; other exceptions leave the coroutine.
        co_return std::nullopt;
    }
    if (response.status != 200) co_return std::nullopt;
    // Decoding a large picture takes long: it is measured on a worker. A named future: g++ 12 destroys a
    // temporary inside a co_await expression twice.
    QFuture<std::optional<Frame>> measuring =
        QtConcurrent::run(&FilmStills::measure, response.body, candidate.url, candidate.trailer);
    // The token covers the download only; a measuring that has begun runs to its end.
    // QtConcurrent::run copies its arguments, so the worker does not refer to this coroutine's
    // variables.
    co_return co_await measuring;
}

std::optional<FilmStills::Frame> FilmStills::measure(const QByteArray& body, const QUrl& url,
                                                     const std::optional<QUrl>& trailer) {
    const QImage image = decodeForMeasure(body);
    if (image.isNull()) return std::nullopt;

    // Finds the lit band between dark bars at top and bottom. Each of the 48 rows stands for 1/48
    // of the height, and one pixel brighter than 20 makes a row lit. A picture with no lit row is
    // dropped.
    const QImage bands = greyDrawing(image, 64, 48);
    int first = -1, last = -1;
    for (int y = 0; y < 48; ++y) {
        const uchar* row = bands.constScanLine(y);
        if (std::any_of(row, row + 64, [](uchar v) { return v > 20; })) {
            if (first < 0) first = y;
            last = y;
        }
    }
    if (first < 0) return std::nullopt;
    // A 256 × 192 picture with 24 dark lines above and below has lit rows 6 to 41: 36 of 48 is
    // 0.75, the band is 144 high and the aspect 256 / 144, about 1.78. At least one row is lit
    // here, so the band is never zero; a very thin one is held at 2.5 by the clamp.
    const double fraction = double(last - first + 1) / 48.0;
    const double band = fraction * double(image.height());
    const double aspect = std::clamp(double(image.width()) / band, 1.2, 2.5);

    // The band is taken as centred: only its height counts, not where it was found. In the example
    // above the crop starts at 24.
    const QRectF crop(0, (double(image.height()) - band) * 0.5, image.width(), band);
    const QImage trimmed = image.copy(crop.toRect());
    // Hashed after trimming, so that the bars do not darken cells of the 8 × 8 drawing and make
    // different scenes look alike.
    const QImage small = greyDrawing(trimmed, 8, 8);
    std::array<quint8, 64> grey{};
    for (int y = 0; y < 8; ++y)
        std::copy_n(small.constScanLine(y), 8, grey.begin() + y * 8);
    return Frame{FilmStill{url, aspect, trailer}, averageHash(grey)};
}

QImage FilmStills::decodeForMeasure(const QByteArray& body) {
    if (!ui::ImageLoader::isWhole(body)) return {};
    QBuffer buffer;
    buffer.setData(body);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader reader(&buffer);
    // Asks for the declared size before any pixels are decoded, so an oversized picture is refused
    // without allocating it. A format that cannot tell its size is refused too.
    const QSize declared = reader.size();
    if (!declared.isValid() || declared.width() > kMaxSide || declared.height() > kMaxSide) return {};
    // The measures are taken on 64 × 48 and 8 × 8 drawings: a picture is decoded no larger than needed
    // (a JPEG scales while it decodes), which keeps the proportions they are taken from.
    if (std::max(declared.width(), declared.height()) > kMeasureSide)
        reader.setScaledSize(declared.scaled(kMeasureSide, kMeasureSide, Qt::KeepAspectRatio));
    QImage image;
    if (!reader.read(&image)) return {};
    return image;
}

// Bit i is set when cell i is brighter than the mean, which is rounded down. An evenly grey
// picture has no cell above its mean and hashes to 0. The shifted 1 must be 64 bits wide, as i
// reaches 63.
quint64 FilmStills::averageHash(const std::array<quint8, 64>& grey) {
    unsigned sum = 0;
    for (quint8 v : grey)
        sum += v;
    const unsigned mean = sum / 64;
    quint64 hash = 0;
    for (int i = 0; i < 64; ++i)
        if (grey[size_t(i)] > mean) hash |= quint64(1) << i;
    return hash;
}

// The distance is the number of differing bits: 1011 and 1000 differ in two. A frame is compared
// with the kept ones only, not with those already dropped, and the earlier of two look-alikes
// stays. A distance of exactly kDuplicateBits counts as different.
std::vector<FilmStill> FilmStills::dropNearDuplicates(const std::vector<Frame>& frames) {
    std::vector<Frame> kept;
    for (const Frame& f : frames) {
        const bool lookAlike = std::any_of(kept.begin(), kept.end(), [&](const Frame& k) {
            return std::popcount(k.hash ^ f.hash) < kDuplicateBits;
        });
        if (!lookAlike) kept.push_back(f);
    }
    std::vector<FilmStill> out;
    for (const Frame& f : kept)
        out.push_back(f.still);
    return out;
}

} // namespace qm
