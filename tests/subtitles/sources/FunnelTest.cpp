/*
 * Pins down how subtitle candidates are ranked and chosen, which languages are asked for, where
 * extra listening windows go near a film's ends, and how record keys are spelled. Two small
 * builders supply candidates and verdicts with neutral defaults, so a case names little beyond the
 * fields that decide it. The ranking cases go from the strongest rule to the weakest, since a
 * later rule counts only when the earlier ones tie. The pairwise comparison is tested first, then
 * the pick from a whole list that has to agree with it. The calls are static and share no state,
 * so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "subtitles/sources/Funnel.h"

using namespace qm;
using Candidate = Providers::Candidate;
using Verdict = Judge::Verdict;

namespace {

// The provider is the same for all candidates here, so language, hash match and position are what
// can separate two of them.
Candidate candidate(const QString& fileId, const QString& lang, bool hashMatch = false) {
    Candidate c;
    c.provider = QStringLiteral("osrest");
    c.fileId = fileId;
    c.lang = lang;
    c.hashMatch = hashMatch;
    return c;
}

// An absent residual is not the same as a residual of 0: nullopt means none was measured, and the
// comparison then moves on to the next rule.
Verdict verdict(const QString& text, bool settled = false, std::optional<qint64> residMs = std::nullopt,
                qint64 matched = 0, double meanScore = 0) {
    Verdict v;
    v.verdict = text;
    v.settled = settled;
    v.residMs = residMs;
    v.matched = matched;
    v.meanScore = meanScore;
    return v;
}

} // namespace

TEST(Funnel, WantedLanguages) {
    const auto none = std::nullopt;
    // The result is sorted by code rather than by argument order: "fr" comes first here, yet "eng"
    // leads.
    EXPECT_EQ(Funnel::wantedLanguages(none, QStringLiteral("fr"), QStringLiteral("en")),
              (QStringList{QStringLiteral("eng"), QStringLiteral("fra")}));
    // "EN" and "eng" both become "eng" and are listed once.
    EXPECT_EQ(Funnel::wantedLanguages(QStringLiteral("EN"), QStringLiteral("eng"), QStringLiteral("spa")),
              (QStringList{QStringLiteral("eng"), QStringLiteral("spa")}));
    // "und", "auto" and a null string add nothing, and English is still there without being asked
    // for.
    EXPECT_EQ(Funnel::wantedLanguages(QStringLiteral("und"), QStringLiteral("auto"), QString()),
              QStringList{QStringLiteral("eng")});
    // A code without a three-letter form is kept in lower case instead of being dropped.
    EXPECT_EQ(Funnel::wantedLanguages(QStringLiteral("pt-BR"), none, QStringLiteral("kor")),
              (QStringList{QStringLiteral("eng"), QStringLiteral("kor"), QStringLiteral("pt-br")}));
}

TEST(Funnel, VerdictRanks) {
    // "no-match" ranks above "weak" and "no-audio", which share 0 with unknown text. Matching is
    // exact, so "Match" with a capital is unknown too.
    const std::pair<const char*, int> ranks[] = {{"match", 5},    {"rate-mismatch", 4}, {"different-cut", 3},
                                                 {"no-match", 1}, {"no-audio", 0},      {"weak", 0},
                                                 {"Match", 0}};
    for (const auto& [text, rank] : ranks)
        EXPECT_EQ(Funnel::verdictRank(QString::fromLatin1(text)), rank) << text;
}

TEST(Funnel, WinnerRulesInOrder) {
    const auto eng = candidate(QStringLiteral("os:1"), QStringLiteral("eng"));
    struct Case {
        const char* name;
        Funnel::Judged a;
        Funnel::Judged b;
        std::optional<QString> audio;
        bool aWins;
    };
    // The leading number is the position in the list. Where a rule above position should decide
    // for a, a mostly stands at 1 and b at 0, so a comparison that skipped the rule and fell
    // through to position would give the opposite answer.
    const Case cases[] = {
        {"a hash match beats a stronger verdict",
         {1, verdict(QStringLiteral("rate-mismatch")),
          candidate(QStringLiteral("os:2"), QStringLiteral("spa"), true)},
         {0, verdict(QStringLiteral("match"), true, 10, 9, 0.9), eng},
         std::nullopt,
         true},
        {"the spoken language, in any spelling, beats English",
         {1, verdict(QStringLiteral("match")), candidate(QStringLiteral("os:2"), QStringLiteral("fre"))},
         {0, verdict(QStringLiteral("match"), true), eng},
         QStringLiteral("fr"),
         true},
        {"without a spoken language English wins",
         {1, verdict(QStringLiteral("match")), candidate(QStringLiteral("os:2"), QStringLiteral("fra"))},
         {0, verdict(QStringLiteral("match")), eng},
         std::nullopt,
         false},
        {"only \"eng\" counts as English",
         {0, verdict(QStringLiteral("match")), candidate(QStringLiteral("os:2"), QStringLiteral("en"))},
         {1, verdict(QStringLiteral("match")), candidate(QStringLiteral("os:3"), QStringLiteral("spa"))},
         std::nullopt,
         true},
        {"settled beats unsettled",
         {1, verdict(QStringLiteral("match"), true), eng},
         {0, verdict(QStringLiteral("match")), eng},
         std::nullopt,
         true},
        {"the smaller residual",
         {1, verdict(QStringLiteral("match"), false, 300), eng},
         {0, verdict(QStringLiteral("match"), false, 800), eng},
         std::nullopt,
         true},
        {"a missing residual goes on to matched windows",
         {1, verdict(QStringLiteral("match"), false, 800, 5), eng},
         {0, verdict(QStringLiteral("match"), false, std::nullopt, 4), eng},
         std::nullopt,
         true},
        {"the higher mean score",
         {1, verdict(QStringLiteral("match"), false, 5, 4, 0.8), eng},
         {0, verdict(QStringLiteral("match"), false, 5, 4, 0.7), eng},
         std::nullopt,
         true},
        {"the earlier position",
         {1, verdict(QStringLiteral("match")), eng},
         {0, verdict(QStringLiteral("match")), eng},
         std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Funnel::isBetter(c.a, c.b, c.audio), c.aWins) << c.name;
        // Swapping the two must flip the answer and nothing may beat itself. That is the strict
        // ordering standard algorithms such as std::sort require of a comparator.
        EXPECT_EQ(Funnel::isBetter(c.b, c.a, c.audio), !c.aWins) << c.name;
        EXPECT_FALSE(Funnel::isBetter(c.a, c.a, c.audio)) << c.name;
    }
}

TEST(Funnel, PickWinner) {
    EXPECT_FALSE(Funnel::pickWinner({}, std::nullopt));
    const auto first = candidate(QStringLiteral("os:1"), QStringLiteral("eng"));
    const auto second = candidate(QStringLiteral("os:2"), QStringLiteral("eng"));
    const auto same = verdict(QStringLiteral("match"), true, 100, 6, 0.5);
    // Equal verdicts and languages leave only the list position, so the first entry wins.
    EXPECT_EQ(Funnel::pickWinner({{same, first}, {same, second}}, std::nullopt)->second.fileId,
              QStringLiteral("os:1"));
    const auto better = verdict(QStringLiteral("match"), true, 50, 6, 0.5);
    const auto hashed = candidate(QStringLiteral("os:3"), QStringLiteral("spa"), true);
    // The hash match wins although its verdict is "no-match" and its language is not English.
    EXPECT_EQ(
        Funnel::pickWinner({{same, first}, {better, second}, {verdict(QStringLiteral("no-match")), hashed}},
                           std::nullopt)
            ->second.fileId,
        QStringLiteral("os:3"));
    // Without the hashed entry the residual decides: 50 ms beats 100 ms, although os:2 comes
    // later.
    EXPECT_EQ(Funnel::pickWinner({{same, first}, {better, second}}, std::nullopt)->second.fileId,
              QStringLiteral("os:2"));
}

TEST(Funnel, EdgeSpots) {
    // The spots lie at 5 % and 95 % of the length: 7200 × 0.05 = 360 and 7200 × 0.95 = 6840.
    EXPECT_EQ(Funnel::edgeSpots({}, 7200), (QList<qint64>{360, 6840}));
    // 400 is only 40 s from 360, so the early spot counts as covered and just the late one is
    // returned.
    EXPECT_EQ(Funnel::edgeSpots({400}, 7200), QList<qint64>{6840});
    EXPECT_TRUE(Funnel::edgeSpots({210, 6690}, 7200).isEmpty()); // 150 s away is too near
    // One second further out on both sides, 151 s, is far enough and both spots come back.
    EXPECT_EQ(Funnel::edgeSpots({209, 6991}, 7200), (QList<qint64>{360, 6840}));
    // 95 % would be 570, but a 120 s window starting there would overrun the film, so the start is
    // pulled back to 600 − 120 = 480. No spot is placed at 5 %, which would be 30.
    EXPECT_EQ(Funnel::edgeSpots({}, 600), QList<qint64>{480});
    EXPECT_TRUE(Funnel::edgeSpots({}, 0).isEmpty());
    // NaN compares false with everything, so a plain "not positive" check would let it through.
    // 1e300 is finite but does not fit a qint64, and converting it would be undefined behaviour.
    EXPECT_TRUE(Funnel::edgeSpots({}, std::nan("")).isEmpty());
    EXPECT_TRUE(Funnel::edgeSpots({}, 1e300).isEmpty());
    // The last window ends within the film.
    EXPECT_EQ(Funnel::edgeSpots({}, 700.9), (QList<qint64>{35, 580}));
    // A short film's windows and gaps.
    EXPECT_EQ(Funnel::edgeSpots({100}, 1200, 120, 150), QList<qint64>{1080});
    // The last two arguments are window length and gap. 1080 is 80 s from 1000, which clears a gap
    // of 60 but would not clear 150.
    EXPECT_EQ(Funnel::edgeSpots({1000}, 1200, 120, 60), (QList<qint64>{60, 1080}));
}

TEST(Funnel, RecordKeys) {
    const QString asset =
        Funnel::assetKey(QStringLiteral("movie"), QStringLiteral("tt0000001"), 2000000, std::nullopt);
    // A missing hash is written as "nohash", so the key keeps its four fields.
    EXPECT_EQ(asset, QStringLiteral("movie|tt0000001|2000000|nohash"));
    EXPECT_EQ(Funnel::assetKey(QStringLiteral("movie"), QStringLiteral("tt1"), 5, QStringLiteral("00ff")),
              QStringLiteral("movie|tt1|5|00ff"));
    // The language goes in as its three-letter form, so "fr" and "fra" lead to one record. "XX"
    // has no such form and is only lower-cased.
    EXPECT_EQ(Funnel::translationKey(asset, QStringLiteral("os:7"), QStringLiteral("fr")),
              asset + QStringLiteral("|os:7|fra"));
    EXPECT_EQ(Funnel::translationKey(asset, QStringLiteral("os:7"), QStringLiteral("XX")),
              asset + QStringLiteral("|os:7|xx"));
}
