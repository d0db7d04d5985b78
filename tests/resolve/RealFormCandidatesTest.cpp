// Candidates built from the stream rows the three addons really send (tests/data/stremio/real-form):
// episode S02E03 of a show, single files and season packs, cached and not.
#include <gtest/gtest.h>

#include "ResolveWorld.h"
#include "release/QualityLevel.h"
#include "release/StreamRanker.h"

using namespace qm;
using qm::test::drive;
using qm::test::FakeStremioAddon;

namespace {

const QString kEpisode = QStringLiteral("tt11280740:2:3");

struct RealFormTest : test::ResolveWorld {
    // The candidates of one addon's reply, gathered through its fake as the main addon.
    std::vector<StreamCandidate> candidates(const char* file) {
        const QString name = QString::fromLatin1(file);
        FakeStremioAddon& addon = name.startsWith(QLatin1String("comet"))         ? comet
                                  : name.startsWith(QLatin1String("mediafusion")) ? mediafusion
                                                                                  : torrentio;
        const QUrl main = &addon == &comet ? QUrl(QStringLiteral("http://comet.example/cfg"))
                          : &addon == &mediafusion
                              ? QUrl(QStringLiteral("http://mediafusion.example/secret"))
                              : this->addon(QStringLiteral("realdebrid=") + kRealFormKey);
        addon.setStreams(QStringLiteral("series"), kEpisode, realFormStreams(file));
        cache->store({}, QStringLiteral("series/") + kEpisode);
        const StremioResolver r = resolver(false, main);
        const auto rows = drive(r.fetchStreams(QStringLiteral("series"), kEpisode), clock);
        return r.buildCandidates(rows, std::nullopt, {}).streams;
    }
    // The candidate of the torrent whose info hash starts with `hash`.
    static const StreamCandidate& of(const std::vector<StreamCandidate>& list, const char* hash) {
        for (const auto& c : list)
            if (urlInfoHash(c.url).value_or(QString()).startsWith(QLatin1String(hash))) return c;
        throw std::runtime_error(std::string("no candidate of ") + hash);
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
        {"mediafusion-severance.json",
         {{kFlux, 0, "10.52 GB", false},
          {kNtb, 2, "36.19 GB", true},
          {kQxr, 2, "22.98 GB", true},
          {kFw, 0, "2.79 GB", false},
          {kEthel, 0, "3.11 GB", false},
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

// A pack's size says nothing of the episode's bit rate: the cap leaves those releases in, where the
// pack's size (36 GB for a 55-minute episode) dropped the best of them.
TEST_F(RealFormTest, APacksSizeNeverMeetsTheBitRateCap) {
    const auto list = candidates("mediafusion-severance.json");
    const StreamRanker fast{QualityLevel(QualityLevel::fast).preference(), {}};
    QStringList kept;
    for (const auto& c : fast.rank(QList<StreamCandidate>(list.begin(), list.end()), 55, true))
        kept << urlInfoHash(c.url)->left(4);
    EXPECT_TRUE(kept.contains(QLatin1String(kNtb))) << kept.join(u' ').toStdString();
    EXPECT_TRUE(kept.contains(QLatin1String(kQxr)));
    EXPECT_FALSE(kept.contains(QLatin1String(kFlux))); // a real 10.5 GB file over 55 minutes stays out
}

// What the rows say beside the file name: Torrentio's "Multi Audio" line and MediaFusion's language line.
TEST_F(RealFormTest, LanguageLinesAreRead) {
    const auto fromTorrentio = candidates("torrentio-severance.json");
    EXPECT_EQ(releaseInfo(of(fromTorrentio, kFw)).languages, QStringList{QStringLiteral("MULTI")});
    EXPECT_TRUE(releaseInfo(of(fromTorrentio, kNtb)).languages.isEmpty());
    const auto fromMediaFusion = candidates("mediafusion-severance.json");
    EXPECT_EQ(releaseInfo(of(fromMediaFusion, kNtb)).languages, QStringList{QStringLiteral("ENG")});
}
