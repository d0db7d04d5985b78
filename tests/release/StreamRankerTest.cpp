#include "release/QualityLevel.h"
#include "release/StreamRanker.h"

#include "support/Printers.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

using namespace qm;

namespace {

StreamCandidate candidate(const QString& filename, std::optional<QString> size = std::nullopt,
                          bool cached = true, std::optional<int> seeders = std::nullopt) {
    StreamCandidate c;
    c.filename = filename;
    c.url = QStringLiteral("https://addon.test/resolve/") + filename;
    c.size = std::move(size);
    c.isCached = cached;
    c.seeders = seeders;
    return c;
}

StreamRanker rankerAt(QualityLevel level, QHash<QString, int> chosen = {}) {
    return StreamRanker{.preference = level.preference(), .chosenGroups = std::move(chosen)};
}

QStringList filenames(const QList<StreamCandidate>& list) {
    QStringList names;
    for (const auto& c : list)
        names << c.filename;
    return names;
}

// Switches the C library's number formatting to German (a comma before decimals), as the application
// does on a German desktop, compiling the locale into a temporary folder when the system has none.
class CommaDecimalLocale {
  public:
    CommaDecimalLocale() : m_previous(std::setlocale(LC_NUMERIC, nullptr)) {
        if (use()) return;
        if (!m_folder.isValid()) return;
        QProcess localedef;
        localedef.start(QStringLiteral("localedef"),
                        {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                         QStringLiteral("UTF-8"), m_folder.filePath(QStringLiteral("de_DE.UTF-8"))});
        if (!localedef.waitForFinished(120'000) || localedef.exitStatus() != QProcess::NormalExit) return;
        qputenv("LOCPATH", m_folder.path().toLocal8Bit());
        m_setPath = true;
        use();
    }
    ~CommaDecimalLocale() {
        std::setlocale(LC_NUMERIC, m_previous.c_str());
        if (m_setPath) qunsetenv("LOCPATH");
    }
    bool active() const { return m_active; }

  private:
    bool use() {
        m_active = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        return m_active;
    }
    std::string m_previous;
    QTemporaryDir m_folder;
    bool m_setPath = false;
    bool m_active = false;
};

} // namespace

TEST(StreamRankerTest, SizeTextsReadTheSameUnderACommaDecimalLocale) {
    const CommaDecimalLocale german;
    if (!german.active()) GTEST_SKIP() << "no German locale can be built here";
    const std::pair<const char*, double> cases[] = {
        {"2.1 GB", 2.1e9}, {"812.4 MB", 812.4e6}, {"1.2 TB", 1.2e12}, {".5 GB", 5e8}, {"1,4 GB", 14e9}};
    for (const auto& [text, bytes] : cases)
        EXPECT_DOUBLE_EQ(sizeBytesFromText(QString::fromLatin1(text)), bytes) << text;
    // 6.1 GB over 100 minutes is 8.13 Mbps: over the fast level's cap, not 8.0 on it.
    const StreamRanker ranker = rankerAt(QualityLevel::fast);
    EXPECT_TRUE(ranker
                    .rank({candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-OVER.mkv"),
                                     QStringLiteral("6.1 GB"))},
                          100, false)
                    .isEmpty());
}

TEST(StreamRankerTest, ReadsSizeTexts) {
    struct Case {
        std::optional<QString> text;
        double bytes;
    };
    const Case cases[] = {
        {QStringLiteral("2.1 GB"), 2.1e9},
        {QStringLiteral("700 MB"), 7e8},
        {QStringLiteral("17.8 GB"), 17.8e9},
        {QStringLiteral("1,4 GB"), 14e9}, // the comma is not a decimal point
        {QStringLiteral("1.4 GiB"), 1.4}, // no known unit: the bare number
        {QStringLiteral("1.4 gb"), 1.4},  // units are case-sensitive
        {QStringLiteral("1.2 TB"), 1.2e12},
        {QStringLiteral("1.2.3 GB"), 0},
        {QStringLiteral("GB"), 0},
        {QStringLiteral(". GB"), 0},
        {std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or(QStringLiteral("<none>")).toStdString());
        EXPECT_DOUBLE_EQ(sizeBytesFromText(c.text), c.bytes);
    }
    EXPECT_TRUE(std::isinf(sizeBytesFromText(QString(400, QLatin1Char('9')) + QStringLiteral(" GB"))));
}

TEST(StreamRankerTest, PlayingTimeAndReferenceRates) {
    EXPECT_DOUBLE_EQ(StreamRanker::playingSeconds(100), 6000);
    EXPECT_DOUBLE_EQ(StreamRanker::playingSeconds(0), 60);
    EXPECT_DOUBLE_EQ(StreamRanker::playingSeconds(-30), 60);
    EXPECT_DOUBLE_EQ(StreamRanker::playingSeconds(std::nullopt), 6600);
    EXPECT_DOUBLE_EQ(StreamRanker::mbps(6e9, 100), 8.0);

    const auto s = [](const char* t) { return std::optional<QString>(QLatin1String(t)); };
    struct Case {
        std::optional<QString> resolution, codec;
        double mbps;
    };
    const Case cases[] = {
        {s("4K"), s("H.265"), 12},   {s("4K"), s("H.264"), 16},       {s("4K"), std::nullopt, 16},
        {s("1080p"), s("H.264"), 7}, {s("1080p"), s("H.265"), 4},     {s("1080p"), s("AV1"), 4},
        {s("720p"), s("AV1"), 2.5},  {s("720p"), s("VP9"), 4},        {s("480p"), std::nullopt, 3},
        {std::nullopt, s("AV1"), 2}, {std::nullopt, std::nullopt, 3},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(StreamRanker::referenceMbps(c.resolution, c.codec), c.mbps)
            << c.resolution.value_or(QString()).toStdString() << " "
            << c.codec.value_or(QString()).toStdString();
}

TEST(StreamRankerTest, EfficiencyScoreAroundTheReference) {
    ReleaseInfo uhdHevc;
    uhdHevc.resolution = QStringLiteral("4K");
    uhdHevc.codec = QStringLiteral("H.265");
    struct Case {
        std::optional<QString> size;
        std::optional<int> runtime;
        int score;
    };
    // 12 Mbps for 120 minutes is 10.8 GB.
    const Case cases[] = {
        {QStringLiteral("18 GB"), 120, 77},     // 20 Mbps: d = 0.737
        {QStringLiteral("10.8 GB"), 120, 150},  // at the reference
        {QStringLiteral("21.6 GB"), 120, 50},   // twice the reference
        {QStringLiteral("5.4 GB"), 120, 0},     // half: below the reference counts double
        {QStringLiteral("9.072 GB"), 120, 100}, // 0.84 of the reference: d = 0.2515 x 2
        {QStringLiteral("40 GB"), 120, 0},
        // No size known: the score of a typical fitting release, neither the best nor the worst.
        {std::nullopt, 120, StreamRanker::kNeutralEfficiency},
        {QStringLiteral("0 GB"), 120, StreamRanker::kNeutralEfficiency},
        {QString(400, QLatin1Char('9')) + QStringLiteral(" GB"), 120, 0}, // infinite size stays finite
        {QStringLiteral("1 MB"), 120, 0}, // far below the reference: no overflow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size.value_or(QStringLiteral("<none>")).left(20).toStdString());
        EXPECT_EQ(StreamRanker::efficiencyScore(candidate(QStringLiteral("x"), c.size), uhdHevc, c.runtime),
                  c.score);
    }
}

TEST(StreamRankerTest, PopularityScore) {
    const std::pair<std::optional<int>, int> cases[] = {
        {std::nullopt, 0}, {-3, 0},         {0, 0},
        {1, 10},           {3, 20},         {254, 79},
        {255, 80},         {1'000'000, 80}, {std::numeric_limits<int>::max(), 80},
    };
    for (const auto& [seeders, score] : cases)
        EXPECT_EQ(StreamRanker::popularityScore(seeders), score);
}

TEST(StreamRankerTest, ScoresEachTerm) {
    // High: order 4K, 1080p, 720p; both bonuses on.
    const StreamRanker ranker =
        rankerAt(QualityLevel::high, {{QStringLiteral("NOGRP"), 7}, {QStringLiteral("ONCE"), 1}});
    struct Case {
        const char* name;
        std::optional<int> seeders;
        int score;
    };
    // No release has a size: each scores the neutral efficiency e.
    const int e = StreamRanker::kNeutralEfficiency;
    const Case cases[] = {
        // 3000 resolution + 100 HDR + 100 known group
        {"Film.2019.2160p.WEB-DL.HDR.H.265-FLUX.mkv", std::nullopt, 3200 + e},
        // Dolby Vision only: -50 instead of the HDR bonus; repack, proper, 10 bit; known group
        {"Film.2019.2160p.WEB-DL.DV.HEVC.REPACK.PROPER.10bit-SPARKS.mkv", std::nullopt, 3105 + e},
        // 2000 + 50 for H.264; group picked 7 times counts 5 x 30; 255 seeders
        {"Film.2019.1080p.BluRay.x264-NOGRP.mkv", 255, 2280 + e},
        {"Film.2019.1080p.BluRay.x264-ONCE.mkv", std::nullopt, 2080 + e},
        // AV1 penalty and no group
        {"Film 2019 720p WEB AV1", std::nullopt, 1000 - 300 - 150 + e},
        // upscaled and burned-in subtitles
        {"Film.2019.1080p.UPSCALED.HC.x264-OTHER.mkv", std::nullopt, 2000 + 50 - 1500 - 2500 + e},
        // 480p stands in no order
        {"Film.2019.480p.DVDRip.XviD-OTHER.avi", std::nullopt, e},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ranker.score(candidate(QLatin1String(c.name), std::nullopt, true, c.seeders), 120),
                  c.score);
    }
}

TEST(StreamRankerTest, OrderDependsOnQualityLevel) {
    // At 120 minutes: BRAVO (4K) 14 GB is 15.6 Mbps, ECHO (4K) 10 GB 11.1, CHARLIE (1080p)
    // 6 GB 6.7, ALPHA (720p) 3 GB 3.3, DELTA (4K remux) 60 GB 66.7.
    const QList<StreamCandidate> set{
        candidate(QStringLiteral("Film.2019.720p.WEB-DL.x264-ALPHA.mkv"), QStringLiteral("3 GB")),
        candidate(QStringLiteral("Film.2019.2160p.WEB-DL.HDR.x265-BRAVO.mkv"), QStringLiteral("14 GB")),
        candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-CHARLIE.mkv"), QStringLiteral("6 GB")),
        candidate(QStringLiteral("Film.2019.2160p.REMUX.HDR.x265-DELTA.mkv"), QStringLiteral("60 GB")),
        candidate(QStringLiteral("Film.2019.2160p.WEB-DL.x265-ECHO.mkv"), QStringLiteral("10 GB")),
    };
    struct Case {
        QualityLevel level;
        QStringList groups; // expected order by release group
        QList<int> scores;
    };
    const auto list = [](const char* text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    const Case cases[] = {
        // cap 8 Mbps drops every 4K release; 4K stands in no order here anyway
        {QualityLevel::fast, list("CHARLIE ALPHA"), {2000 + 50 + 136, 1000 + 50 + 98}},
        // cap 15 keeps ECHO only; 1080p leads, 4K second
        {QualityLevel::balanced, list("CHARLIE ECHO ALPHA"), {3000 + 50 + 136, 2000 + 128, 1000 + 50 + 98}},
        // cap 25: 4K leads; the remux goes
        {QualityLevel::high,
         list("BRAVO ECHO CHARLIE ALPHA"),
         {3000 + 100 + 113, 3000 + 128, 2000 + 50 + 136, 1000 + 50 + 98}},
        // no cap: the remux stays, with no efficiency points
        {QualityLevel::best,
         list("BRAVO ECHO DELTA CHARLIE ALPHA"),
         {3000 + 100 + 113, 3000 + 128, 3000 + 100, 2000 + 50 + 136, 1000 + 50 + 98}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level.rawValue());
        const StreamRanker ranker = rankerAt(c.level);
        QStringList groups;
        QList<int> scores;
        for (const auto& s : ranker.rank(set, 120, false)) {
            groups << s.filename.section(QLatin1Char('-'), -1).section(QLatin1Char('.'), 0, 0);
            scores << ranker.score(s, 120);
        }
        EXPECT_EQ(groups, c.groups);
        EXPECT_EQ(scores, c.scores);
    }
}

TEST(StreamRankerTest, BitRateCapIsInclusiveAndSkipsUnknownSizes) {
    StreamRanker ranker = rankerAt(QualityLevel::fast); // 8 Mbps
    const QList<StreamCandidate> set{
        candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-AT.mkv"), QStringLiteral("6.0 GB")), // 8.0 Mbps
        candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-OVER.mkv"), QStringLiteral("6.1 GB")), // 8.13
        candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-NOSIZE.mkv")),
        candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-HUGE.mkv"), QStringLiteral("1.2 TB")),
    };
    EXPECT_EQ(filenames(ranker.rank(set, 100, false)),
              (QStringList{QStringLiteral("Film.2019.1080p.WEB-DL.x264-AT.mkv"),
                           QStringLiteral("Film.2019.1080p.WEB-DL.x264-NOSIZE.mkv")}));

    // A runtime of 0 counts as one minute: 6 GB in 60 s is far over the cap.
    EXPECT_EQ(ranker.rank({set[0]}, 0, false).size(), 0);
    // No cap: everything stays.
    ranker.preference.maxMbps.reset();
    EXPECT_EQ(ranker.rank(set, 100, false).size(), 4);
}

// A stream whose own size is unknown (a pack's, or none given) is judged by what its name says: kept
// where even a lean file of its kind fits the cap, dropped where it would not, never let through as if
// it fit.
TEST(StreamRankerTest, AStreamOfUnknownSizeIsJudgedByItsKind) {
    struct Case {
        const char* name;
        QualityLevel level;
        bool kept;
    };
    const Case cases[] = {
        {"Film.2019.2160p.WEB-DL.DV.HDR.H.265-Grp.mkv", QualityLevel::fast, false},     // 18 Mbps over 8
        {"Film.2019.2160p.WEB-DL.DV.HDR.H.265-Grp.mkv", QualityLevel::balanced, false}, // over 15
        {"Film.2019.2160p.WEB-DL.DV.HDR.H.265-Grp.mkv", QualityLevel::high, true},      // under 25
        {"Film.2019.2160p.WEB-DL.DV.HDR.H.264-Grp.mkv", QualityLevel::high, true},      // 24
        {"Film.2019.1080p.BluRay.REMUX.AVC-Grp.mkv", QualityLevel::high, false},        // 28
        {"Film.2019.2160p.BluRay.REMUX.HEVC-Grp.mkv", QualityLevel::best, true},        // no cap
        {"Film.2019.1080p.WEB-DL.H.264-Grp.mkv", QualityLevel::fast, true},             // 7
        {"Film.2019.1080p.BluRay.x265-Grp.mkv", QualityLevel::fast, true},              // 4
        {"Film 2019", QualityLevel::fast, true},                                        // 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.level.rawValue()));
        StreamCandidate unknown = candidate(QLatin1String(c.name));
        StreamCandidate pack = candidate(QLatin1String(c.name), QStringLiteral("1.2 GB"));
        pack.packSize = true;
        for (const StreamCandidate& s : {unknown, pack})
            EXPECT_EQ(rankerAt(c.level).rank({s}, 55, true).size(), c.kept ? 1 : 0);
    }
}

TEST(StreamRankerTest, FiltersUncachedNotTheFilmAnd3D) {
    const StreamRanker ranker = rankerAt(QualityLevel::best);
    const QList<StreamCandidate> set{
        candidate(QStringLiteral("Film.2019.1080p.WEB-DL.x264-GRP.mkv"), std::nullopt, false),
        candidate(QStringLiteral("Film.2019.Official.Trailer.1080p.mp4")),
        candidate(QStringLiteral("Film.2019.3D.HSBS.1080p.BluRay.x264-GRP.mkv")),
        candidate(QStringLiteral("Film.2019.720p.WEB-DL.x264-GRP.mkv")),
    };
    EXPECT_EQ(filenames(ranker.rank(set, 120, false)),
              QStringList{QStringLiteral("Film.2019.720p.WEB-DL.x264-GRP.mkv")});
    EXPECT_EQ(filenames(ranker.rank(set, 120, true)),
              (QStringList{QStringLiteral("Film.2019.1080p.WEB-DL.x264-GRP.mkv"),
                           QStringLiteral("Film.2019.720p.WEB-DL.x264-GRP.mkv")}));
    EXPECT_TRUE(ranker.rank({set[0]}, 120, false).isEmpty());
    EXPECT_TRUE(ranker.rank({}, 120, true).isEmpty());
}

TEST(StreamRankerTest, EqualScoresKeepInputOrder) {
    QList<StreamCandidate> set;
    for (int i = 0; i < 40; ++i) // long enough for any merge-based sort
        set << candidate(
            QStringLiteral("Film.2019.1080p.WEB-DL.x264-GRP%1.mkv").arg(i, 2, 10, QLatin1Char('0')));
    set.insert(17, candidate(QStringLiteral("Film.2019.2160p.WEB-DL.x264-TOP.mkv")));
    const auto ranked = rankerAt(QualityLevel::high).rank(set, 120, true);
    ASSERT_EQ(ranked.size(), 41);
    EXPECT_EQ(ranked[0].filename, QStringLiteral("Film.2019.2160p.WEB-DL.x264-TOP.mkv"));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(ranked[i + 1].id, set[i < 17 ? i : i + 1].id);
}

TEST(StreamRankerTest, ReasonsInOrderWithExactTexts) {
    const QHash<QString, int> chosen{{QStringLiteral("RARBG"), 7}, {QStringLiteral("ONCE"), 1}};
    struct Case {
        const char* name;
        std::optional<QString> size;
        std::optional<int> seeders;
        QStringList lines;
    };
    const Case cases[] = {
        {"Film.2019.1080p.BluRay.x264-rarbg.mkv",
         QStringLiteral("6.3 GB"),
         50,
         {QStringLiteral("An efficient encode: good picture for its size"),
          QStringLiteral("rarbg releases are known for consistent encodes"),
          QStringLiteral("A group you've chosen 7 times"), QStringLiteral("Popular: 50 people share it")}},
        {"Film.2019.1080p.BluRay.x264-ONCE.mkv",
         std::nullopt,
         49,
         {QStringLiteral("A group you've chosen 1 time")}},
        {"Film.2019.1080p.UPSCALED.HC.x264-OTHER.mkv",
         QStringLiteral("30 GB"),
         std::nullopt,
         {QStringLiteral("Upscaled from a lower resolution, so it ranks last"),
          QStringLiteral("Subtitles are burned into the picture, so it ranks below clean releases")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            StreamRanker::reasons(candidate(QLatin1String(c.name), c.size, true, c.seeders), 120, chosen),
            c.lines);
    }
    // The same group scores its pick count capped at five.
    const StreamRanker withCounts = rankerAt(QualityLevel::high, chosen);
    const StreamRanker without = rankerAt(QualityLevel::high);
    const auto rarbg = candidate(QStringLiteral("Film.2019.1080p.BluRay.x264-rarbg.mkv"));
    EXPECT_EQ(withCounts.score(rarbg, 120) - without.score(rarbg, 120), 150);
}
