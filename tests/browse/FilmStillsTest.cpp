#include <gtest/gtest.h>

#include <bit>

#include "browse/FakeImageHost.h"
#include "browse/FilmStills.h"
#include "support/RunTask.h"

namespace qm::test {
namespace {

const QString kWatch = QStringLiteral("https://trailers.example");

struct StillsWorld {
    FakeImageHost host;
    int metaCalls = 0;
    std::optional<StremioCatalogClient::Stills> reply;
    std::unique_ptr<FilmStills> stills;

    StillsWorld() {
        FilmStills::Setup setup;
        setup.meta = [this](QString, QString) -> QCoro::Task<std::optional<StremioCatalogClient::Stills>> {
            return answer();
        };
        setup.thumbnailBase = host.base();
        setup.watchBase = kWatch;
        stills = std::make_unique<FilmStills>(setup);
    }
    QCoro::Task<std::optional<StremioCatalogClient::Stills>> answer() {
        ++metaCalls;
        co_return reply;
    }
    void meta(std::optional<QString> background, QStringList trailers) {
        reply = StremioCatalogClient::Stills{std::move(background), std::move(trailers)};
    }
    // A distinct picture for every thumbnail of the trailers, from a seed of its own.
    void thumbnails(const QStringList& ids, const QStringList& names, quint32 seed = 100) {
        for (const QString& name : names)
            for (const QString& id : ids)
                host.serve(QStringLiteral("/vi/%1/%2.jpg").arg(id, name), FakeImageHost::pattern(seed++));
    }
    std::vector<FilmStill> gallery(const QString& id = QStringLiteral("tt1")) {
        return runTask(stills->stills(id, QStringLiteral("movie")));
    }
    QString thumb(const char* id, const char* name) const {
        return host.base() + QStringLiteral("/vi/%1/%2.jpg").arg(QString::fromLatin1(id), QString::fromLatin1(name));
    }
    QStringList fetched() const { return host.fetched(); }
};

QStringList urls(const std::vector<FilmStill>& gallery) {
    QStringList out;
    for (const auto& s : gallery)
        out << s.url.toString();
    return out;
}

TEST(FilmStills, OneTrailerGivesTheBackgroundThenItsFourThumbnails) {
    StillsWorld w;
    w.host.serve(QStringLiteral("/bg.jpg"), FakeImageHost::pattern(1, 1280, 720));
    w.thumbnails({QStringLiteral("abc")}, {QStringLiteral("hq1"), QStringLiteral("hq2"), QStringLiteral("hq3"),
                                            QStringLiteral("hqdefault")});
    w.meta(w.host.url(QStringLiteral("/bg.jpg")).toString(), {QStringLiteral("abc")});
    const auto gallery = w.gallery();
    EXPECT_EQ(urls(gallery), (QStringList{w.host.url(QStringLiteral("/bg.jpg")).toString(), w.thumb("abc", "hq1"),
                                          w.thumb("abc", "hq2"), w.thumb("abc", "hq3"), w.thumb("abc", "hqdefault")}));
    EXPECT_FALSE(gallery[0].trailer);
    ASSERT_TRUE(gallery[1].trailer);
    EXPECT_EQ(gallery[1].trailer->toString(), kWatch + QStringLiteral("/watch?v=abc"));
    EXPECT_NEAR(gallery[0].aspect, 16.0 / 9, 0.01);
}

TEST(FilmStills, TwoTrailersInterleaveByThumbnailNameWithoutTheDefault) {
    StillsWorld w;
    const QStringList ids{QStringLiteral("one"), QStringLiteral("two")};
    w.thumbnails(ids, {QStringLiteral("hq1"), QStringLiteral("hq2"), QStringLiteral("hq3"), QStringLiteral("hqdefault")});
    w.meta(std::nullopt, ids);
    EXPECT_EQ(urls(w.gallery()), (QStringList{w.thumb("one", "hq1"), w.thumb("two", "hq1"), w.thumb("one", "hq2"),
                                              w.thumb("two", "hq2"), w.thumb("one", "hq3"), w.thumb("two", "hq3")}));
    EXPECT_FALSE(w.fetched().join(u' ').contains(QStringLiteral("hqdefault")));
}

TEST(FilmStills, EighteenCandidatesAreMeasuredAndTwelveStillsKept) {
    StillsWorld w;
    QStringList ids;
    for (int i = 1; i <= 6; ++i)
        ids << QStringLiteral("v%1").arg(i);
    w.host.serve(QStringLiteral("/bg.jpg"), FakeImageHost::pattern(7));
    w.thumbnails(ids, {QStringLiteral("hq1"), QStringLiteral("hq2"), QStringLiteral("hq3")});
    w.meta(w.host.url(QStringLiteral("/bg.jpg")).toString(), ids);
    const auto gallery = w.gallery();
    EXPECT_EQ(w.host.server.requestCount(), 18);
    EXPECT_FALSE(w.fetched().contains(QStringLiteral("/vi/v6/hq3.jpg")));
    ASSERT_EQ(gallery.size(), 12u);
    EXPECT_EQ(gallery[6].url.toString(), w.thumb("v6", "hq1"));
    EXPECT_EQ(gallery[7].url.toString(), w.thumb("v1", "hq2"));
    EXPECT_EQ(gallery[11].url.toString(), w.thumb("v5", "hq2"));
}

// A letterboxed copy of the background and a second copy of a thumbnail are the same pictures: the
// first of each stays. A black picture, a missing one and one that is not an image are left out.
TEST(FilmStills, LookAlikesDarkAndBrokenPicturesAreDropped) {
    StillsWorld w;
    w.host.serve(QStringLiteral("/bg.jpg"), FakeImageHost::pattern(1, 1280, 720));
    w.host.serve(QStringLiteral("/vi/abc/hq1.jpg"), FakeImageHost::pattern(1, 480, 360, 270)); // letterboxed bg
    w.host.serve(QStringLiteral("/vi/abc/hq2.jpg"), FakeImageHost::pattern(2, 480, 360, 270));
    w.host.serve(QStringLiteral("/vi/abc/hq3.jpg"), FakeImageHost::pattern(2, 640, 360));      // hq2 again
    QImage black(480, 360, QImage::Format_RGB32);
    black.fill(Qt::black);
    w.host.serve(QStringLiteral("/vi/abc/hqdefault.jpg"), black);
    w.meta(w.host.url(QStringLiteral("/bg.jpg")).toString(), {QStringLiteral("abc")});
    auto gallery = w.gallery();
    ASSERT_EQ(urls(gallery), (QStringList{w.host.url(QStringLiteral("/bg.jpg")).toString(), w.thumb("abc", "hq2")}));
    // The 4:3 thumbnail of a widescreen trailer is shown at the aspect of its picture, not of its bands.
    EXPECT_NEAR(gallery[1].aspect, 16.0 / 9, 0.08);

    StillsWorld broken;
    broken.host.server.on("GET", QStringLiteral("/vi/x/hq1.jpg")).reply(FakeHttpServer::Reply::text("not a picture"));
    broken.host.serve(QStringLiteral("/vi/x/hq2.jpg"), FakeImageHost::pattern(3));
    broken.meta(std::nullopt, {QStringLiteral("x")});
    EXPECT_EQ(urls(broken.gallery()), QStringList{broken.thumb("x", "hq2")});
}

// Ids and addresses from the catalog are used only when they are what they claim to be: a trailer id
// of the video site's characters, a background on the web.
TEST(FilmStills, OnlyPlainVideoIdsAndWebBackgroundsAreUsed) {
    StillsWorld w;
    const FilmStills& s = *w.stills;
    const auto list = s.candidates(QStringLiteral("file:///etc/passwd"),
                                   {QStringLiteral("../../admin"), QStringLiteral("a b"), QStringLiteral("x?v=1#"),
                                    QStringLiteral("Ok_id-9")});
    ASSERT_EQ(list.size(), 4u); // hq1, hq2, hq3 and hqdefault of the one plain id
    for (const auto& c : list) {
        EXPECT_TRUE(c.url.path().startsWith(QStringLiteral("/vi/Ok_id-9/")));
        EXPECT_EQ(c.trailer->toString(), kWatch + QStringLiteral("/watch?v=Ok_id-9"));
    }
    EXPECT_TRUE(s.candidates(QStringLiteral("ftp://host/bg.jpg"), {}).empty());
    EXPECT_TRUE(s.candidates(QStringLiteral("javascript:alert(1)"), {}).empty());
    EXPECT_EQ(s.candidates(QStringLiteral("https://img.example/bg.jpg"), {}).size(), 1u);
}

TEST(FilmStills, CallersShareOneGatheringAndAGalleryIsKeptOnlyWhenItHasPictures) {
    StillsWorld w;
    w.thumbnails({QStringLiteral("abc")}, {QStringLiteral("hq1"), QStringLiteral("hq2"), QStringLiteral("hq3"),
                                            QStringLiteral("hqdefault")});
    w.meta(std::nullopt, {QStringLiteral("abc")});
    StartedTask<std::vector<FilmStill>> a(w.stills->stills(QStringLiteral("tt1"), QStringLiteral("movie")));
    CancelToken token;
    StartedTask<std::vector<FilmStill>> b(w.stills->stills(QStringLiteral("tt1"), QStringLiteral("movie"), token));
    token.cancel(); // a caller that stops waiting does not stop the gathering
    EXPECT_EQ(a.result().size(), 4u);
    EXPECT_THROW(b.result(), Cancelled);
    EXPECT_EQ(w.metaCalls, 1);
    EXPECT_EQ(w.host.server.requestCount(), 4);
    EXPECT_EQ(w.gallery().size(), 4u); // from the memo: no request
    EXPECT_EQ(w.metaCalls, 1);
    EXPECT_EQ(w.host.server.requestCount(), 4);

    w.reply.reset(); // no metadata: an empty gallery, asked again next time
    EXPECT_TRUE(w.gallery(QStringLiteral("tt2")).empty());
    EXPECT_TRUE(w.gallery(QStringLiteral("tt2")).empty());
    EXPECT_EQ(w.metaCalls, 3);
    EXPECT_FALSE(w.stills->memo().contains(QStringLiteral("tt2")));

    // An id made at run time (a store's, not a literal) is left as it was: it once lost a reference on
    // every gathering and was freed under the store that held it.
    const QString id = QStringLiteral("tt%1").arg(3);
    const QString held = id;
    w.gallery(id);
    EXPECT_FALSE(held.isDetached());
}

TEST(FilmStills, HashesAndAspects) {
    std::array<quint8, 64> grey{};
    for (int i = 0; i < 64; ++i)
        grey[size_t(i)] = quint8(i < 32 ? 10 : 200);
    EXPECT_EQ(FilmStills::averageHash(grey), 0xFFFFFFFF00000000ull); // mean 105: the bright half
    const auto frameWith = [](quint64 hash, const char* name) {
        return FilmStills::Frame{FilmStill{QUrl(QString::fromLatin1(name)), 1.5, {}}, hash};
    };
    const auto kept = FilmStills::dropNearDuplicates(
        {frameWith(0, "a"), frameWith(0x3F, "six bits off"), frameWith(0x7F, "seven bits off")});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].url.toString(), QStringLiteral("seven bits off"));

    const auto aspect = [](const QImage& image) {
        return FilmStills::measure(FakeImageHost::jpeg(image), QUrl(), {})->still.aspect;
    };
    EXPECT_DOUBLE_EQ(aspect(FakeImageHost::pattern(5, 200, 400)), 1.2);
    EXPECT_DOUBLE_EQ(aspect(FakeImageHost::pattern(5, 1200, 200)), 2.5);

    // A large picture is decoded small for its measures, which come out as they do at its full size; one
    // cut short is no picture.
    const QByteArray large = FakeImageHost::jpeg(FakeImageHost::pattern(7, 4096, 2304, 1728));
    EXPECT_LE(std::max(FilmStills::decodeForMeasure(large).width(), FilmStills::decodeForMeasure(large).height()),
              256);
    const auto big = FilmStills::measure(large, QUrl(), {});
    const auto small = FilmStills::measure(FakeImageHost::jpeg(FakeImageHost::pattern(7, 1024, 576, 432)), QUrl(), {});
    ASSERT_TRUE(big && small);
    EXPECT_NEAR(big->still.aspect, 4096.0 / 1728, 0.06);
    EXPECT_LT(std::popcount(big->hash ^ small->hash), FilmStills::kDuplicateBits);
    EXPECT_FALSE(FilmStills::measure(large.left(large.size() / 2), QUrl(), {}));
}

} // namespace
} // namespace qm::test
