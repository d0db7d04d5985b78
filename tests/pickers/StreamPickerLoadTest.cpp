// The stream picker's load: what it shows and records for each answer of the addons, and the sources
// whose names state no resolution, read from their files (through Real-Debrid for Comet) and remembered.
#include <gtest/gtest.h>

#include "PickerWorld.h"
#include "publish/MediaFixtures.h"

namespace qm::test {
namespace {

using pickers::StreamPickerModel;

class StreamPickerLoadTest : public PickerWorld {
  protected:
    // Tiny Matroska clips at three picture sizes, made once, served with Range.
    FakeHttpServer clips;
    void serveClips() {
        static const QByteArray k4K = media::ffmpegFile(QStringLiteral("uhd.mkv"), 3840, 1600, 1);
        static const QByteArray kFHD = media::ffmpegFile(QStringLiteral("fhd.mkv"), 1920, 800, 1);
        static const QByteArray kHD = media::ffmpegFile(QStringLiteral("hd.mkv"), 1280, 536, 1);
        ASSERT_FALSE(k4K.isEmpty() || kFHD.isEmpty() || kHD.isEmpty()) << "ffmpeg did not make the clips";
        clips.on("GET", QStringLiteral("/uhd.mkv")).file(k4K);
        clips.on("GET", QStringLiteral("/fhd.mkv")).file(kFHD);
        clips.on("GET", QStringLiteral("/hd.mkv")).file(kHD);
    }
    QString clip(const char* path) const { return clips.url(QString::fromLatin1(path)).toString(); }
    // A cached Torrentio row whose name states no resolution, its link at `url`.
    static QJsonObject nameless(const QString& release, const QString& url) {
        return FakeStremioAddon::torrentioRow(release, QStringLiteral("1080p"), QStringLiteral("4.2 GB"), 40,
                                              true, url);
    }
    QJsonObject rememberedObject() const {
        return defaults->jsonValue(StreamPickerModel::kRememberedKey).toObject();
    }
    int requests(FakeHttpServer& server, const QByteArray& method, const QString& prefix) const {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.method == method && r.path.startsWith(prefix);
        return n;
    }
};

// Each way a load can find nothing to show: the text in the middle of the sheet, and whether the film is
// recorded as having no source.
TEST_F(StreamPickerLoadTest, FailedLoadsShowWhyAndMarkOnlyAHealthyEmptyCatalog) {
    const QString recordingsText = QStringLiteral("Only camera recordings so far. Turn on \"Allow camera "
                                                  "recordings\" in Settings → Quality to see them.");
    const struct {
        const char* id;
        std::function<void(PickerWorld&, const QString&)> arrange;
        QString text;
        bool markedFailed;
    } cases[] = {
        {"tt7100011",
         [](PickerWorld& w, const QString& id) {
             w.streams({w.torrentioRow(QStringLiteral("Harbour.Lights.2021.CAM.x264-BADCAM"), 1'500'000'000)},
                       id);
         },
         recordingsText, false},
        {"tt7100012", [](PickerWorld& w, const QString& id) { w.streams({}, id); },
         QStringLiteral("No playable source found for that title"), true},
        {"tt7100013",
         [](PickerWorld& w, const QString& id) {
             w.healthy = false;
             w.streams({}, id);
         },
         QStringLiteral("No playable source found for that title"), false},
        {"tt7100014",
         [](PickerWorld& w, const QString& id) {
             // A plain torrent row: nothing Real-Debrid can play.
             QJsonObject row =
                 w.torrentioRow(QStringLiteral("Harbour.Lights.2021.1080p.WEB-DL-NOVA"), 3'000'000'000);
             row.insert(QStringLiteral("name"), QStringLiteral("Torrentio\n1080p"));
             w.streams({row}, id);
         },
         QStringLiteral("The stream catalog is busy — trying again shortly"), false},
        // Only the addon's notice that the key is refused: the sheet says it, not that the catalog is busy.
        {"tt7100015",
         [](PickerWorld& w, const QString& id) {
             w.streams(
                 {QJsonObject{{QStringLiteral("name"), QStringLiteral("Torrentio\nRD error")},
                              {QStringLiteral("title"), QStringLiteral("Invalid RealDebrid ApiKey/Token!")},
                              {QStringLiteral("url"),
                               QStringLiteral("https://torrentio.example/videos/failed_access_v3.mp4")}}},
                 id);
         },
         QStringLiteral("Torrentio: Invalid RealDebrid ApiKey/Token!"), false},
    };
    for (const auto& c : cases) {
        const QString id = QString::fromLatin1(c.id);
        SCOPED_TRACE(c.id);
        healthy = true;
        film(id, QStringLiteral("Harbour Lights"), QStringLiteral("2021"));
        c.arrange(*this, id);
        auto& m = load(id);
        EXPECT_FALSE(m.resolving());
        EXPECT_FALSE(m.resolution());
        EXPECT_EQ(m.sheetError(), c.text);
        EXPECT_EQ(m.subtitleText(), QStringLiteral("Choose a source"));
        EXPECT_EQ(m.notice(), StreamPickerModel::Notice::none);
        EXPECT_TRUE(logged(QStringLiteral("[picker] %1 load failed: %2").arg(id, c.text)));
        EXPECT_EQ(catalog->isCoolingDown(id), c.markedFailed);
        EXPECT_EQ(vettingFile().contains(id), c.markedFailed);
    }
}

TEST_F(StreamPickerLoadTest, WithoutAKeyOrAnOverrideNothingIsAsked) {
    config->setRdKey(QString());
    config->setStreamAddonOverride(QString());
    auto& m = load();
    EXPECT_EQ(m.sheetError(), QStringLiteral("Connect RealDebrid in Settings"));
    EXPECT_TRUE(logged(QStringLiteral("[picker] tt7100001 no addon url — RD key missing and no override")));
    EXPECT_EQ(torrentio.server().requestCount() + cinemeta.server().requestCount(), 0);
}

// A load that finds sources records the film as playable before anything shows, and selects the pick.
TEST_F(StreamPickerLoadTest, ALoadedFilmIsVettedAndThePickIsSelected) {
    streams(
        {torrentioRow(QStringLiteral("Harbour.Lights.2021.1080p.BluRay.x264-NOVA"), 9'000'000'000),
         torrentioRow(QStringLiteral("Harbour.Lights.2021.720p.WEB-DL.x264-LUMA"), 2'000'000'000),
         torrentioRow(QStringLiteral("Harbour.Lights.2021.2160p.WEB-DL.x265-PIX"), 18'000'000'000, false)});
    auto& m = load();
    ASSERT_TRUE(m.resolution());
    EXPECT_FALSE(m.sheetError());
    ASSERT_TRUE(m.result().pick);
    EXPECT_EQ(m.selection(), m.result().pick->id());
    EXPECT_EQ(m.subtitleText(), QStringLiteral("2h 7m · 2 sources ready now"));
    EXPECT_TRUE(catalog->isVetted(kFilm));
    EXPECT_TRUE(vettingFile().contains(kFilm));
    EXPECT_TRUE(logged(QStringLiteral("[picker] tt7100001 3 candidates of 3 listed")));
}

// Cached sources without a resolution in their names are held back, read from their files and laid out
// again with what was read; what a file said is remembered, and a remembered file is not read again.
TEST_F(StreamPickerLoadTest, NamelessSourcesAreReadRememberedAndLaidOutAgain) {
    serveClips();
    streams({torrentioRow(QStringLiteral("Harbour.Lights.2021.1080p.BluRay.x264-NOVA"), 9'000'000'000),
             nameless(QStringLiteral("Harbour.Lights.2021.WEB-DL-ULTRA"), clip("/uhd.mkv")),
             nameless(QStringLiteral("Harbour.Lights.2021.WEB-DL-FULL"), clip("/fhd.mkv")),
             nameless(QStringLiteral("Harbour.Lights.2021.WEB-DL-HALF"), clip("/hd.mkv")),
             nameless(QStringLiteral("Harbour.Lights.2021.WEB-DL-GONE"), clip("/missing.mkv")),
             nameless(QStringLiteral("Harbour.Lights.2021.WEB-DL-KNOWN"), clip("/known.mkv")),
             nameless(QStringLiteral("Harbour.Lights.2021.WEB-DL.Upscaled-UPS"), clip("/ups.mkv"))});
    // One source was read at an earlier load: its file name and size text as the resolver gives them.
    const auto earlier = drive(resolver().resolve(QStringLiteral("detail/movie/") + kFilm), clock);
    QHash<QString, QString> keys;
    for (const auto& c : earlier.streams)
        keys.insert(c.filename, StreamPickerModel::rememberedKey(c));
    defaults->setJson(StreamPickerModel::kRememberedKey,
                      QJsonObject{{keys.value(QStringLiteral("Harbour.Lights.2021.WEB-DL-KNOWN")),
                                   QStringLiteral("720p")}});
    torrentio.server().clearRequests();

    auto& m = open();
    QList<int> choicesSeen;
    QObject::connect(&m, &StreamPickerModel::changed, [&] {
        if (!m.resolving()) choicesSeen << int(m.result().all.size());
    });
    drive(m.loadCandidates(CancelToken()), clock);

    // First shown without the four being read; the remembered one at once, with its resolution.
    ASSERT_FALSE(choicesSeen.isEmpty());
    EXPECT_EQ(choicesSeen.first(), 3);
    EXPECT_EQ(requests(clips, "GET", QStringLiteral("/known.mkv")) +
                  requests(clips, "GET", QStringLiteral("/ups.mkv")),
              0);
    EXPECT_TRUE(logged(QStringLiteral("[picker] tt7100001 read the resolution of 3/4 nameless sources")));
    EXPECT_FALSE(m.reading());

    const auto ultra = choiceNamed(QStringLiteral("Harbour.Lights.2021.WEB-DL-ULTRA"));
    const auto full = choiceNamed(QStringLiteral("Harbour.Lights.2021.WEB-DL-FULL"));
    const auto half = choiceNamed(QStringLiteral("Harbour.Lights.2021.WEB-DL-HALF"));
    const auto gone = choiceNamed(QStringLiteral("Harbour.Lights.2021.WEB-DL-GONE"));
    const auto known = choiceNamed(QStringLiteral("Harbour.Lights.2021.WEB-DL-KNOWN"));
    ASSERT_TRUE(ultra && full && half && gone && known);
    EXPECT_EQ(ultra->info.resolution, QStringLiteral("4K"));
    EXPECT_EQ(full->info.resolution, QStringLiteral("1080p"));
    EXPECT_EQ(half->info.resolution, QStringLiteral("720p"));
    EXPECT_EQ(known->info.resolution, QStringLiteral("720p"));
    EXPECT_FALSE(gone->info.resolution);

    const QJsonObject remembered = rememberedObject();
    EXPECT_EQ(remembered.size(), 4);
    EXPECT_EQ(remembered.value(keys.value(QStringLiteral("Harbour.Lights.2021.WEB-DL-ULTRA"))).toString(),
              QStringLiteral("4K"));
    EXPECT_EQ(remembered.value(keys.value(QStringLiteral("Harbour.Lights.2021.WEB-DL-HALF"))).toString(),
              QStringLiteral("720p"));
}

// The reading changes the layout, never the selection; a load whose every source is held back shows no
// choice at first and still selects none afterwards.
TEST_F(StreamPickerLoadTest, ReadingNeverMovesTheSelection) {
    serveClips();
    streams({nameless(QStringLiteral("Harbour.Lights.2021.WEB-DL-ULTRA"), clip("/uhd.mkv")),
             nameless(QStringLiteral("Harbour.Lights.2021.WEB-DL-HALF"), clip("/hd.mkv"))});
    auto& m = open();
    std::optional<int> firstCount;
    QObject::connect(&m, &StreamPickerModel::changed, [&] {
        if (!m.resolving() && !firstCount) firstCount = int(m.result().all.size());
    });
    drive(m.loadCandidates(CancelToken()), clock);
    EXPECT_EQ(firstCount, 0);
    EXPECT_EQ(m.result().all.size(), 2);
    EXPECT_FALSE(m.selection());
}

// At most twelve sources are read per load, in the resolver's order; the rest show as they are.
TEST_F(StreamPickerLoadTest, AtMostTwelveNamelessSourcesAreRead) {
    QJsonArray rows;
    for (int i = 0; i < 15; ++i)
        rows.append(nameless(QStringLiteral("Harbour.Lights.2021.WEB-DL-G%1").arg(i),
                             QStringLiteral("http://cdn.example/n%1").arg(i)));
    streams(rows);
    auto s = services();
    QStringList probed;
    s.probeResolution = [&](QString url, CancelToken) -> QCoro::Task<std::optional<QString>> {
        probed << url;
        co_return std::nullopt;
    };
    auto& m = open(s);
    drive(m.loadCandidates(CancelToken()), clock);
    EXPECT_EQ(probed.size(), 12);
    EXPECT_TRUE(logged(QStringLiteral("[picker] tt7100001 read the resolution of 0/12 nameless sources")));
    EXPECT_EQ(m.result().all.size(), 15);
}

// The remembered dictionary: a value of another shape counts as empty, and a save never leaves more than
// 2000 entries.
TEST_F(StreamPickerLoadTest, TheRememberedResolutionsStayBounded) {
    serveClips();
    streams({nameless(QStringLiteral("Harbour.Lights.2021.WEB-DL-ULTRA"), clip("/uhd.mkv"))});
    const auto listed = drive(resolver().resolve(QStringLiteral("detail/movie/") + kFilm), clock);
    ASSERT_EQ(listed.streams.size(), 1u);
    defaults->setJson(
        StreamPickerModel::kRememberedKey,
        QJsonObject{{StreamPickerModel::rememberedKey(listed.streams.front()), QStringLiteral("4K")},
                    {QStringLiteral("Other.Film|1 GB"), 7}});
    load();
    EXPECT_EQ(requests(clips, "GET", QStringLiteral("/uhd.mkv")) > 0, true) << "a damaged table is no memory";
    EXPECT_EQ(rememberedObject().size(), 1);

    QJsonObject full;
    for (int i = 0; i < 2000; ++i)
        full.insert(QStringLiteral("Film.%1|1 GB").arg(i, 4, 10, QLatin1Char('0')), QStringLiteral("1080p"));
    defaults->setJson(StreamPickerModel::kRememberedKey, full);
    load();
    EXPECT_EQ(rememberedObject().size(), 2000);
}

// Comet sources are read through Real-Debrid: every torrent added is deleted again, whether the file
// was read, offered no link in time, or the sheet closed meanwhile; a source without a hash adds none.
TEST_F(StreamPickerLoadTest, EveryTorrentAddedToReadIsDeleted) {
    serveClips();
    publishExtras(true, false);
    const QString hash = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    const auto cometNameless = [&](const QString& release, const QString& infoHash) {
        return FakeStremioAddon::cometRow(release, QStringLiteral("Unknown"), 4'200'000'000, 12, true,
                                          infoHash,
                                          video(QStringLiteral("/comet/") + release, 4'200'000'000));
    };
    const auto adds = [&] {
        return requests(rd.server(), "POST", QStringLiteral("/rest/1.0/torrents/addMagnet"));
    };
    const auto deletes = [&] {
        return requests(rd.server(), "DELETE", QStringLiteral("/rest/1.0/torrents/delete/"));
    };

    // Read: the largest file's link, unrestricted to the 4K clip.
    rd.unrestrictDownload = clip("/uhd.mkv");
    comet.setStreams(QStringLiteral("movie"), kFilm,
                     {cometNameless(QStringLiteral("Harbour.Lights.2021.WEB-DL-COMET"), hash)});
    streams({});
    auto& m = load();
    EXPECT_EQ(adds(), 1);
    EXPECT_EQ(deletes(), 1);
    const auto read = choiceNamed(QStringLiteral("Harbour.Lights.2021.WEB-DL-COMET"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->info.resolution, QStringLiteral("4K"));
    (void)m;

    // No link within the 2 s budget.
    rd.server().clearRequests();
    rd.nextTorrentId = QStringLiteral("SLOW");
    rd.scriptTorrent(QStringLiteral("SLOW"), {QStringLiteral("downloading")});
    defaults->remove(StreamPickerModel::kRememberedKey);
    load();
    EXPECT_EQ(adds(), 1);
    EXPECT_EQ(deletes(), 1);
    EXPECT_FALSE(choiceNamed(QStringLiteral("Harbour.Lights.2021.WEB-DL-COMET"))->info.resolution);

    // The sheet closes while Real-Debrid is still being waited on.
    rd.server().clearRequests();
    rd.nextTorrentId = QStringLiteral("CLOSED");
    rd.scriptTorrent(QStringLiteral("CLOSED"), {QStringLiteral("downloading")});
    auto& closing = open();
    closing.start();
    ASSERT_TRUE(spinUntil([&] { return rd.infoPolls(QStringLiteral("CLOSED")) > 0; }));
    const TaskHandle reading = closing.loadTask();
    model.reset();
    EXPECT_TRUE(spinUntil([&] { return reading.isFinished(); }))
        << "the reading ends once its torrent is gone";
    EXPECT_EQ(deletes(), 1);
    EXPECT_EQ(adds(), 1);
    EXPECT_TRUE(rememberedObject().isEmpty());

    // Without an info hash there is nothing to add.
    rd.server().clearRequests();
    StreamCandidate hashless;
    hashless.filename = QStringLiteral("Harbour.Lights.2021.WEB-DL-COMET");
    hashless.provider = StreamProviderKind::comet;
    hashless.isCached = true;
    EXPECT_FALSE(
        runTask(StreamPickerModel::readThroughRealDebrid(hashless, kKey, &clock, {}, CancelToken())));
    EXPECT_EQ(rd.server().requestCount(), 0);
}

} // namespace
} // namespace qm::test
