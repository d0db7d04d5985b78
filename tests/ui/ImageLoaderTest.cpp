#include <gtest/gtest.h>

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QThread>

#include <map>

#include "support/ClockDriver.h"
#include "support/FakeHttpServer.h"
#include "support/Printers.h"
#include "support/RunTask.h"
#include "ui/CachedImageView.h"
#include "ui/ImageCache.h"
#include "ui/ImageLoader.h"
#include "ui/PosterArrivals.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using Reply = FakeHttpServer::Reply;

QByteArray pngBytes(QSize size, QColor colour = Qt::darkCyan) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A photo-like JPEG (a gradient, so its scan is long) of that size.
QByteArray jpegBytes(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixelColor(x, y, QColor((x * 7) % 256, (y * 3) % 256, (x + y) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    return bytes;
}

quint32 crc32(const QByteArray& data) {
    quint32 crc = 0xffffffffu;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A valid PNG header that claims a picture of width × height pixels, with no pixels behind it.
QByteArray claimedPng(quint32 width, quint32 height) {
    QByteArray ihdr("IHDR");
    for (const quint32 v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            ihdr.append(char((v >> shift) & 0xff));
    ihdr.append("\x08\x06\x00\x00\x00", 5);
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png.append("\x00\x00\x00\x0d", 4).append(ihdr);
    const quint32 crc = crc32(ihdr);
    for (int shift = 24; shift >= 0; shift -= 8)
        png.append(char((crc >> shift) & 0xff));
    png.append("\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12);
    return png;
}

// A loader on its own clock and network manager, against a fake image host whose replies wait on the
// host's clock.
struct LoaderWorld {
    test::RecordingClock clock;
    VirtualClock hostClock;
    FakeHttpServer host{&hostClock};
    QNetworkAccessManager nam;
    std::vector<QThread*> decodeThreads;
    std::mutex decodeMutex;
    std::unique_ptr<ImageLoader> loader;

    LoaderWorld() {
        ImageCache::shared().clear();
        ImageCache::soft().clear();
        ImageLoader::Setup setup;
        setup.clock = &clock;
        setup.nam = &nam;
        setup.decode = [this](const QByteArray& bytes, QSizeF size, qreal scale) {
            {
                std::lock_guard lock(decodeMutex);
                decodeThreads.push_back(QThread::currentThread());
            }
            return ImageLoader::decodePoster(bytes, size, scale);
        };
        loader = std::make_unique<ImageLoader>(setup);
        ImageLoader::setShared(loader.get());
    }
    ~LoaderWorld() { ImageLoader::setShared(nullptr); }

    QUrl url(const QString& path) const { return host.url(path); }
    QCoro::Task<QImage> load(const QString& path, QSizeF size = {100, 150}, CancelToken token = {}) {
        return loader->load(url(path), ImageCache::key(url(path), size), size, 2.0, false, std::move(token));
    }
    // Moves time to the end of the loader's own pause (the retry wait), once it has begun.
    void finishPause(Millis expected) {
        ASSERT_TRUE(test::spinUntil([&] { return clock.pendingPause(5s) != nullptr; }));
        EXPECT_EQ(clock.pendingPause(5s)->duration, expected);
        clock.inner.advance(expected);
    }
};

TEST(ImageLoader, SixDownloadsAtOnceTwoPerHostAndAFreeSlotGoesToTheNewestWaiterWithRoom) {
    LoaderWorld world;
    const QByteArray png = pngBytes({300, 450});
    for (const char* host : {"a.example", "b.example", "c.example", "d.example"})
        world.host.aliasHost(QLatin1String(host));
    // The first picture of a.example arrives after 1 s of the host's time, every other one much later.
    world.host.onPrefix("GET", QStringLiteral("/p/")).handle([png](const FakeHttpServer::Request& r) {
        return Reply::text(png).header("Content-Type", "image/png").after(r.path == u"/p/a1" ? 1s : 100s);
    });
    std::map<QString, std::unique_ptr<test::StartedTask<QImage>>> loads;
    const auto load = [&](const char* host, const char* name) {
        const QUrl url(QStringLiteral("http://%1/p/%2").arg(QLatin1String(host), QLatin1String(name)));
        loads[QLatin1String(name)] = std::make_unique<test::StartedTask<QImage>>(
            world.loader->load(url, ImageCache::key(url, {100, 150}), {100, 150}, 2.0, false));
    };
    load("a.example", "a1");
    load("a.example", "a2");
    load("a.example", "a3"); // a third from one host waits, with slots free
    load("b.example", "b1");
    load("b.example", "b2");
    load("c.example", "c1");
    load("c.example", "c2");
    ASSERT_TRUE(test::spinUntil([&] { return world.host.requestCount() == 6; }));
    load("b.example", "b3");
    load("d.example", "d1");
    load("b.example", "b4");
    QCoreApplication::processEvents();
    EXPECT_EQ(world.loader->downloadsRunning(), 6);
    EXPECT_EQ(world.loader->downloadsWaiting(), 4);

    // a1's slot goes to the newest waiter whose host has room: d1, not b4 nor b3 (b.example has two).
    world.hostClock.advance(1s);
    ASSERT_FALSE(loads[QStringLiteral("a1")]->result().isNull());
    loads.erase(QStringLiteral("a1"));
    ASSERT_TRUE(test::spinUntil([&] { return world.host.requestCount() == 7; }));
    EXPECT_EQ(world.host.lastRequest().path, QStringLiteral("/p/d1"));
    EXPECT_EQ(world.loader->downloadsRunning(), 6);

    for (int round = 0; round < 4 && world.host.requestCount() < 10; ++round) {
        world.hostClock.advance(200s);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(test::spinUntil([&] { return world.host.requestCount() == 10; }));
    world.hostClock.advance(200s);
    for (const auto& [name, task] : loads)
        EXPECT_FALSE(task->result().isNull()) << name.toStdString();
    EXPECT_EQ(world.loader->downloadsRunning(), 0);
}

TEST(ImageLoader, AHostThatNeverAnswersHoldsTwoSlotsFor15sAndLetsGoOfThemWhileItWaitsToTryAgain) {
    LoaderWorld world;
    FakeHttpServer dead(&world.hostClock);
    dead.aliasHost(QStringLiteral("dead.example"));
    dead.onPrefix("GET", QStringLiteral("/")).reply(Reply::stall());
    for (const char* good : {"/good.png", "/good-later.png"})
        world.host.on("GET", QLatin1String(good)).reply(Reply::text(pngBytes({100, 150})));
    std::vector<std::unique_ptr<test::StartedTask<QImage>>> stuck;
    for (int i = 0; i < 4; ++i) {
        const QUrl url(QStringLiteral("http://dead.example/%1.jpg").arg(i));
        stuck.push_back(std::make_unique<test::StartedTask<QImage>>(
            world.loader->load(url, ImageCache::key(url, {100, 150}), {100, 150}, 2.0, false)));
    }
    ASSERT_TRUE(test::spinUntil([&] { return dead.requestCount() == 2; }));
    // A good poster asked at the same moment comes at once.
    EXPECT_FALSE(test::runTask(world.load(QStringLiteral("/good.png"))).isNull());

    // Still waiting just before the whole deadline, given up at it, and not asked again.
    world.clock.inner.advance(14'999ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(world.loader->downloadsRunning(), 2);
    world.clock.inner.advance(1ms);
    EXPECT_TRUE(stuck[0]->result().isNull());
    EXPECT_TRUE(stuck[1]->result().isNull());
    ASSERT_TRUE(test::spinUntil([&] { return dead.requestCount() == 4; })); // the two that waited
    // The host has their requests, but the loader may not yet have heard that they are on a connection,
    // which starts their deadline: a whole load from another host lets it hear, as for the first two.
    EXPECT_FALSE(test::runTask(world.load(QStringLiteral("/good-later.png"))).isNull());
    world.clock.inner.advance(15s);
    EXPECT_TRUE(stuck[2]->result().isNull());
    EXPECT_TRUE(stuck[3]->result().isNull());
    EXPECT_EQ(dead.requestCount(), 4);
    EXPECT_EQ(world.loader->downloadsRunning(), 0);

}

TEST(ImageLoader, EachSizeIsDecodedOnceOnAWorkerAtTheSizeItIsDrawnAndCallersOfAKeyShareIt) {
    LoaderWorld world;
    world.host.on("GET", QStringLiteral("/poster.png")).reply(Reply::text(pngBytes({600, 900})).after(1s));
    test::StartedTask<QImage> first(world.load(QStringLiteral("/poster.png"), {100, 150}));
    test::StartedTask<QImage> second(world.load(QStringLiteral("/poster.png"), {100, 150}));
    test::StartedTask<QImage> larger(world.load(QStringLiteral("/poster.png"), {200, 300}));
    ASSERT_TRUE(test::spinUntil([&] { return world.host.requestCount() == 2; }));
    world.hostClock.advance(1s);
    const QImage a = first.result();
    const QImage b = second.result();
    const QImage c = larger.result();
    // At scale 2: 200 × 300 and 400 × 600 pixels, never the full 600 × 900.
    EXPECT_EQ(a.size(), QSize(200, 300));
    EXPECT_EQ(a.cacheKey(), b.cacheKey());
    EXPECT_EQ(c.size(), QSize(400, 600));
    EXPECT_EQ(a.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(a.devicePixelRatio(), 2.0);
    EXPECT_EQ(world.host.requestCount(), 2);
    ASSERT_EQ(world.decodeThreads.size(), 2u);
    for (QThread* thread : world.decodeThreads)
        EXPECT_NE(thread, QThread::currentThread());
    // A picture smaller than its frame keeps its own size; a view's load keeps no soft copy.
    EXPECT_EQ(ImageLoader::decodePoster(pngBytes({50, 75}), {100, 150}, 2).size(), QSize(50, 75));
    EXPECT_FALSE(ImageCache::soft().contains(
        ImageCache::softKey(world.url(QStringLiteral("/poster.png")), {100, 150})));
}

TEST(ImageLoader, AFailureRestsTheKeyForAMinuteAndOnlyAPassingOneIsTriedAgain) {
    LoaderWorld world;
    const QByteArray png = pngBytes({100, 150});
    world.host.on("GET", QStringLiteral("/missing")).reply(Reply::withStatus(404));
    world.host.on("GET", QStringLiteral("/busy")).replies({Reply::withStatus(503), Reply::text(png)});
    world.host.on("GET", QStringLiteral("/page")).reply(Reply::text("<html>not a picture</html>"));

    // 404: no second try, and no request for the next 60 s.
    EXPECT_TRUE(test::runTask(world.load(QStringLiteral("/missing"))).isNull());
    EXPECT_TRUE(test::runTask(world.load(QStringLiteral("/missing"))).isNull());
    EXPECT_EQ(world.host.requestsTo(QStringLiteral("/missing")).size(), 1);
    world.clock.inner.advance(59s);
    EXPECT_TRUE(test::runTask(world.load(QStringLiteral("/missing"))).isNull());
    EXPECT_EQ(world.host.requestsTo(QStringLiteral("/missing")).size(), 1);
    world.clock.inner.advance(1s);
    EXPECT_TRUE(test::runTask(world.load(QStringLiteral("/missing"))).isNull());
    EXPECT_EQ(world.host.requestsTo(QStringLiteral("/missing")).size(), 2);

    // 503 then 200: the picture after one pause of 1.5 s, which goes by without the slot.
    test::StartedTask<QImage> busy(world.load(QStringLiteral("/busy")));
    ASSERT_TRUE(test::spinUntil([&] { return world.clock.pendingPause(5s) != nullptr; }));
    EXPECT_EQ(world.loader->downloadsRunning(), 0);
    world.finishPause(1500ms);
    EXPECT_FALSE(busy.result().isNull());
    EXPECT_EQ(world.host.requestsTo(QStringLiteral("/busy")).size(), 2);

    // A body that is no picture: one more try, then none, and the key rests.
    test::StartedTask<QImage> page(world.load(QStringLiteral("/page")));
    world.finishPause(1500ms);
    EXPECT_TRUE(page.result().isNull());
    EXPECT_TRUE(test::runTask(world.load(QStringLiteral("/page"))).isNull());
    EXPECT_EQ(world.host.requestsTo(QStringLiteral("/page")).size(), 2);

    // Rests that are over are dropped as later loads come in, not kept for ever.
    EXPECT_EQ(world.loader->restingKeys(), 2) << "/missing and /page";
    world.clock.inner.advance(61s);
    EXPECT_FALSE(test::runTask(world.load(QStringLiteral("/busy"), {50, 75})).isNull());
    EXPECT_EQ(world.loader->restingKeys(), 0);
}

TEST(ImageLoader, ACallerCancelledWhileTheDownloadFailsStartsNoRest) {
    LoaderWorld world;
    world.host.on("GET", QStringLiteral("/gone")).reply(Reply::withStatus(404).after(1s));
    CancelToken token;
    test::StartedTask<QImage> load(world.load(QStringLiteral("/gone"), {100, 150}, token));
    ASSERT_TRUE(test::spinUntil([&] { return world.host.requestCount() == 1; }));
    token.cancel();
    EXPECT_TRUE(load.result().isNull());
    world.hostClock.advance(1s);
    ASSERT_TRUE(test::spinUntil([&] { return world.loader->downloadsRunning() == 0; }));
    EXPECT_EQ(world.loader->restingKeys(), 0);
    // So the next caller asks again at once.
    test::StartedTask<QImage> again(world.load(QStringLiteral("/gone")));
    ASSERT_TRUE(test::spinUntil([&] { return world.host.requestCount() == 2; }));
    world.hostClock.advance(1s);
    EXPECT_TRUE(again.result().isNull());
    EXPECT_EQ(world.loader->restingKeys(), 1);
}

TEST(ImageLoader, OnlyWebAddressesAreFetchedAndAbsurdPicturesAreRefused) {
    LoaderWorld world;
    for (const char* address :
         {"file:///etc/hostname", "ftp://127.0.0.1/x.png", "data:image/png;base64,AAAA"}) {
        const QUrl url(QString::fromLatin1(address));
        EXPECT_TRUE(test::runTask(world.loader->load(url, ImageCache::key(url, {10, 10}), {10, 10}, 1, false))
                        .isNull());
    }
    EXPECT_EQ(world.host.requestCount(), 0);
    // A header claiming 40,000 × 40,000 pixels, and text where a picture should be: no image, no crash.
    EXPECT_TRUE(ImageLoader::decodePoster(claimedPng(40000, 40000), {100, 150}, 2).isNull());
    EXPECT_TRUE(ImageLoader::decodePoster(QByteArray("{\"poster\": 12}"), {100, 150}, 2).isNull());
    EXPECT_TRUE(ImageLoader::decodePoster(QByteArray(), {100, 150}, 2).isNull());
}

TEST(ImageLoader, APictureCutShortIsNeverKept) {
    const QByteArray jpeg = jpegBytes({300, 450});
    const QByteArray png = pngBytes({300, 450});
    ASSERT_GT(jpeg.size(), 2000);
    // The decoders fill a cut picture in grey and call it a success; the loader does not.
    const std::pair<QByteArray, bool> cases[] = {
        {jpeg, true},
        {jpeg + QByteArray(64, '\0'), true}, // bytes after the end marker
        {jpeg.left(jpeg.size() * 6 / 10), false},
        {jpeg.left(jpeg.size() - 2), false}, // all but the end marker
        {jpeg.left(400), false},             // within the headers
        {png.left(png.size() - 12), false},  // all but IEND
        {png.left(png.size() / 2), false},
    };
    for (const auto& [bytes, whole] : cases)
        EXPECT_EQ(!ImageLoader::decodePoster(bytes, {100, 150}, 2).isNull(), whole) << bytes.size();

    LoaderWorld world;
    // A file cut on the server, answered with 200 and its own (short) length; and a transfer cut short.
    world.host.on("GET", QStringLiteral("/cut.jpg")).reply(Reply::text(jpeg.left(jpeg.size() / 2)));
    world.host.on("GET", QStringLiteral("/dropped.jpg"))
        .reply(Reply::text(jpeg).as(Reply::Behavior::CloseMidBody));
    for (const QString path : {QStringLiteral("/cut.jpg"), QStringLiteral("/dropped.jpg")}) {
        test::StartedTask<QImage> load(world.load(path));
        world.finishPause(1500ms);
        EXPECT_TRUE(load.result().isNull()) << path.toStdString();
        EXPECT_FALSE(ImageCache::shared().contains(ImageCache::key(world.url(path), {100, 150}))) << path.toStdString();
        EXPECT_EQ(world.host.requestsTo(path).size(), 2) << path.toStdString();
    }
}

TEST(ImageCache, PrefetchesOfAKeyShareOneDownloadKeepASoftCopyAndSignalOnce) {
    LoaderWorld world;
    world.host.on("GET", QStringLiteral("/wall.png")).reply(Reply::text(pngBytes({400, 600})));
    const QUrl url = world.url(QStringLiteral("/wall.png"));
    QSignalSpy generations(&PosterArrivals::shared(), &PosterArrivals::generationChanged);
    for (int i = 0; i < 10; ++i)
        ImageCache::prefetch(url, {100, 150}, 2);
    EXPECT_EQ(ImageCache::requested().size(), 1);
    ASSERT_TRUE(test::spinUntil([&] { return generations.count() == 1; }));
    EXPECT_EQ(world.host.requestCount(), 1);
    EXPECT_TRUE(ImageCache::requested().isEmpty());
    const std::optional<QImage> soft = ImageCache::soft().object(ImageCache::softKey(url, {100, 150}));
    ASSERT_TRUE(soft);
    EXPECT_EQ(soft->size(), QSize(44, 66));
    const ImageCacheMeter::Reading reading = ImageCache::meter().reading();
    EXPECT_EQ(reading.count, 2);
    EXPECT_EQ(reading.bytes, 200 * 300 * 4 + 44 * 66 * 4);

    // Cached already: no task, no signal.
    ImageCache::prefetch(url, {100, 150}, 2);
    EXPECT_TRUE(ImageCache::requested().isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(generations.count(), 1);
    EXPECT_EQ(world.host.requestCount(), 1);
}

TEST(ImageCache, TheCachesKeepTheirCountAndCostLimitsAndTheMeterFollowsEvictions) {
    ImageCacheMeter meter;
    ImageStore store(2, 1000, &meter);
    const QImage image(10, 10, QImage::Format_ARGB32_Premultiplied);
    // As the loader does: the store says what leaves, the inserter what comes.
    const auto put = [&](const char* key, qint64 cost) {
        store.insert(QString::fromLatin1(key), image, cost);
        meter.added(cost);
    };
    put("a", 400);
    put("b", 400);
    ASSERT_TRUE(store.object(QStringLiteral("a"))); // "a" is now the more recently used
    put("c", 400);
    EXPECT_FALSE(store.contains(QStringLiteral("b")));
    EXPECT_TRUE(store.contains(QStringLiteral("a")));
    EXPECT_EQ(meter.reading().bytes, 800);
    EXPECT_EQ(meter.reading().count, 2);
    put("d", 900);
    EXPECT_EQ(store.count(), 1);
    EXPECT_EQ(store.totalCost(), 900);
    EXPECT_EQ(meter.reading().bytes, 900);
    EXPECT_EQ(meter.reading().count, 1);
    // The key keeps whole points only and no display scale.
    EXPECT_EQ(ImageCache::key(QUrl(QStringLiteral("https://img.example/p.jpg")), {154.5, 231.9}),
              QStringLiteral("https://img.example/p.jpg@154x231"));
    EXPECT_EQ(ImageCache::softKey(QUrl(QStringLiteral("https://img.example/p.jpg")), {154.5, 231.9}),
              QStringLiteral("https://img.example/p.jpg@soft154x231"));
}

TEST(CachedImageView, ACachedPictureShowsAtOnceAndANewAddressKeepsTheOldPictureUntilItsOwnArrives) {
    LoaderWorld world;
    world.host.on("GET", QStringLiteral("/old.png")).reply(Reply::text(pngBytes({108, 162}, Qt::red)));
    world.host.on("GET", QStringLiteral("/new.png"))
        .reply(Reply::text(pngBytes({108, 162}, Qt::blue)).after(1s));
    const QSize size(54, 81);
    const QUrl old = world.url(QStringLiteral("/old.png"));
    QImage cached(108, 162, QImage::Format_ARGB32_Premultiplied);
    cached.fill(Qt::red);
    ImageCache::shared().insert(ImageCache::key(old, QSizeF(size)), cached, ImageCache::imageCost(cached));

    CachedImageView view(size);
    bool placeholderDrawn = false;
    view.setPlaceholder([&](QPainter&, const QRectF&) { placeholderDrawn = true; });
    view.grab();
    EXPECT_TRUE(placeholderDrawn); // no address yet

    view.setUrl(old);
    EXPECT_FALSE(view.image().isNull()); // from the cache, before any load task ran
    EXPECT_EQ(world.host.requestCount(), 0);

    view.setUrl(world.url(QStringLiteral("/new.png")));
    ASSERT_TRUE(test::spinUntil([&] { return world.host.requestCount() == 1; }));
    EXPECT_EQ(view.image().size(), QSize(108, 162)); // still the old picture
    QSignalSpy changed(&view, &CachedImageView::imageChanged);
    world.hostClock.advance(1s);
    ASSERT_TRUE(test::spinUntil([&] { return changed.count() == 1; }));
    EXPECT_EQ(view.image().pixelColor(10, 10), QColor(Qt::blue));

    // An address that gives nothing keeps the picture there is.
    view.setUrl(world.url(QStringLiteral("/nothing.png")));
    ASSERT_TRUE(test::spinUntil([&] { return world.host.requestCount() == 2; }));
    ASSERT_TRUE(test::spinUntil([&] { return world.loader->restingKeys() == 1; }));
    EXPECT_EQ(view.image().pixelColor(10, 10), QColor(Qt::blue));
}

} // namespace
} // namespace qm::ui
