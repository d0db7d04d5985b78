// Candidates built from the stream rows the three addons really send (tests/data/stremio/real-form):
// episode S02E03 of a show, single files and season packs, cached and not.
#include <gtest/gtest.h>

#include "ResolveWorld.h"
#include "release/QualityLevel.h"
#include "release/ReleaseParser.h"
#include "release/StreamRanker.h"
#include "resolve/StreamResolver.h"

using namespace qm;
using qm::test::drive;
using qm::test::FakeStremioAddon;

namespace {

const QString kEpisode = QStringLiteral("tt11280740:2:3");

// A release of the episode as MediaFusion offers it (a file of its torrent, with the torrent's size),
// Real-Debrid lists its torrent and its link serves the file.
struct Release {
    const char* file;
    std::optional<int> fileIdx;
    qint64 torrentBytes;
    qint64 fileBytes;   // the file's own
    int files = 1;      // the torrent's files, the named one among them
    bool users = false; // on the user's account already, downloaded whole
};

// Bytes of a file that plays `minutes` at `mbps`.
qint64 bytesAt(double mbps, int minutes) {
    return qint64(mbps * 1e6 / 8 * minutes * 60);
}

// A MediaFusion row as the addon writes it (below).
QJsonObject mediafusionRow(const char* file, std::optional<int> fileIdx, qint64 torrentBytes, int seeders,
                           const char* languages, bool cached = true);

struct RealFormTest : test::ResolveWorld {
    // The candidates of one addon's reply, gathered through its fake as the main addon, for the episode
    // of a show whose runtime Cinemeta gives (or not), and the count of the episode's season (or none),
    // the first `aired` of them out (all when not given).
    std::vector<StreamCandidate> candidates(const char* file, std::optional<int> runtime = std::nullopt) {
        const QString name = QString::fromLatin1(file);
        FakeStremioAddon& addon = name.startsWith(QLatin1String("comet"))         ? comet
                                  : name.startsWith(QLatin1String("mediafusion")) ? mediafusion
                                                                                  : torrentio;
        return candidates(addon, realFormStreams(file), runtime);
    }
    std::vector<StreamCandidate> candidates(FakeStremioAddon& addon, const QJsonArray& rows,
                                            std::optional<int> runtime = std::nullopt,
                                            std::optional<int> seasonEpisodes = std::nullopt,
                                            std::optional<int> aired = std::nullopt) {
        const QUrl main = &addon == &comet ? QUrl(QStringLiteral("http://comet.example/cfg"))
                          : &addon == &mediafusion
                              ? QUrl(QStringLiteral("http://mediafusion.example/secret"))
                              : this->addon(QStringLiteral("realdebrid=") + kRealFormKey);
        addon.setStreams(QStringLiteral("series"), kEpisode, rows);
        cache->store({}, QStringLiteral("series/") + kEpisode);
        const StremioResolver r = resolver(false, main);
        SeriesSkeleton show;
        show.seriesId = kEpisode.section(u':', 0, 0);
        show.title = QStringLiteral("Severance");
        show.runtimeMinutes = runtime;
        for (int e = 1; e <= seasonEpisodes.value_or(0); ++e) {
            EpisodeMeta episode;
            episode.season = 2;
            episode.episode = e;
            if (aired && e > *aired) episode.released = QStringLiteral("2099-01-01T00:00:00.000Z");
            show.episodes.push_back(episode);
        }
        return drive(r.resolveEpisode(show, std::nullopt, 2, 3), clock).streams;
    }
    // The candidate of the torrent whose info hash starts with `hash`.
    static const StreamCandidate& of(const std::vector<StreamCandidate>& list, const char* hash) {
        for (const auto& c : list)
            if (urlInfoHash(c.url).value_or(QString()).startsWith(QLatin1String(hash))) return c;
        throw std::runtime_error(std::string("no candidate of ") + hash);
    }

    int run = 0;
    QMap<QString, QString> own; // the user's own torrent of a release's hash, by its file

    // The show of the episode: its runtime, and its second season of `seasonEpisodes`, all out.
    static SeriesSkeleton show(int runtime, int seasonEpisodes) {
        SeriesSkeleton s;
        s.seriesId = kEpisode.section(u':', 0, 0);
        s.title = QStringLiteral("Severance");
        s.year = QStringLiteral("2022");
        s.runtimeMinutes = runtime;
        for (int e = 1; e <= seasonEpisodes; ++e) {
            EpisodeMeta episode;
            episode.season = 2;
            episode.episode = e;
            s.episodes.push_back(episode);
        }
        return s;
    }

    // Offers the releases through MediaFusion alone, in this order, and has Real-Debrid list their
    // torrents; the requests and lines before are forgotten. The torrents' info hashes, in order.
    QStringList offer(const std::vector<Release>& releases) {
        QJsonArray rows;
        QStringList hashes;
        own.clear();
        for (const Release& r : releases) {
            const QString file = QString::fromLatin1(r.file);
            const QString hash = QStringLiteral("%1").arg(++run, 40, 10, QLatin1Char('a'));
            const QString id = QStringLiteral("T%1").arg(run);
            hashes << hash;
            QJsonObject row = mediafusionRow(r.file, r.fileIdx, r.torrentBytes, 100, "English");
            row[QStringLiteral("url")] =
                video(QStringLiteral("/playback/%1/%2").arg(hash, file), r.fileBytes);
            rows.append(row);
            std::vector<std::pair<QString, qint64>> files{{QStringLiteral("/Show/") + file, r.fileBytes}};
            for (int f = 1; f < r.files; ++f)
                files.emplace_back(QStringLiteral("/Show/Show.S02E%1.1080p.mkv").arg(10 + f), r.fileBytes);
            // A link per selected file: every file of the user's own, the one chosen of any other.
            QJsonArray listed = torrentFiles(files);
            QStringList links;
            for (qsizetype f = 0; f < (r.users ? listed.size() : 1); ++f) {
                links << QStringLiteral("https://real-debrid.com/d/%1-%2").arg(id).arg(f);
                rd.linkSizes[links.last()] = r.fileBytes;
                if (r.users) {
                    QJsonObject selected = listed.at(f).toObject();
                    selected[QStringLiteral("selected")] = 1;
                    listed[f] = selected;
                }
            }
            if (r.users) {
                rd.ownTorrent(hash, id, listed, links);
                own[file] = id;
            } else {
                rd.torrentIds[hash] = id;
                rd.scriptTorrent(id,
                                 {QStringLiteral("waiting_files_selection"), QStringLiteral("downloaded")},
                                 listed, links);
            }
        }
        mediafusion.setStreams(QStringLiteral("series"), kEpisode, rows);
        cache->store({}, QStringLiteral("series/") + kEpisode);
        rd.server().clearRequests();
        rd.added.clear();
        rd.addedHashes.clear();
        lines.clear();
        return hashes;
    }

    // The episode resolved at a level through the main addon (with the Real-Debrid key, or not).
    QCoro::Task<StreamResolver::ResolveOutcome> resolving(const SeriesSkeleton& s, QualityLevel level,
                                                          bool key = true) {
        const StreamRanker ranker{level.preference(), {}};
        return StreamResolver::resolveEpisode(s, s.episodes.at(2), std::nullopt,
                                              key ? addon() : addon(QStringLiteral("sort=size")), ranker,
                                              false, env());
    }
    StreamResolver::ResolveOutcome resolve(const SeriesSkeleton& s, QualityLevel level, bool key = true) {
        return drive(resolving(s, level, key), clock);
    }
    // The release group of the title a resolve gave, else the verdict ("no stream (-1)").
    static std::string groupOf(const StreamResolver::ResolveOutcome& outcome) {
        if (const auto* none = std::get_if<StreamResolver::NoStream>(&outcome))
            return "no stream (" + std::to_string(none->streamsSeen) + ")";
        const auto* resolved = std::get_if<StreamResolver::Resolved>(&outcome);
        if (!resolved) return "no title";
        return ReleaseParser::parse(resolved->title.rdFilename.value_or(QString()))
            .group.value_or(QString())
            .toStdString();
    }
    // A restart of the program: the cache (the streams and what Real-Debrid told of torrents) is written
    // and read back by a new one.
    void restart() {
        const QString path = dir.filePath(QStringLiteral("resolve-cache.json"));
        cache->flush();
        cache->waitForPendingWrites();
        cache = std::make_unique<ResolveCache>(path, &cacheClock);
    }
    // The info hashes added more than once since the releases were offered.
    QStringList addedAgain() const {
        QStringList again;
        for (qsizetype i = 0; i < rd.addedHashes.size(); ++i)
            if (rd.addedHashes.indexOf(rd.addedHashes[i]) < i) again << rd.addedHashes[i];
        return again;
    }
    // The torrents taken off the account since the releases were offered.
    QStringList removed() {
        QStringList ids;
        for (const auto& request : rd.server().requests())
            if (request.method == "DELETE") ids << request.path.section(u'/', -1);
        return ids;
    }
};

// Each release by the hash of its torrent: FLUX 2160p (one file), NTb 1080p (season pack, third file),
// QxR 1080p (pack), FW 1080p MULTi (one file), ETHEL 1080p (one file, uncached), Kitsune 1080p (pack,
// uncached).
constexpr const char* kFlux = "28c2";
constexpr const char* kNtb = "cb7d";
constexpr const char* kQxr = "aaa0";
constexpr const char* kFw = "fbef";
constexpr const char* kEthel = "0371";
constexpr const char* kKitsune = "742f";

} // namespace

// The file's place in its torrent comes from where each addon gives it (Torrentio's /null/<index>/,
// Comet's /<service>/<index>/, MediaFusion's fileIdx; Comet's "n" is not known yet). Sizes read in each
// addon's unit (binary multiples in the texts) agree between the addons; a pack's size (a season pack's
// row, or a MediaFusion torrent of several files) is marked so, and is never taken for the file's.
TEST_F(RealFormTest, FilePlacesAndSizesAsEachAddonGivesThem) {
    struct Expect {
        const char* hash;
        std::optional<int> fileIndex;
        const char* size;
        bool pack;
    };
    struct Case {
        const char* file;
        std::vector<Expect> expect;
    } const cases[] = {
        {"torrentio-severance.json",
         {{kFlux, 0, "10.52 GB", false},
          {kNtb, 2, "3.33 GB", false},
          {kQxr, 2, "2.20 GB", false},
          {kFw, 0, "2.79 GB", false},
          {kEthel, 0, "3.11 GB", false},
          {kKitsune, 2, "1.50 GB", false}}},
        {"comet-severance-all.json",
         {{kFlux, 0, "10.52 GB", false},
          {kNtb, 2, "3.33 GB", false},
          {kQxr, 2, "2.20 GB", false},
          {kFw, 0, "2.79 GB", false},
          {kEthel, std::nullopt, "3.11 GB", false},
          {kKitsune, std::nullopt, "16.21 GB", true}}},
        // MediaFusion names every file's torrent size, the first file's too (a season pack's first
        // episode is file 0): without the episode's runtime nothing tells it from the file's.
        {"mediafusion-severance.json",
         {{kFlux, 0, "10.52 GB", true},
          {kNtb, 2, "36.19 GB", true},
          {kQxr, 2, "22.98 GB", true},
          {kFw, 0, "2.79 GB", true},
          {kEthel, 0, "3.11 GB", true},
          {kKitsune, 2, "16.21 GB", true}}},
    };
    for (const Case& c : cases) {
        const auto list = candidates(c.file);
        ASSERT_EQ(list.size(), c.expect.size()) << c.file;
        for (const Expect& e : c.expect) {
            SCOPED_TRACE(std::string(c.file) + " " + e.hash);
            const StreamCandidate& candidate = of(list, e.hash);
            EXPECT_EQ(candidate.fileIndex, e.fileIndex);
            EXPECT_EQ(candidate.size, QString::fromLatin1(e.size));
            EXPECT_EQ(candidate.packSize, e.pack);
        }
    }
}

// A pack's size says nothing of the episode's bit rate: the cap judges those releases by their kind,
// where the pack's size (36 GB for a 55-minute episode) dropped the best of them.
TEST_F(RealFormTest, APacksSizeNeverMeetsTheBitRateCap) {
    const auto list = candidates("mediafusion-severance.json");
    const StreamRanker fast{QualityLevel(QualityLevel::fast).preference(), {}};
    QStringList kept;
    for (const auto& c : fast.rank(QList<StreamCandidate>(list.begin(), list.end()), 55, true))
        kept << urlInfoHash(c.url)->left(4);
    EXPECT_TRUE(kept.contains(QLatin1String(kNtb))) << kept.join(u' ').toStdString();
    EXPECT_TRUE(kept.contains(QLatin1String(kQxr)));
    EXPECT_FALSE(kept.contains(QLatin1String(kFlux))); // a 4K HDR file runs over 8 Mbps, whatever its size
}

namespace {

// A MediaFusion row as the addon writes it: the file, its place in the torrent (when it gives one), the
// torrent's size in the hints and on the 📦 line, seeders and languages.
QJsonObject mediafusionRow(const char* file, std::optional<int> fileIdx, qint64 torrentBytes, int seeders,
                           const char* languages, bool cached) {
    const QString name = QString::fromLatin1(file);
    QJsonObject row{
        {QStringLiteral("name"), QStringLiteral("MediaFusion 🧲 RD %1 1080p")
                                     .arg(cached ? QStringLiteral("⚡️") : QStringLiteral("⏳"))},
        {QStringLiteral("description"),
         QStringLiteral("📺 WEB-DL 🎞️ avc\n📦 %1 GB 👤 %2\n🌐 %3\n🔗 TorrentGalaxy")
             .arg(double(torrentBytes) / 1073741824.0, 0, 'f', 2)
             .arg(seeders)
             .arg(QLatin1String(languages))},
        {QStringLiteral("url"),
         QStringLiteral("https://mediafusion.example/streaming_provider/S/playback/realdebrid/%1/1/1/")
                 .arg(QString::number(qHash(name), 16).rightJustified(40, u'0')) +
             name},
        {QStringLiteral("behaviorHints"), QJsonObject{{QStringLiteral("filename"), name},
                                                      {QStringLiteral("videoSize"), double(torrentBytes)}}}};
    if (fileIdx) row.insert(QStringLiteral("fileIdx"), *fileIdx);
    return row;
}

// What the resolver publishes at a level (the default one unless given): the best cached release under the
// cap, else the best uncached one.
QString pickedGroup(const std::vector<StreamCandidate>& list, int runtime,
                    QualityLevel level = QualityLevel::balanced) {
    StremioResolver::Resolution r;
    r.streams = list;
    r.runtimeMinutes = runtime;
    const StreamRanker ranker{level.preference(), {}};
    QList<StreamCandidate> ranked = ranker.rank(r.rankableStreams(), runtime, false);
    if (ranked.isEmpty()) ranked = ranker.rank(r.rankableStreams(), runtime, true);
    return ranked.isEmpty() ? QString() : releaseInfo(ranked.first()).group.value_or(QString());
}

} // namespace

// The cases where a careless reading of sizes chose badly, and the pick a careful person makes: the
// English original from a known group, under the cap.
TEST_F(RealFormTest, TheCarefulPickIsTheEnglishOriginalFromAKnownGroupUnderTheCap) {
    struct Case {
        const char* what;
        QJsonArray rows;
        int runtime;
    };
    const Case cases[] = {
        // The season pack's size taken for its first episode's put it over the cap.
        {"a pack's first file",
         {mediafusionRow("Show.S01E01.1080p.WEB-DL.DDP5.1.H.264-NTb.mkv", 0, 24'000'000'000, 410, "English"),
          mediafusionRow("Show.S01E01.720p.HDTV.x264-Grp.mkv", std::nullopt, 600'000'000, 30, "English")},
         55},
        // Only packs are cached; the 4K one (HDR, over 15 Mbps however lean) escaped the cap.
        {"only cached packs",
         {mediafusionRow("Show.S01E01.2160p.WEB-DL.DDP5.1.DV.HDR.H.265-Grp.mkv", 3, 60'000'000'000, 300,
                         "English"),
          mediafusionRow("Show.S01E01.1080p.WEB-DL.DDP5.1.H.264-NTb.mkv", std::nullopt, 3'000'000'000, 410,
                         "English", false)},
         55},
        // A pack's release of unknown size scored no efficiency at all against a French-first one.
        {"an unknown size against a known one",
         {mediafusionRow("Show.S01E01.MULTi.1080p.WEB.H264-Grp.mkv", std::nullopt, 2'887'500'000, 60,
                         "French + English"),
          mediafusionRow("Show.S01E01.1080p.WEB-DL.DDP5.1.H.264-NTb.mkv", 2, 30'000'000'000, 410, "English")},
         55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pickedGroup(candidates(mediafusion, c.rows, c.runtime), c.runtime), QStringLiteral("NTb"));
    }
    // The episode as each addon really sends it, at the default level and at High, where the single 4K
    // file (28 Mbps over 50 minutes) is over the cap: MediaFusion's rows say no more than the others'.
    for (const char* file :
         {"mediafusion-severance.json", "torrentio-severance.json", "comet-severance-all.json"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(pickedGroup(candidates(file, 55), 55), QStringLiteral("NTb"));
        EXPECT_EQ(pickedGroup(candidates(file, 50), 50, QualityLevel::high), QStringLiteral("NTb"));
    }
}

// MediaFusion names the file of every episode row, file 0 of a torrent of one file too, with the torrent's
// size: a single episode's file keeps its size where that size over the episode's runtime is a rate one
// file can have, so the cap judges it by its size as it does Torrentio's and Comet's rows of it; a pack's
// rate (eight times a lean file's and more) is never the episode's, wherever its file stands.
TEST_F(RealFormTest, MediaFusionSingleFilesMeetTheCapBySizeAndPacksByKind) {
    struct Case {
        const char* what;
        const char* file;
        int fileIdx;
        qint64 bytes;
        bool keptAtBalanced; // cap 15 Mbps
        bool keptAtHigh;     // cap 25 Mbps
    };
    const Case cases[] = {
        {"a single 4K file at file 0 (28 Mbps)",
         "Show.S02E03.2160p.ATVP.WEB-DL.DDP5.1.Atmos.DV.HDR.H.265-FLUX.mkv", 0, 10'522'669'875, false, false},
        {"a single 1080p x264 file at file 0 (17.6 Mbps)", "Show.S02E03.1080p.BluRay.x264-Grp.mkv", 0,
         6'600'000'000, false, true},
        {"a lean single file at file 0 (7.5 Mbps)", "Show.S02E03.1080p.WEB.H264-Grp.mkv", 0, 2'800'000'000,
         true, true},
        {"a 1080p pack at file 0", "Show.S02E01.1080p.WEB-DL.DDP5.1.H.264-NTb.mkv", 0, 24'000'000'000, true,
         true},
        {"a 4K pack at file 0", "Show.S02E01.2160p.WEB-DL.DDP5.1.HDR.H.265-Grp.mkv", 0, 60'000'000'000, false,
         true},
        {"a 1080p pack at file 2", "Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-NTb.mkv", 2, 36'185'099'465, true,
         true},
        {"a 4K pack at file 3", "Show.S02E03.2160p.WEB-DL.DDP5.1.HDR.H.265-Grp.mkv", 3, 60'000'000'000, false,
         true},
    };
    const int runtime = 50;
    const StreamRanker balanced{QualityLevel(QualityLevel::balanced).preference(), {}};
    const StreamRanker high{QualityLevel(QualityLevel::high).preference(), {}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto list =
            candidates(mediafusion, {mediafusionRow(c.file, c.fileIdx, c.bytes, 100, "English")}, runtime);
        ASSERT_EQ(list.size(), 1u);
        const QList<StreamCandidate> one(list.begin(), list.end());
        EXPECT_EQ(balanced.rank(one, runtime, false).size(), c.keptAtBalanced ? 1 : 0);
        EXPECT_EQ(high.rank(one, runtime, false).size(), c.keptAtHigh ? 1 : 0);
    }
}

// A MediaFusion torrent's size that fits the episode's season as a pack (its episodes at a rate files of
// the kind have) as well as one file tells nothing of the file: lean encodes and short seasons are judged
// by their kind, as the other addons' rows of that pack's file are, so they are no longer dropped by a
// rate their file does not have. A size only one file fits keeps its reading, and so does every size
// where the season's count is not known.
TEST_F(RealFormTest, ASizeThatAlsoFitsTheSeasonAsAPackIsJudgedByKind) {
    struct Case {
        const char* what;
        const char* file;
        int fileIdx;
        qint64 bytes;
        int runtime;
        std::optional<int> seasonEpisodes, aired;
        bool keptAtFast, keptAtBalanced, keptAtHigh; // caps 8, 15 and 25 Mbps
    };
    constexpr const char* kLean = "Show.S02E03.1080p.WEB.x265-Grp.mkv";
    constexpr const char* kPlain = "Show.S02E03.1080p.WEB.H264-Grp.mkv";
    constexpr const char* k4K = "Show.S02E03.2160p.ATVP.WEB-DL.DDP5.1.Atmos.DV.HDR.H.265-FLUX.mkv";
    const std::optional<int> all;
    const Case cases[] = {
        {"ten x265 episodes of 30 minutes (19.1 Mbps as one file, 1.9 each)", kLean, 2, 4'294'967'296, 30, 10,
         all, true, true, true},
        {"two episodes of 45 minutes (17.3 Mbps as one file, 8.6 each)", kPlain, 1, 5'839'000'000, 45, 10, all,
         true, true, true},
        {"ten 1 GB x264 episodes of 55 minutes (24.2 Mbps as one file)", kPlain, 2, 10'000'000'000, 55, 10, all,
         true, true, true},
        {"the x265 pack, its season's count unknown", kLean, 2, 4'294'967'296, 30, std::nullopt, all, false,
         false, true},
        {"a 4K file only one episode fits (28 Mbps)", k4K, 0, 10'522'669'875, 50, 10, all, false, false, false},
        // A pack holds only the episodes out so far: three 4K episodes at 9.4 Mbps each.
        {"the same size, three of the season's ten out", k4K, 0, 10'522'669'875, 50, 10, 3, false, false, true},
        {"a season of one episode (17.6 Mbps)", kPlain, 0, 6'600'000'000, 50, 1, all, false, false, true},
        // A name that counts its episodes is a batch of them, whatever its size, judged by one's share:
        // a first cour of a 24-episode season (16.7 Mbps as one file, 1.4 each).
        {"a batch S02E01-E12 of a longer season", "Show.S02E01-E12.1080p.WEB.x265-Grp.mkv", 2, 3'000'000'000,
         24, 24, all, true, true, true},
        {"a batch E01~12", "[Grp] Show S2 E01~12 1080p WEB x265.mkv", 2, 3'000'000'000, 24, 24, all, true,
         true, true},
        {"a batch 01-12", "[Grp] Show - 01-12 (1080p WEB x265).mkv", 2, 3'000'000'000, 24, 24, all, true,
         true, true},
        // Two episodes in one file of 12 GB (17.8 Mbps each), or a file of the season's pack of 12 GB (3.6
        // Mbps an episode): the file's real size decides (ADoubleEpisodeOfAPackIsJudgedByItsRealFile).
        {"a double episode S02E03-E04", "Show.S02E03-E04.1080p.BluRay.x264-Grp.mkv", 0, 12'000'000'000, 45,
         10, all, true, true, true},
        // A double episode's file of a nine-episode pack, with the pack's 25.2 GB: 33.6 Mbps each as the
        // file's own size, 7.5 each as the pack's.
        {"a double episode of a pack", "Show.S02E03-E04.1080p.WEB-DL.DDP5.1.H.264-Grp.mkv", 0, 25'200'000'000,
         50, 9, all, true, true, true},
    };
    const auto ranker = [](QualityLevel level) { return StreamRanker{level.preference(), {}}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto list =
            candidates(mediafusion, {mediafusionRow(c.file, c.fileIdx, c.bytes, 100, "English")}, c.runtime,
                       c.seasonEpisodes, c.aired);
        ASSERT_EQ(list.size(), 1u);
        const QList<StreamCandidate> one(list.begin(), list.end());
        EXPECT_EQ(ranker(QualityLevel::fast).rank(one, c.runtime, false).size(), c.keptAtFast ? 1 : 0);
        EXPECT_EQ(ranker(QualityLevel::balanced).rank(one, c.runtime, false).size(),
                  c.keptAtBalanced ? 1 : 0);
        EXPECT_EQ(ranker(QualityLevel::high).rank(one, c.runtime, false).size(), c.keptAtHigh ? 1 : 0);
    }

    // Beside a 720p file, the lean pack's file is the pick, as it is from the other addons' rows.
    const auto list = candidates(
        mediafusion,
        {mediafusionRow("Show.S02E03.1080p.WEB.x265-PSA.mkv", 2, 4'294'967'296, 100, "English"),
         mediafusionRow("Show.S02E03.720p.WEB.x264-Grp.mkv", std::nullopt, 700'000'000, 100, "English")},
        30, 10);
    EXPECT_EQ(pickedGroup(list, 30), QStringLiteral("PSA"));
}

// The file of an episode over the level's cap is never the pick, not when its MediaFusion row's size, the
// torrent's, fits the season as a pack too, which ranking must read as a pack's: the file's real size,
// as Real-Debrid lists its torrent (or as its link serves it, without a key), decides before it is taken.
// Over the cap, the torrent the resolve added for it is taken off the account again, never the user's
// own, and the next release is the pick. Small packs and batches whose episode is within the cap are still
// picked.
TEST_F(RealFormTest, AnEpisodesFileOverTheCapIsNeverThePick) {
    constexpr const char* kSingle = "Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGL.mkv";
    // 16.0 Mbps over 50 minutes, in a torrent of its own; and a ten-episode x265 pack, 1.7 GB an episode.
    const Release single16{kSingle, 0, 6'000'000'000, 6'000'000'000};
    const Release pack{"Show.S02E03.1080p.WEB.x265-PACK.mkv", 2, 17'000'000'000, 1'700'000'000, 10};
    // Taken when nothing better plays: a 720p file its row sizes.
    const Release low{"Show.S02E03.720p.WEB.x264-LOW.mkv", std::nullopt, 700'000'000, 700'000'000};
    Release users16 = single16;
    users16.users = true;
    // The user's own torrent of that file and the next episode's.
    const Release usersTwo{kSingle, 0, 12'000'000'000, 6'000'000'000, 2, true};
    struct Case {
        const char* what;
        int runtime, seasonEpisodes;
        std::vector<Release> releases;
        const char* picked[3]; // the group picked at Fast, Balanced and High
        const char* refused;   // the single's rate, said where it is over the cap and refused
        bool removed;          // the torrent added for it then taken off the account again
        bool key = true;       // the Real-Debrid key in the main addon's address
    };
    const Case cases[] = {
        {"a 16.0 Mbps single of a 10-episode season",
         50,
         10,
         {single16, pack, low},
         {"PACK", "PACK", "SGL"},
         "16.0",
         true},
        {"a 9.56 Mbps single of a 6-episode season",
         45,
         6,
         {{kSingle, 0, 3'226'500'000, 3'226'500'000}, low},
         {"LOW", "SGL", "SGL"},
         "9.6",
         true},
        {"a 19.7 Mbps single of a 12-episode season",
         55,
         12,
         {{kSingle, 0, 8'126'250'000, 8'126'250'000}, low},
         {"LOW", "LOW", "SGL"},
         "19.7",
         true},
        // An add of a hash on the account is a torrent of its own: that one goes, the user's stays.
        {"the user's own torrent of the 16.0 Mbps single",
         50,
         10,
         {users16, pack, low},
         {"PACK", "PACK", "SGL"},
         "16.0",
         true},
        {"the user's own torrent of two episodes, the 16.0 Mbps file one",
         50,
         10,
         {usersTwo, pack, low},
         {"PACK", "PACK", "SGL"},
         "16.0",
         true},
        {"the 16.0 Mbps single without a key: its link's size",
         50,
         10,
         {single16, pack, low},
         {"PACK", "PACK", "SGL"},
         "16.0",
         false,
         false},
        {"ten x265 episodes of 30 minutes in 4 GB (19.1 Mbps as one file, 1.9 each)",
         30,
         10,
         {{"Show.S02E03.1080p.WEB.x265-PSA.mkv", 2, 4'294'967'296, 429'496'730, 10}, low},
         {"PSA", "PSA", "PSA"},
         nullptr,
         false},
        {"a first-cour batch of a 24-episode season (0.25 GB an episode)",
         24,
         24,
         {{"Show.S02E01-E12.1080p.WEB.x265-BATCH", 2, 3'000'000'000, 250'000'000, 12}, low},
         {"BATCH", "BATCH", "BATCH"},
         nullptr,
         false},
    };
    publishExtras(false, true);
    torrentio.setStreams(QStringLiteral("series"), kEpisode, {});
    const QualityLevel levels[] = {QualityLevel::fast, QualityLevel::balanced, QualityLevel::high};
    for (const Case& c : cases) {
        const SeriesSkeleton s = show(c.runtime, c.seasonEpisodes);
        for (int l = 0; l < 3; ++l) {
            SCOPED_TRACE(std::string(c.what) + " at " + levels[l].name().toStdString());
            offer(c.releases);
            const auto outcome = resolve(s, levels[l], c.key);
            ASSERT_TRUE(std::holds_alternative<StreamResolver::Resolved>(outcome));
            EXPECT_EQ(groupOf(outcome), c.picked[l]);

            if (c.refused && qstrcmp(c.picked[l], "SGL") != 0) {
                EXPECT_TRUE(
                    logged(QStringLiteral("[resolve] refused %1: over the %2 cap: %3 Mbit/s")
                               .arg(QLatin1String(kSingle), levels[l].name(), QLatin1String(c.refused))))
                    << lines.join(u'\n').toStdString();
                EXPECT_EQ(removed(), c.removed ? QStringList{rd.added.value(0)} : QStringList());
            } else {
                EXPECT_EQ(removed(), QStringList());
            }
            for (const QString& id : std::as_const(own))
                EXPECT_TRUE(rd.holds(id)) << "the user's own torrent " << id.toStdString();
        }
    }
}

// Releases whose rows cannot tell their file's size from their season pack's are ranked by their names,
// and each may yet be over the cap: 1080p H.264 singles of a short season rank above a lean x265 release
// known to fit. However many are refused for their real size, the release known to fit is still tried,
// and a resolve adds (and takes off again) a bounded number of torrents to learn real sizes.
TEST_F(RealFormTest, AReleaseKnownToFitIsNeverLostBehindOnesThatMayBeOver) {
    constexpr int kRuntime = 60;
    constexpr int kSeason = 8;
    constexpr int kChecks = StreamResolver::kOverCapRefusals;
    // 1080p H.264 singles; each one's torrent fits the eight-episode season as a pack as well as the file.
    struct Single {
        const char* file;
        const char* group;
        double mbps;
    };
    const Single singles[] = {{"Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGA.mkv", "SGA", 15.9},
                              {"Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGB.mkv", "SGB", 13.0},
                              {"Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGC.mkv", "SGC", 12.2},
                              {"Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGD.mkv", "SGD", 11.4},
                              {"Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGE.mkv", "SGE", 15.9},
                              {"Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGF.mkv", "SGF", 13.0}};
    const Release lean{"Show.S02E03.1080p.WEB.x265-LEAN.mkv", 0, bytesAt(7.6, kRuntime),
                       bytesAt(7.6, kRuntime)};
    publishExtras(false, true);
    torrentio.setStreams(QStringLiteral("series"), kEpisode, {});
    const SeriesSkeleton s = show(kRuntime, kSeason);
    for (int n = 0; n <= 6; ++n) {
        std::vector<Release> releases;
        for (int i = 0; i < n; ++i)
            releases.push_back(
                {singles[i].file, 0, bytesAt(singles[i].mbps, kRuntime), bytesAt(singles[i].mbps, kRuntime)});
        releases.push_back(lean);
        for (const QualityLevel level : {QualityLevel::fast, QualityLevel::balanced, QualityLevel::high}) {
            SCOPED_TRACE(std::to_string(n) + " singles at " + level.name().toStdString());
            // Fast (8 Mbps) refuses every single; Balanced (15) the 15.9 Mbps ones; High none.
            int refused = 0;
            std::string picked = "LEAN";
            for (int i = 0; i < n && refused < kChecks; ++i) {
                if (!level.maxMbps() || singles[i].mbps <= *level.maxMbps()) {
                    picked = singles[i].group;
                    break;
                }
                ++refused;
            }
            offer(releases);
            const auto outcome = resolve(s, level);
            EXPECT_EQ(groupOf(outcome), picked)
                << rd.added.size() << " torrents added, " << removed().size() << " taken off again";
            EXPECT_EQ(rd.added.size(), refused) << rd.added.join(u' ').toStdString();
            EXPECT_EQ(removed(), rd.added);
        }
    }
}

// A part-season batch whose files fit, offered by MediaFusion with its whole torrent's size (28 Mbps over
// one episode's runtime) as its row, may be over the cap at every level, and so may the 1080p H.264
// singles above it (26 to 34 Mbps, each alone in its torrent). A resolve refuses at most four of them for
// their real size and passes over the rest, the batch with them: it then takes a release known to fit (a
// 720p file), or, with none, leaves the title for a later resolve rather than calling it one without a
// stream. What Real-Debrid told of the refused torrents survives a restart: the next resolve ranks them
// out and goes on where the last stopped, adding none of them again, until it reaches the batch.
TEST_F(RealFormTest, ABatchThatFitsIsReachedBehindSinglesThatMayBeOverTheCap) {
    constexpr int kRuntime = 60;
    constexpr int kSeason = 8;
    constexpr int kRefusals = StreamResolver::kOverCapRefusals;
    const double rates[] = {26.5, 29.0, 31.0, 33.5, 27.0, 30.0, 32.0, 34.0};
    const char* const groups[] = {"SGA", "SGB", "SGC", "SGD", "SGE", "SGF", "SGG", "SGH"};
    std::vector<QByteArray> names;
    for (const char* group : groups)
        names.push_back(QByteArray("Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-") + group + ".mkv");
    // The third of four 7.0 Mbps episodes; the row reads 28 Mbps.
    const Release batch{"Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-BATCH.mkv", 2, 4 * bytesAt(7.0, kRuntime),
                        bytesAt(7.0, kRuntime), 4};
    const Release low{"Show.S02E03.720p.WEB.x264-LOW.mkv", std::nullopt, 700'000'000, 700'000'000};
    publishExtras(false, true);
    torrentio.setStreams(QStringLiteral("series"), kEpisode, {});
    const SeriesSkeleton s = show(kRuntime, kSeason);
    for (const int singles : {4, 5, 8}) {
        for (const bool with720p : {false, true}) {
            for (const QualityLevel level :
                 {QualityLevel::fast, QualityLevel::balanced, QualityLevel::high}) {
                SCOPED_TRACE(std::to_string(singles) + " singles" + (with720p ? " and a 720p file" : "") +
                             " at " + level.name().toStdString());
                std::vector<Release> releases;
                for (int i = 0; i < singles; ++i)
                    releases.push_back({names[size_t(i)].constData(), 0, bytesAt(rates[i], kRuntime),
                                        bytesAt(rates[i], kRuntime)});
                releases.push_back(batch);
                if (with720p) releases.push_back(low);
                const QStringList hashes = offer(releases);
                // The 720p file at once; else the batch once every single ahead of it was refused, four a
                // resolve.
                const int resolves = with720p ? 1 : singles / kRefusals + 1;
                std::string picked;
                for (int r = 1; r <= resolves && picked.empty(); ++r) {
                    const qsizetype before = rd.added.size();
                    const auto outcome = resolve(s, level);
                    EXPECT_LE(rd.added.size() - before, kRefusals + 1);
                    if (std::holds_alternative<StreamResolver::Resolved>(outcome)) {
                        picked = groupOf(outcome);
                        EXPECT_EQ(r, resolves);
                    } else {
                        EXPECT_TRUE(std::holds_alternative<StreamResolver::Transient>(outcome))
                            << "resolve " << r << ": " << groupOf(outcome) << "\n"
                            << lines.join(u'\n').toStdString();
                    }
                    restart();
                }
                EXPECT_EQ(picked, with720p ? "LOW" : "BATCH");
                EXPECT_EQ(addedAgain(), QStringList());
                // Every single refused is taken off again; the batch, added to judge its file, stays.
                const int refused = with720p ? kRefusals : singles;
                EXPECT_EQ(rd.addedHashes,
                          hashes.mid(0, refused) + (with720p ? QStringList() : hashes.mid(singles, 1)));
                EXPECT_EQ(removed(), rd.added.mid(0, refused));
            }
        }
    }
}

// The same torrents offered by all three addons, each showing the size it does: what Real-Debrid listed of
// a torrent added through one addon's row judges the torrent whichever addon offers it next, at the next
// level or after a restart. The batch, taken at Fast from Comet's row of its file, is known to fit when
// MediaFusion's row shows its whole torrent (28 Mbps) at Balanced, behind four refusals and a single that
// may be over the cap; and a Comet row that shows the whole torrent is judged by the file as well.
TEST_F(RealFormTest, WhatRealDebridListedOfATorrentJudgesItWhicheverAddonOffersIt) {
    using Form = FakeStremioAddon::Form;
    constexpr int kRuntime = 60;
    const double rates[] = {26.5, 29.0, 31.0, 33.5, 27.0};
    // Groups known for their encodes, so that the singles rank above the batch once its file is known to
    // run at its kind's reference rate.
    const char* const groups[] = {"FLUX", "NTb", "CAKES", "SPARKS", "EDITH"};
    std::vector<FakeStremioAddon::TorrentOffer> offers;
    for (int i = 0; i < 5; ++i) {
        FakeStremioAddon::TorrentOffer single;
        single.release =
            QStringLiteral("Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-%1.mkv").arg(QLatin1String(groups[i]));
        single.infoHash = QStringLiteral("%1").arg(i + 1, 40, 16, QLatin1Char('c'));
        single.fileBytes = single.torrentBytes = bytesAt(rates[i], kRuntime);
        single.seeders = 200;
        offers.push_back(single);
    }
    FakeStremioAddon::TorrentOffer batch;
    batch.release = QStringLiteral("Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-BATCH.mkv");
    batch.infoHash = QStringLiteral("%1").arg(99, 40, 16, QLatin1Char('d'));
    batch.fileIndex = 2;
    batch.fileBytes = bytesAt(7.0, kRuntime);
    batch.torrentBytes = 4 * batch.fileBytes;
    offers.push_back(batch);
    for (const auto& o : offers) {
        const QString id = QStringLiteral("T-") + o.release.section(u'-', -1).section(u'.', 0, 0);
        std::vector<std::pair<QString, qint64>> files{{QStringLiteral("/Show/") + o.release, o.fileBytes}};
        for (qint64 left = o.torrentBytes - o.fileBytes; left > 0; left -= o.fileBytes)
            files.emplace_back(QStringLiteral("/Show/Show.S02E%1.1080p.mkv").arg(files.size() + 10),
                               o.fileBytes);
        const QString link = QStringLiteral("https://real-debrid.com/d/") + id;
        rd.linkSizes[link] = o.fileBytes;
        rd.torrentIds[o.infoHash] = id;
        rd.scriptTorrent(id, {QStringLiteral("waiting_files_selection"), QStringLiteral("downloaded")},
                         torrentFiles(files), QStringList{link});
        for (const Form form : {Form::torrentio, Form::comet, Form::mediafusion})
            cdn.add(FakeStremioAddon::offerLinkPath(form, o), o.fileBytes);
    }
    const auto rowsOf = [&](Form form, bool batchShowsTorrent = false) {
        QJsonArray rows;
        for (auto o : offers) {
            o.showsTorrentSize = o.fileIndex == 2 ? batchShowsTorrent : true;
            rows.append(FakeStremioAddon::offerRow(form, o, QStringLiteral("http://cdn.example")));
        }
        // MediaFusion lists the first single's torrent twice, as two of its sources found it.
        if (form == Form::mediafusion) rows.insert(1, rows.at(0));
        return rows;
    };
    const QString key = QStringLiteral("series/") + kEpisode;
    const auto answering = [&](FakeStremioAddon* which, const QJsonArray& rows) {
        for (FakeStremioAddon* addon : {&torrentio, &comet, &mediafusion})
            addon->setStreams(QStringLiteral("series"), kEpisode, addon == which ? rows : QJsonArray());
        cache->store({}, key);
        lines.clear();
    };
    publishExtras(true, true);
    const SeriesSkeleton s = show(kRuntime, 8);

    // Fast, from Comet's rows: the singles show their sizes, over the cap; the batch its file's.
    answering(&comet, rowsOf(Form::comet));
    EXPECT_EQ(groupOf(resolve(s, QualityLevel::fast)), "BATCH");
    EXPECT_EQ(rd.addedHashes, QStringList{batch.infoHash});

    // Balanced, after a restart, from MediaFusion's rows, which show every whole torrent: the singles may
    // be over the cap (the first one's second row is judged by what its refusal told), and so may the
    // batch by its row, but its file is known.
    restart();
    answering(&mediafusion, rowsOf(Form::mediafusion));
    EXPECT_EQ(groupOf(resolve(s, QualityLevel::balanced)), "BATCH") << lines.join(u'\n').toStdString();
    QStringList refused;
    for (int i = 0; i < StreamResolver::kOverCapRefusals; ++i)
        refused << offers[size_t(i)].infoHash;
    EXPECT_EQ(rd.addedHashes, QStringList{batch.infoHash} + refused);
    EXPECT_TRUE(loggedPart(QStringLiteral("[resolve] passed over %1: its file is over the Balanced cap: 26.5")
                               .arg(offers[0].release)));

    // High, from Comet's and Torrentio's rows that show the batch's whole torrent as well (28 Mbps, over
    // the cap by the row): its file is known. Comet's row plays through Real-Debrid, as each does.
    for (const Form form : {Form::comet, Form::torrentio}) {
        answering(form == Form::comet ? &comet : &torrentio, rowsOf(form, true));
        EXPECT_EQ(groupOf(resolve(s, QualityLevel::high)), "BATCH") << lines.join(u'\n').toStdString();
    }
    EXPECT_EQ(addedAgain(), QStringList{batch.infoHash});
}

// Four refusals for the real size are the most a resolve makes, however many follow: a release whose row
// read within the cap, yet whose file is over it (a size an addon kept from an older listing), is refused
// as well, and the releases that may be over the cap are still passed over after it.
TEST_F(RealFormTest, NoResolveRefusesMoreThanFourReleasesThatMayBeOverTheCap) {
    constexpr int kRuntime = 60;
    // A single of its group, its row and its file at these rates.
    const auto single = [](const char* file, double rowMbps, double fileMbps) {
        return Release{file, 0, bytesAt(rowMbps, kRuntime), bytesAt(fileMbps, kRuntime)};
    };
    const Release overCap[] = {single("Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGA.mkv", 26.5, 26.5),
                               single("Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGB.mkv", 29.0, 29.0),
                               single("Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGC.mkv", 31.0, 31.0),
                               single("Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGD.mkv", 33.5, 33.5)};
    const Release after[] = {single("Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGE.mkv", 27.0, 27.0),
                             single("Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGF.mkv", 30.0, 30.0)};
    // Rows of 12 Mbps (within the Balanced cap) whose files run at 16.
    const Release stale[] = {single("Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-OLDA.mkv", 12.0, 16.0),
                             single("Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-OLDB.mkv", 12.0, 16.0)};
    const Release lean = single("Show.S02E03.1080p.WEB.x265-LEAN.mkv", 3.0, 3.0);
    publishExtras(false, true);
    torrentio.setStreams(QStringLiteral("series"), kEpisode, {});
    for (int staleRows = 0; staleRows <= 2; ++staleRows) {
        SCOPED_TRACE(std::to_string(staleRows) + " rows within the cap whose files are over it");
        std::vector<Release> releases(std::begin(overCap), std::end(overCap));
        releases.insert(releases.end(), stale, stale + staleRows);
        releases.insert(releases.end(), std::begin(after), std::end(after));
        releases.push_back(lean);
        offer(releases);
        EXPECT_EQ(groupOf(resolve(show(kRuntime, 8), QualityLevel::balanced)), "LEAN");
        // A row within the cap is judged by the size its link serves, with no add.
        EXPECT_EQ(lines.filter(QStringLiteral("[resolve] refused ")).size(), 4 + staleRows)
            << lines.join(u'\n').toStdString();
        EXPECT_EQ(rd.added.size(), 4);
        EXPECT_EQ(removed(), rd.added);
        EXPECT_TRUE(loggedPart(QStringLiteral("the others that may be over it are passed over, from "
                                              "Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGE.mkv on")));
    }
}

// Every add is a torrent of its own, even of a hash on the account: a resolve takes off again exactly the
// torrents its adds gave, however the service hands them over, two resolves of one hash at once each
// their own, and the user's own torrent of the hash stays.
TEST_F(RealFormTest, OnlyTheTorrentsAResolveAddedAreTakenOffAgain) {
    // The user has the 16.0 Mbps single (over the Fast cap) on the account; a 720p file is within it.
    constexpr const char* kSingle = "Show.S02E03.1080p.WEB-DL.DDP5.1.H.264-SGL.mkv";
    const Release single{kSingle, 0, 6'000'000'000, 6'000'000'000, 1, true};
    const Release low{"Show.S02E03.720p.WEB.x264-LOW.mkv", std::nullopt, 700'000'000, 700'000'000};
    // How the service gives the torrent an add makes: waiting for its files to be chosen; downloaded at
    // once with its one file chosen; downloaded at once with both files of a torrent of two episodes.
    enum class Given { waitingForFiles, oneFileDownloaded, twoFilesDownloaded };
    publishExtras(false, true);
    torrentio.setStreams(QStringLiteral("series"), kEpisode, {});
    const SeriesSkeleton s = show(50, 10);
    for (const Given given : {Given::waitingForFiles, Given::oneFileDownloaded, Given::twoFilesDownloaded}) {
        for (int resolves = 1; resolves <= 2; ++resolves) {
            SCOPED_TRACE("given " + std::to_string(int(given)) + ", " + std::to_string(resolves) +
                         " at once");
            const QString hash = offer({single, low}).first();
            const QString users = own.first();
            if (given != Given::waitingForFiles) {
                const int files = given == Given::twoFilesDownloaded ? 2 : 1;
                std::vector<std::pair<QString, qint64>> listed{
                    {QStringLiteral("/Show/") + QLatin1String(kSingle), 6'000'000'000},
                    {QStringLiteral("/Show/Show.S02E04.1080p.WEB-DL.DDP5.1.H.264-SGL.mkv"), 6'000'000'000}};
                listed.resize(size_t(files));
                QJsonArray chosen = torrentFiles(listed);
                QStringList links;
                for (int f = 0; f < files; ++f) {
                    QJsonObject file = chosen.at(f).toObject();
                    file[QStringLiteral("selected")] = 1;
                    chosen[f] = file;
                    links << QStringLiteral("https://real-debrid.com/d/%1-added-%2").arg(users).arg(f);
                    rd.linkSizes[links.last()] = 6'000'000'000;
                }
                const QString id = users + QStringLiteral("ADD");
                rd.torrentIds[hash] = id;
                rd.scriptTorrent(id, {QStringLiteral("downloaded")}, chosen, links);
            }

            std::vector<test::StartedTask<StreamResolver::ResolveOutcome>> started;
            for (int r = 0; r < resolves; ++r)
                started.push_back(test::startTask(resolving(s, QualityLevel::fast)));
            const auto allDone = [&] {
                return std::all_of(started.begin(), started.end(), [](const auto& t) { return t.done(); });
            };
            while (!allDone()) {
                ASSERT_TRUE(test::spinUntil([&] { return allDone() || clock.pendingPause(Millis(5000)); }));
                if (const auto pause = clock.pendingPause(Millis(5000)))
                    clock.inner.advance(pause->at + pause->duration - clock.inner.monotonic());
            }
            for (auto& t : started)
                EXPECT_EQ(groupOf(t.result()), "LOW");
            EXPECT_EQ(rd.added.size(), resolves);
            QStringList taken = removed();
            QStringList added = rd.added;
            taken.sort();
            added.sort();
            EXPECT_EQ(taken, added);
            EXPECT_TRUE(rd.holds(users));
        }
    }
}

// A MediaFusion row of a double episode's file gives its torrent's size; where the torrent may be the
// season's pack, the row tells nothing of the file, whatever its name counts: the file's real size
// decides, two episodes' worth of it.
TEST_F(RealFormTest, ADoubleEpisodeOfAPackIsJudgedByItsRealFile) {
    struct Case {
        const char* what;
        Release release;
        int runtime, seasonEpisodes;
        const char* picked[3]; // at Fast, Balanced and High
    };
    constexpr const char* kDouble = "Show.S02E03-E04.1080p.WEB-DL.DDP5.1.H.264-DBL.mkv";
    const Case cases[] = {
        // 25.2 GB of a nine-episode pack, the file 7.5 Mbps an episode.
        {"a double episode of a nine-episode pack",
         {kDouble, 0, 25'200'000'000, 2 * bytesAt(7.5, 50), 8},
         50,
         9,
         {"DBL", "DBL", "DBL"}},
        // The torrent of the file alone: 17.8 Mbps an episode.
        {"a double episode alone in its torrent",
         {kDouble, 0, 12'000'000'000, 12'000'000'000},
         45,
         10,
         {"LOW", "LOW", "DBL"}},
    };
    const Release low{"Show.S02E03.720p.WEB.x264-LOW.mkv", std::nullopt, 700'000'000, 700'000'000};
    publishExtras(false, true);
    torrentio.setStreams(QStringLiteral("series"), kEpisode, {});
    const QualityLevel levels[] = {QualityLevel::fast, QualityLevel::balanced, QualityLevel::high};
    for (const Case& c : cases) {
        for (int l = 0; l < 3; ++l) {
            SCOPED_TRACE(std::string(c.what) + " at " + levels[l].name().toStdString());
            offer({c.release, low});
            const std::string picked = groupOf(resolve(show(c.runtime, c.seasonEpisodes), levels[l]));
            EXPECT_EQ(picked, c.picked[l]);
            // A torrent added to judge the file stays when the file is taken.
            EXPECT_EQ(removed(), picked == "DBL" ? QStringList() : rd.added);
        }
    }
}

// What the rows say beside the file name: Torrentio's "Multi Audio" line and MediaFusion's language line.
TEST_F(RealFormTest, LanguageLinesAreRead) {
    const auto fromTorrentio = candidates("torrentio-severance.json");
    EXPECT_EQ(releaseInfo(of(fromTorrentio, kFw)).languages, QStringList{QStringLiteral("MULTI")});
    EXPECT_TRUE(releaseInfo(of(fromTorrentio, kNtb)).languages.isEmpty());
    const auto fromMediaFusion = candidates("mediafusion-severance.json");
    EXPECT_EQ(releaseInfo(of(fromMediaFusion, kNtb)).languages, QStringList{QStringLiteral("ENG")});
}
