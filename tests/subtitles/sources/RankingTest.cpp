/*
 * Checks how subtitle candidates are scored against a release name, put in order, counted and
 * turned down. The functions are called on Providers directly, and the tests share no objects, so
 * each one stands alone. Ranking works on scores and part flags that make sets by hand, so a
 * change in scoring doesn't upset the ranking tests. The last test looks at cues instead of
 * candidates.
 */
#include <gtest/gtest.h>

#include "SubtitleFixtures.h"
#include "subtitles/sources/Providers.h"

using namespace qm;
using Candidate = Providers::Candidate;

namespace {

Candidate make(const QString& id, bool hash, bool part, bool hi, double rel, qint64 downloads) {
    Candidate c;
    c.fileId = id;
    c.hashMatch = hash;
    c.isPart = part;
    c.hearingImpaired = hi;
    c.relScore = rel;
    c.downloads = downloads;
    return c;
}

// The candidates differ only in fileId, so nothing used for ranking tells them apart until a test
// changes one field of one of them.
QList<Candidate> plain(int count) {
    QList<Candidate> out;
    for (int i = 0; i < count; ++i)
        out.append(make(QString::number(i), false, false, false, 0, 0));
    return out;
}

} // namespace

TEST(ReleaseScore, VocabularyAndWords) {
    struct Case {
        const char* a;
        const char* b;
        double score;
    };
    // The figures fit a weight of 0.3 on shared words and 0.7 on shared release tags. The first
    // pair shares 3 of 8 distinct words, 0.3 × 3/8 = 0.1125, and 1 of 4 tags, 0.7 × 1/4 = 0.175,
    // together 0.2875. Names without tags get 0.3 at most, even when they are equal.
    const Case cases[] = {
        {"Movie.2019.1080p.BluRay.x264-GRP", "Movie 2019 1080p WEB-DL", 0.2875},
        {"Movie.2019.1080p.BluRay", "Movie.2019.1080p.BluRay", 1.0},
        {"Some Film 2019", "Some Film 2019", 0.3},
        {"Some Film 2019", "Some Film", 0.2},
        {"", "Some Film", 0.0},
        {"...---", "Some Film", 0.0},
        {"Été à Paris", "Paris", 0.15}, // letters outside a-z split words: "t", "paris"
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(Providers::releaseScore(QString::fromUtf8(c.a), QString::fromUtf8(c.b)),
                         std::round(c.score * 1e4) / 1e4)
            << c.a << " / " << c.b;
        // The score must not depend on which name comes first.
        EXPECT_DOUBLE_EQ(Providers::releaseScore(QString::fromUtf8(c.b), QString::fromUtf8(c.a)),
                         Providers::releaseScore(QString::fromUtf8(c.a), QString::fromUtf8(c.b)));
    }
    EXPECT_EQ(Providers::releaseWords(QStringLiteral("Film.WEB-DL[x265]")),
              (QStringList{QStringLiteral("film"), QStringLiteral("web"), QStringLiteral("dl"),
                           QStringLiteral("x265")}));
}

TEST(PartPattern, LaterPartsOnly) {
    // cd10 must match although its number starts with 1, and leading zeros don't turn 001 into a
    // later part. "Departure 2" holds "part" inside a word, which must not count.
    const std::pair<const char*, bool> cases[] = {
        {"Film.CD2.XviD", true}, {"Film Part 2", true},    {"film part 12", true}, {"Film.cd10", true},
        {"Film CD02", true},     {"Film.CD1.XviD", false}, {"Film Part 1", false}, {"Film.CD01.XviD", false},
        {"Film Part 01", false}, {"Film Part 001", false}, {"Departure 2", false}, {"Film cd 3", true},
    };
    for (const auto& [release, isPart] : cases)
        EXPECT_EQ(Providers::partPattern().match(QString::fromLatin1(release)).hasMatch(), isPart) << release;
}

TEST(Ranked, KeysInOrderThenInputOrder) {
    // hi and part have the best score and downloads yet end last, so both flags outweigh those
    // numbers. hashpart still comes second, because a hash match outweighs being a part. close and
    // twin are equal in every key and keep their input order.
    const QList<Candidate> input{
        make(QStringLiteral("popular"), false, false, false, 0.9, 5000),
        make(QStringLiteral("hi"), false, false, true, 1.0, 9000),
        make(QStringLiteral("part"), false, true, false, 1.0, 9000),
        make(QStringLiteral("hash"), true, false, false, 0.0, 0),
        make(QStringLiteral("close"), false, false, false, 0.9, 4000),
        make(QStringLiteral("twin"), false, false, false, 0.9, 4000),
        make(QStringLiteral("hashpart"), true, true, false, 1.0, 1),
    };
    const auto out = Providers::ranked(input);
    QStringList order;
    for (const auto& c : out)
        order << c.fileId;
    EXPECT_EQ(order, (QStringList{QStringLiteral("hash"), QStringLiteral("hashpart"),
                                  QStringLiteral("popular"), QStringLiteral("close"), QStringLiteral("twin"),
                                  QStringLiteral("hi"), QStringLiteral("part")}));
    for (qsizetype i = 0; i < out.size(); ++i)
        EXPECT_EQ(out.at(i).rank, i + 1);
}

TEST(FreeRankCount, WidensOnlyWhenNothingTellsThemApart) {
    EXPECT_EQ(Providers::freeRankCount(plain(10), 6), 8);
    EXPECT_EQ(Providers::freeRankCount(plain(7), 6), 7);
    EXPECT_EQ(Providers::freeRankCount(plain(3), 6), 3);
    auto oneDownload = plain(10);
    // The change is on the last candidate, beyond the first 6, and still stops the widening from 6
    // to 8: the whole list is compared.
    oneDownload[9].downloads = 1;
    EXPECT_EQ(Providers::freeRankCount(oneDownload, 6), 6);
    auto oneHash = plain(10);
    oneHash[0].hashMatch = true;
    EXPECT_EQ(Providers::freeRankCount(oneHash, 6), 6);
    auto oneScore = plain(10);
    oneScore[4].relScore = 0.1;
    EXPECT_EQ(Providers::freeRankCount(oneScore, 6), 6);
}

TEST(ShapeGate, CountCoverageAndJunk) {
    EXPECT_EQ(Providers::shapeGate(test::cueRun(49), 98), QStringLiteral("only 49 cues (forced track?)"));
    EXPECT_EQ(Providers::shapeGate({}, 0), QStringLiteral("only 0 cues (forced track?)"));

    // Coverage is the end of the last cue over the runtime in seconds: 4500000 ms over 6000 s is
    // 0.75. Sixty cues are enough to pass the count check, which refuses 49 and accepts 50.
    auto endingAt = [](qint64 lastEndMs) {
        auto cues = test::cueRun(60);
        cues.last().endMs = lastEndMs;
        return cues;
    };
    EXPECT_EQ(Providers::shapeGate(endingAt(4500000), 6000),
              QStringLiteral("coverage 0.75 (partial or wrong film)"));
    EXPECT_EQ(Providers::shapeGate(endingAt(6200000), 6000),
              QStringLiteral("coverage 1.0333 (partial or wrong film)"));
    EXPECT_EQ(Providers::shapeGate(endingAt(12000000), 6000),
              QStringLiteral("coverage 2.0 (partial or wrong film)"));
    EXPECT_EQ(Providers::shapeGate(endingAt(6120000), 6000), std::nullopt);
    EXPECT_EQ(Providers::shapeGate(endingAt(4800000), 6000), std::nullopt);
    // A runtime of zero or less counts as unknown, and coverage isn't checked.
    EXPECT_EQ(Providers::shapeGate(test::cueRun(50), 0), std::nullopt);
    EXPECT_EQ(Providers::shapeGate(test::cueRun(50), -1), std::nullopt);

    auto junk = test::cueRun(300);
    for (int i : {10, 20, 30})
        junk[i].text = QStringLiteral("Synced by somebody");
    EXPECT_EQ(Providers::shapeGate(junk, 0), std::nullopt); // exactly 0.01 passes
    // The fourth junk cue makes 4 / 300 = 0.0133, just over the limit.
    junk[40].text = QStringLiteral("www.OpenSubtitles.org");
    EXPECT_EQ(Providers::shapeGate(junk, 0), QStringLiteral("junk watermark rate 0.0133"));
}
