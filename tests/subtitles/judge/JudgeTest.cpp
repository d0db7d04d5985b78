#include <gtest/gtest.h>

#include <cmath>

#include "Dialogue.h"
#include "subtitles/judge/Judge.h"

using namespace qm;

namespace {

// n made-up words ("w0a", "w1a", …) from a prefix: distinct, three letters or more, no stop word.
QStringList madeUp(const QString& prefix, int n, int from = 0) {
    QStringList out;
    for (int i = from; i < from + n; ++i)
        out.append(prefix + QString::number(i) + QStringLiteral("x"));
    return out;
}

EngineCue cue(qint64 n, qint64 startMs, qint64 endMs, const QStringList& words) {
    return EngineCue{n, startMs, endMs, words.join(u' ')};
}

Judge::Row anchorRow(double startS, qint64 offsetMs, std::optional<qint64> pairs = {}, double score = 0.8,
                     std::optional<qint64> cueMs = {}, std::optional<qint64> audioMs = {}) {
    return Judge::Row{true, score, offsetMs, pairs, audioMs, cueMs, startS};
}

// A row resting on anchors at cue ms x and film ms y.
Judge::Row pairRow(qint64 x, qint64 y) {
    return anchorRow(double(y) / 1000, x - y, 3, 0.8, x, y);
}

const QList<test::Utterance>& film() {
    static const QList<test::Utterance> lines = test::makeDialogue(11, 7200);
    return lines;
}

QList<Judge::Row> rowsOver(const QList<EngineCue>& cues, std::initializer_list<double> starts) {
    QList<Judge::Row> rows;
    for (double start : starts)
        rows.append(Judge::row(test::windowOf(film(), start, 120), cues));
    return rows;
}

} // namespace

TEST(Judge, Words) {
    const std::pair<const char*, QStringList> cases[] = {
        {"The Cat's HAT, and you?", {QStringLiteral("cat's"), QStringLiteral("hat")}},
        {"I am so not in it", {}},
        {"They have that with this for she", {}},
        {"Agent 007 again agent",
         {QStringLiteral("agent"), QStringLiteral("007"), QStringLiteral("again"), QStringLiteral("agent")}},
        {"Café crème", {QStringLiteral("caf")}},
        {"Привет мир", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Judge::words(QString::fromUtf8(text)), expected) << text;

    const QList<EngineCue> cues{{1, 0, 1000, QStringLiteral("hello there")},
                                {2, 2000, 3000, QStringLiteral("[thunder rolls]")},
                                {3, 3000, 4000, QStringLiteral("MARY: over here")},
                                {4, 4000, 5000, QStringLiteral("general kenobi")}};
    // Both ends count; descriptions and speaker lines are not speech.
    EXPECT_EQ(Judge::cueText(cues, 1000, 3999), QStringLiteral("hello there"));
    EXPECT_EQ(Judge::cueText(cues, 1000, 4000), QStringLiteral("hello there general kenobi"));
    EXPECT_DOUBLE_EQ(Judge::overlap(Judge::words(QStringLiteral("hello hello kenobi friend")),
                                    QStringLiteral("hello there general kenobi")),
                     0.75);
    EXPECT_EQ(Judge::overlap({}, QStringLiteral("hello")), 0);
    EXPECT_EQ(Judge::overlap({QStringLiteral("hello")}, QStringLiteral("is it")), 0);

    EXPECT_EQ(Judge::searchSpanS(true, 5000), 60);
    EXPECT_EQ(Judge::searchSpanS(false, -10), 240);
    EXPECT_EQ(Judge::searchSpanS(false, 1000), 300);
    EXPECT_EQ(Judge::searchSpanS(false, 9000), 600);
}

TEST(Judge, RowNeedsTwelveWordsAndPrefersTheNearestGoodShift) {
    EngineWindow w;
    w.startS = 1000;
    w.durS = 10;
    w.text = madeUp(QStringLiteral("q"), 11).join(u' ');
    EXPECT_EQ(Judge::row(w, {}), (Judge::Row{false, {}, {}, {}, {}, {}, 1000}));
    w.text = madeUp(QStringLiteral("q"), 12).join(u' ');
    EXPECT_EQ(Judge::row(w, {}), (Judge::Row{true, 0.0, 0, {}, {}, {}, 1000}));

    // 25 words: 12 of them in a cue only the shift of −4 s reaches, 13 in one only +4 s reaches. Both
    // are within 92 % of the best; at equal distance from 0 the earlier (−4 s) wins.
    const QStringList said = madeUp(QStringLiteral("w"), 25);
    w.text = said.join(u' ');
    const QList<EngineCue> sides{cue(1, 996500, 997000, said.mid(12)),
                                 cue(2, 1013000, 1013500, said.mid(0, 12))};
    EXPECT_EQ(Judge::row(w, sides), (Judge::Row{true, 0.52, 4000, {}, {}, {}, 1000}));

    // A shift nearer 0 within 92 % of the best wins over the best.
    const QList<EngineCue> nearer{cue(1, 994000, 994500, said.mid(12)),
                                  cue(2, 1011000, 1011500, said.mid(0, 12))};
    EXPECT_EQ(Judge::row(w, nearer).offsetMs, 2000);
}

TEST(Judge, SegmentAnchorsNeedOneClearlyBestCue) {
    // A segment of 34 distinct words; cue A shares 17 of them (Jaccard 17/50 = 0.34).
    const QStringList said = madeUp(QStringLiteral("s"), 34);
    EngineWindow w;
    w.startS = 100;
    w.durS = 120;
    w.segments = {{5.0, 8.0, said.join(u' ')}};
    const EngineCue a = cue(1, 105000, 108000, said.mid(0, 17) + madeUp(QStringLiteral("a"), 16));
    auto second = [&](int shared) {
        return cue(2, 110000, 112000, said.mid(0, shared) + madeUp(QStringLiteral("b"), 16));
    };
    EXPECT_EQ(Judge::segmentAnchors({a, second(11)}, w, 0, 90),
              (std::vector<Judge::Anchor>{{105000, 105000}}));
    EXPECT_TRUE(Judge::segmentAnchors({a, second(12)}, w, 0, 90).empty());
    // A tie with a later cue keeps no anchor; the same words as a description or a speaker line do not count.
    EXPECT_TRUE(Judge::segmentAnchors({a, EngineCue{2, 120000, 121000, a.text}}, w, 0, 90).empty());
    EXPECT_EQ(Judge::segmentAnchors({a, EngineCue{2, 120000, 121000, QStringLiteral("[") + a.text + u']'}}, w,
                                    0, 90)
                  .size(),
              1u);
    // Out of reach of the probe.
    EXPECT_TRUE(Judge::segmentAnchors({a}, w, 0, 90).size() == 1);
    EXPECT_TRUE(Judge::segmentAnchors({a}, w, -200000, 90).empty());
    // Fewer than three distinct words say nothing.
    w.segments = {{5.0, 8.0, QStringLiteral("aaa bbb aaa")}};
    EXPECT_TRUE(Judge::segmentAnchors(
                    {cue(1, 105000, 108000, {QStringLiteral("aaa"), QStringLiteral("bbb")})}, w, 0, 90)
                    .empty());
}

TEST(Judge, RowsOfARealWindowFindTheOffset) {
    const auto shifted = test::cuesFor(film(), [](double s) { return (s + 7.3) * 1000; });
    const EngineWindow w = test::windowOf(film(), 3000, 120);
    const Judge::Row row = Judge::row(w, shifted);
    EXPECT_TRUE(row.usable);
    EXPECT_GT(row.score.value_or(0), 0.9);
    ASSERT_TRUE(row.pairs);
    EXPECT_GE(*row.pairs, 10);
    EXPECT_NEAR(double(row.offsetMs.value_or(0)), 7200, 2);
    EXPECT_NEAR(double(*row.anchorCueMs - *row.anchorAudioMs), 7200, 2);
    EXPECT_GE(*row.anchorAudioMs, 3000000);
    EXPECT_LE(*row.anchorAudioMs, 3120000);
    // Told where to look, the search is narrow and finds the same.
    EXPECT_EQ(Judge::row(w, shifted, 7000).offsetMs, row.offsetMs);
}

TEST(Judge, SpokenRange) {
    EXPECT_EQ(Judge::firstSpokenCueMs({}), (std::pair<double, double>{0, 0}));
    const QList<EngineCue> cues{{1, 500, 900, QStringLiteral("(music)")},
                                {2, 1000, 2000, QStringLiteral("Hi")},
                                {3, 3000, 4000, QStringLiteral("Bye")},
                                {4, 5000, 6000, QStringLiteral("[END CREDITS]")}};
    EXPECT_EQ(Judge::firstSpokenCueMs(cues), (std::pair<double, double>{1000, 4000}));
    EXPECT_EQ(Judge::firstSpokenCueMs({cues[0], cues[3]}), (std::pair<double, double>{500, 6000}));
}

TEST(Judge, VerdictClasses) {
    const Judge::Row unusable{false, {}, {}, {}, {}, {}, 0};
    // One usable row is no audio, whatever it says; two with one anchor no match.
    EXPECT_EQ(Judge::verdict({anchorRow(100, 0), unusable}).first.verdict, QStringLiteral("no-audio"));
    const auto none = Judge::verdict({anchorRow(100, 0), anchorRow(300, 0, {}, 0.29)});
    EXPECT_EQ(none.first, (Judge::Verdict{QStringLiteral("no-match"), false, {}, {}, {}, {}, {}, 0, 0, 0}));
    EXPECT_FALSE(none.second);
    // Two pairs are not enough to be an anchor.
    EXPECT_EQ(Judge::verdict({anchorRow(100, 0), anchorRow(300, 0, 2)}).first.verdict,
              QStringLiteral("no-match"));

    // Anchors without segment pairs: near one offset they match on a flat line, 7 s apart they do not.
    const auto flat = Judge::verdict({anchorRow(100, 1000, {}, 0.5), anchorRow(900, 1500, {}, 0.6)});
    EXPECT_EQ(flat.first.verdict, QStringLiteral("match"));
    EXPECT_FALSE(flat.first.settled);
    EXPECT_EQ(flat.first.timingWhy, QStringLiteral("only 0 anchored window(s) of 2"));
    EXPECT_EQ(flat.first.cueRangeMs, (QList<qint64>{101000, 901500}));
    EXPECT_EQ(flat.first.spanS, 800);
    EXPECT_EQ(flat.first.meanScore, 0.55);
    EXPECT_EQ(flat.second, (LagFit{1.0, -1250, 0, 2, false}));
    const auto apart = Judge::verdict({anchorRow(100, 0), anchorRow(900, 14000)});
    EXPECT_EQ(apart.first.verdict, QStringLiteral("different-cut"));
    EXPECT_EQ(apart.first.timingWhy, QStringLiteral("no global fit"));
    EXPECT_FALSE(apart.second);
}

TEST(Judge, VerdictsOnAFittedLine) {
    const qint64 xs[] = {1000000, 2000000, 3000000, 4000000};
    auto rowsOn = [&](auto filmMs) {
        QList<Judge::Row> rows;
        for (qint64 x : xs)
            rows.append(pairRow(x, qint64(filmMs(double(x)))));
        return rows;
    };

    // A steady 5 s: matched and settled, the worst uncertainty at an end of the range.
    const auto steady = Judge::verdict(rowsOn([](double x) { return x - 5000; }));
    EXPECT_EQ(steady.first.verdict, QStringLiteral("match"));
    EXPECT_TRUE(steady.first.settled);
    EXPECT_EQ(steady.first.uncertaintyMs, 209); // 250 × √(1/4 + 1.5² / 5)
    EXPECT_EQ(steady.first.worstCueMs, 1000000);
    EXPECT_EQ(steady.first.residMs, 0);
    EXPECT_EQ(steady.first.timingWhy, QStringLiteral("\u00B1209 ms worst-case over the whole film"));
    EXPECT_EQ(steady.second, (LagFit{1.0, -5000, 0, 4, false}));

    // 3 % fast: a rate mismatch however far apart its offsets lie.
    const auto fast = Judge::verdict(rowsOn([](double x) { return 1.03 * x - 20000; }));
    EXPECT_EQ(fast.first.verdict, QStringLiteral("rate-mismatch"));
    EXPECT_TRUE(fast.first.settled);
    EXPECT_EQ(fast.second, (LagFit{1.03, -20000, 0, 4, false}));
    // 0.04 % is within the rate's rounding: a plain match, timed on the flat line. Its bound is the
    // fitted line's uncertainty and how far the flat line strays from it at the ends, 0.6 s.
    const auto slight = Judge::verdict(rowsOn([](double x) { return 1.0004 * x - 5000; }));
    EXPECT_EQ(slight.first.verdict, QStringLiteral("match"));
    EXPECT_EQ(slight.second->scale, 1.0);
    EXPECT_EQ(slight.first.uncertaintyMs, 809);
    EXPECT_EQ(slight.first.worstCueMs, 1000000);
    EXPECT_EQ(slight.first.timingWhy, QStringLiteral("\u00B1809 ms worst-case over the whole film"));
    EXPECT_FALSE(slight.first.settled);

    // Offsets 14 s apart on a line of slope 1: the fit holds but the file is another cut.
    QList<Judge::Row> stepped;
    const qint64 offsets[] = {2000, 16000, 16000, 2000};
    for (int i = 0; i < 4; ++i)
        stepped.append(pairRow(xs[i], xs[i] - offsets[i]));
    const auto cut = Judge::verdict(stepped);
    EXPECT_EQ(cut.first.verdict, QStringLiteral("different-cut"));
    EXPECT_EQ(cut.first.timingWhy, QStringLiteral("no global fit"));
    EXPECT_EQ(cut.first.residMs, 7000);
    EXPECT_TRUE(cut.first.uncertaintyMs);
    EXPECT_FALSE(cut.second);

    // The uncertainty at the range's far end: 400 ms settles, 401 ms does not.
    for (const auto& [target, settled] : {std::pair{400.5, true}, {401.5, false}}) {
        const double reach = std::sqrt(5e12 * (std::pow(target / 250, 2) - 0.25));
        const auto v = Judge::verdict(rowsOn([](double x) { return x - 5000; }),
                                      std::pair{2500000 - reach, 2500000 + reach / 2});
        EXPECT_EQ(v.first.uncertaintyMs, qint64(target));
        EXPECT_EQ(v.first.settled, settled) << target;
        EXPECT_EQ(v.first.worstCueMs, qint64(2500000 - reach));
    }
}

TEST(Judge, VerdictsOverRealWindows) {
    const std::initializer_list<double> starts{600, 1800, 3000, 4200, 5400, 6600};

    const auto shifted =
        Judge::verdict(rowsOver(test::cuesFor(film(), [](double s) { return (s + 7.3) * 1000; }), starts));
    EXPECT_EQ(shifted.first.verdict, QStringLiteral("match"));
    EXPECT_TRUE(shifted.first.settled);
    EXPECT_EQ(shifted.first.matched, 6);
    ASSERT_TRUE(shifted.second);
    EXPECT_NEAR(double(shifted.second->offsetMs), -7200, 2);

    // A file timed for 23.976 frames a second against a film at 25: the words anchor a window while
    // the drift stays within the first pass's 90 s, so over the film's first half hour.
    const double speed = 25.0 / 23.976;
    const auto stretchedCues = test::cuesFor(film(), [&](double s) { return s * speed * 1000; });
    const auto stretched = Judge::verdict(rowsOver(stretchedCues, {300, 700, 1100, 1500, 1900}));
    EXPECT_EQ(stretched.first.verdict, QStringLiteral("rate-mismatch"));
    ASSERT_TRUE(stretched.second);
    EXPECT_NEAR(stretched.second->scale, 1 / speed, 0.0002);
    // Further on no window anchors, and offsets minutes apart are no one cut.
    EXPECT_EQ(Judge::verdict(rowsOver(stretchedCues, starts)).first.verdict, QStringLiteral("different-cut"));

    EXPECT_EQ(Judge::verdict(rowsOver(test::cuesFor(test::makeDialogue(12, 7200)), starts)).first.verdict,
              QStringLiteral("no-match"));

    // Windows with hardly a word in them: nothing to judge by.
    QList<Judge::Row> quiet;
    for (double start : starts) {
        EngineWindow w = test::windowOf(film(), start, 120);
        w.text = w.text.left(20);
        quiet.append(Judge::row(w, test::cuesFor(film())));
    }
    EXPECT_EQ(Judge::verdict(quiet).first.verdict, QStringLiteral("no-audio"));
}
