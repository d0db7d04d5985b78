#include <gtest/gtest.h>

#include <QJsonArray>

#include <cmath>
#include <random>

#include "Dialogue.h"
#include "platform/Json.h"
#include "subtitles/judge/Physics.h"

using namespace qm;

namespace {

constexpr double kFilmS = 7200;

const QList<test::Utterance>& film() {
    static const QList<test::Utterance> lines = test::makeDialogue(7, kFilmS);
    return lines;
}

const std::initializer_list<double> kStarts{600, 1800, 3000, 4200, 5400, 6600};

// The usable measurements' physics points (anchor cue ms, lag ms) over windows at these starts.
std::vector<std::pair<qint64, qint64>> pointsOf(const QList<EngineCue>& cues) {
    std::vector<std::pair<qint64, qint64>> points;
    for (double start : kStarts) {
        const PhysicsMeasurement m = Phys::measure(cues, test::windowOf(film(), start, 120));
        if (m.usable) points.emplace_back(m.anchorCueMs, qint64(std::llround(m.lagS * 1000)));
    }
    return points;
}

std::vector<double> flags(const char* pattern) {
    std::vector<double> out;
    for (const char* c = pattern; *c; ++c)
        out.push_back(*c == '1' ? 1.0 : 0.0);
    return out;
}

// `frames` zeros with the frames of each [from, to] range set.
std::vector<double> covered(int frames, std::initializer_list<std::pair<int, int>> ranges) {
    std::vector<double> out(size_t(frames), 0.0);
    for (const auto& [from, to] : ranges)
        std::fill(out.begin() + from, out.begin() + to + 1, 1.0);
    return out;
}

} // namespace

TEST(Physics, MasksAndTracks) {
    const QList<EngineCue> cues{
        {1, 1000, 1500, QStringLiteral("Hello")},
        {2, 2000, 2600, QStringLiteral("[door slams]")},
        {3, 3000, 3400, QStringLiteral("\u266A la la \u266A")},
        {4, 4000, 4050, QStringLiteral("Too short for two frames")},
        {5, 5000, 5250, QStringLiteral("JOHN: Wait")},
        {6, 6000, 6300, QStringLiteral("Again")},
    };
    // From an origin of 1 s before the film: frames are whole 100 ms steps rounded down.
    EXPECT_EQ(Phys::cueMask(cues, -1, 80, 100, 1.0), covered(80, {{20, 25}, {70, 73}}));
    // Scaled before the origin is taken off; frames outside the track are clamped away.
    EXPECT_EQ(Phys::cueMask(cues, 5, 20, 100, 1.1), covered(20, {{16, 19}}));
    EXPECT_EQ(Phys::segmentMask({{0.25, 0.61}, {1.0, 1.05}, {-1.0, 0.2}}, 0, 8, 100), flags("11111110"));

    EXPECT_EQ(Phys::risingEdges(flags("1101000111")), 3);
    EXPECT_EQ(Phys::risingEdges({}), 0);

    const std::vector<double> levels{0.1, 0.2, 3, 3.1, 0.15, 2.9, 0.1, 3.2, 0.2, 3};
    EXPECT_EQ(Phys::binarize(levels), flags("0011010101"));
    EXPECT_EQ(Phys::binarize({0.1, 3, 0.2}), (std::vector<double>{0.1, 3, 0.2}));
    EXPECT_EQ(Phys::binarize(std::vector<double>(12, 0.7)), std::vector<double>(12, 0.7));
    EXPECT_EQ(Phys::upsample({1, 0}, 3), flags("111000"));
    EXPECT_EQ(Phys::upsample({0.5}, 1), std::vector<double>{0.5});
}

TEST(Physics, CorrelationsAgreeWithTheirDefinition) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> value(-1, 1);
    std::bernoulli_distribution bit(0.4);
    for (bool binary : {true, false}) {
        std::vector<double> a(300), b(41);
        for (auto& v : a)
            v = binary ? double(bit(random)) : value(random);
        for (auto& v : b)
            v = value(random);
        const std::vector<double> got = Phys::correlate(a, b);
        ASSERT_EQ(got.size(), a.size() - b.size() + 1);
        for (size_t k = 0; k < got.size(); ++k) {
            double sum = 0;
            for (size_t p = 0; p < b.size(); ++p)
                sum += a[k + p] * b[p];
            ASSERT_NEAR(got[k], sum, 1e-9) << (binary ? "binary" : "real") << " signal, offset " << k;
        }
    }
    EXPECT_TRUE(Phys::correlate({1, 2}, {1, 2, 3}).empty());

    // A pattern and the same pattern 4 frames later.
    std::vector<double> pattern(60);
    for (auto& v : pattern)
        v = double(bit(random));
    std::vector<double> later(4, 0.0);
    later.insert(later.end(), pattern.begin(), pattern.end() - 4);
    const auto cc = Phys::crossCorrelate(later, pattern, 10);
    EXPECT_EQ(cc.lag, 4);
    EXPECT_GT(cc.r, 0.9);
    EXPECT_GT(cc.margin, 0.5);
    EXPECT_EQ(Phys::crossCorrelate(std::vector<double>(19, 1), pattern, 10).r, 0);
}

TEST(Physics, PeaksShotsAndScales) {
    // Two equal peaks 40 offsets apart: without a prior the one nearer lag 0 wins; a prior moves it.
    std::vector<double> scores(100, 0.1), lags(100);
    for (int k = 0; k < 100; ++k)
        lags[size_t(k)] = 5.0 - k / 10.0;
    scores[20] = scores[60] = 0.8;
    scores[22] = 0.75; // inside the first peak's cluster
    EXPECT_EQ(Phys::pickPeak(scores, lags, std::nullopt), 60);
    EXPECT_EQ(Phys::pickPeak(scores, lags, 3.0), 20);
    // A cluster is held by its highest score; a lone lower peak past 92 % loses to the prior's distance.
    scores[21] = 0.9;
    EXPECT_EQ(Phys::pickPeak(scores, lags, std::nullopt), 21);
    EXPECT_EQ(Phys::pickPeak(std::vector<double>(5, -0.2), std::vector<double>(5, 0.0), std::nullopt), 0);

    EXPECT_EQ(Phys::scaleCandidates(std::nullopt).size(), 13u);
    EXPECT_EQ(Phys::scaleCandidates(std::nullopt).front(), 0.94);
    EXPECT_EQ(Phys::scaleCandidates(std::nullopt).back(), 1.06);
    EXPECT_EQ(Phys::scaleCandidates(0.9590), (std::vector<double>{0.949, 0.959, 0.969}));

    // Within 0.02 of the best correlation the scale nearest 1 wins.
    const auto shot = Phys::pickShot({{0.70, 1, 0.3, 0.96}, {0.69, 2, 0.3, 1.0}, {0.60, 3, 0.3, 0.99}});
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->sc, 1.0);
    EXPECT_EQ(Phys::pickShot({{0.70, 1, 0.3, 0.99}, {0.71, 2, 0.3, 1.01}})->sc, 1.01);
    EXPECT_FALSE(Phys::pickShot({}));

    for (const auto& [start, pad] : {std::pair{0.0, 60}, {-5.0, 60}, {3600.0, 276}, {7200.0, 300}})
        EXPECT_EQ(Phys::searchPad(start), pad) << start;
}

TEST(Physics, WindowsThatCannotBeMeasured) {
    const auto cues = test::cuesFor(film());
    // Five separate runs of speech are too few to match on; six are measured.
    auto runs = [](int count) {
        EngineWindow w;
        w.startS = 600;
        w.durS = 120;
        w.envFine.assign(1201, 0.0);
        for (int run = 0; run < count; ++run)
            std::fill(w.envFine.begin() + run * 150 + 50, w.envFine.begin() + run * 150 + 80, 3.0);
        return w;
    };
    EXPECT_EQ(Phys::measure(cues, runs(5)), PhysicsMeasurement{});
    EXPECT_TRUE(Phys::measure(cues, runs(6)).r.has_value());
    // No cue within reach of the window at any scale.
    EXPECT_EQ(Phys::measure(test::cuesFor(film(), [](double s) { return s < 4000 ? -1.0 : s * 1000; }),
                            test::windowOf(film(), 600, 120)),
              PhysicsMeasurement{});
    // No loudness at all.
    EngineWindow silent = test::windowOf(film(), 600, 120);
    silent.env.clear();
    silent.envFine.clear();
    silent.segments.clear();
    EXPECT_EQ(Phys::measure(cues, silent), PhysicsMeasurement{});
}

TEST(Physics, ShiftedFileGivesItsOffset) {
    // Cues show 0.1 s before the voice; the file runs 7.3 s late: 7.2 s between voice and cue.
    const auto shifted = test::cuesFor(film(), [](double s) { return (s + 7.3) * 1000; });
    for (double start : kStarts) {
        const PhysicsMeasurement m = Phys::measure(shifted, test::windowOf(film(), start, 120));
        EXPECT_TRUE(m.usable) << start;
        EXPECT_NEAR(m.lagS, -7.2, 0.1) << start;
        // The lag is said at a cue time the window hears.
        const double anchorFilmS = double(m.anchorCueMs) / 1000 - 7.2;
        EXPECT_GE(anchorFilmS, start) << start;
        EXPECT_LE(anchorFilmS, start + 120) << start;
        ASSERT_TRUE(m.r);
        EXPECT_GT(*m.r, 0.7);
        // Knowing the line, the narrow search finds the same.
        const PhysicsMeasurement known =
            Phys::measure(shifted, test::windowOf(film(), start, 120), std::nullopt, -7.2, 1.0);
        EXPECT_NEAR(known.lagS, m.lagS, 0.05) << start;
    }
    const auto fit = Phys::fitLag(pointsOf(shifted));
    ASSERT_TRUE(fit.fit) << fit.why.toStdString();
    EXPECT_NEAR(fit.fit->scale, 1.0, 0.0002);
    EXPECT_NEAR(double(fit.fit->offsetMs), -7200, 100);
    EXPECT_EQ(fit.fit->pts, 6);
}

TEST(Physics, StretchedFileGivesItsScale) {
    // A file timed for 23.976 frames a second against a film running at 25.
    const double speed = 25.0 / 23.976;
    const auto stretched = test::cuesFor(film(), [&](double s) { return s * speed * 1000; });
    const auto fit = Phys::fitLag(pointsOf(stretched));
    ASSERT_TRUE(fit.fit) << fit.why.toStdString();
    EXPECT_NEAR(fit.fit->scale, 1 / speed, 0.0005);
    EXPECT_NEAR(double(fit.fit->offsetMs), 100, 400);
    EXPECT_EQ(fit.fit->pts, 6);
    EXPECT_LT(fit.fit->residMs, 500);
}

TEST(Physics, ACutSceneMovesTheLagAtTheCut) {
    // The file holds a minute that this edit of the film lacks, 3300 s in.
    const auto longer = test::cuesFor(film(), [](double s) { return (s < 3300 ? s : s + 60) * 1000; });
    for (double start : kStarts) {
        const PhysicsMeasurement m = Phys::measure(longer, test::windowOf(film(), start, 120));
        EXPECT_TRUE(m.usable) << start;
        EXPECT_NEAR(m.lagS, start < 3300 ? 0.1 : -59.9, 0.1) << start;
    }
}

TEST(Physics, AnotherFilmsFileDoesNotFit) {
    const auto other = test::cuesFor(test::makeDialogue(99, kFilmS));
    int usable = 0;
    for (double start : kStarts)
        usable += Phys::measure(other, test::windowOf(film(), start, 120)).usable;
    EXPECT_LE(usable, 1);
    EXPECT_FALSE(Phys::fitLag(pointsOf(other)).fit);
}

TEST(Physics, LineFit) {
    using Points = std::vector<std::pair<qint64, qint64>>;
    auto fitOf = [](const Points& p) { return Phys::fitLag(p); };

    auto two = fitOf({{60000, 1500}, {120000, 1800}});
    ASSERT_TRUE(two.fit);
    EXPECT_EQ(*two.fit, (LagFit{1.005, 1200, 0, 2, true}));
    EXPECT_EQ(two.why, QStringLiteral("provisional over 2 pts"));
    // Lags seconds apart at a plausible rate are a line (a file timed for 23.976 frames a second against a
    // film at 25 drifts 15 s over 370 s); at no plausible rate they are scatter.
    const auto drifting = fitOf({{60000, 1500}, {430000, 16900}});
    ASSERT_TRUE(drifting.fit) << drifting.why.toStdString();
    EXPECT_EQ(*drifting.fit, (LagFit{1.041622, -997, 0, 2, true}));
    EXPECT_EQ(fitOf({{60000, 1500}, {90000, 3600}}).why,
              QStringLiteral("provisional scatter \u00B12100 ms over 2 pts"));
    EXPECT_EQ(fitOf({{60000, 1500}, {70000, 3000}}).why, QStringLiteral("implausible scale 1.1500"));
    EXPECT_EQ(fitOf({{60000, 1500}, {60000, 1800}}).why,
              QStringLiteral("only 2 physics points at same time"));
    EXPECT_EQ(fitOf({{60000, 1500}}).why, QStringLiteral("only 1 physics points"));
    EXPECT_EQ(fitOf({}).why, QStringLiteral("only 0 physics points"));

    // The plausible scales end at 0.94 and 1.06, both included.
    EXPECT_TRUE(fitOf({{0, 0}, {10000, 600}}).fit);
    EXPECT_TRUE(fitOf({{0, 0}, {10000, -600}}).fit);
    const auto steep = fitOf({{0, 0}, {10000000, 600001}, {20000000, 1200002}});
    EXPECT_FALSE(steep.fit);
    EXPECT_EQ(steep.why, QStringLiteral("implausible scale 1.0600"));

    // One point far off: dropped from the line, but the worst residual still names it.
    Points ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back({i * 60000, i == 4 ? 61000 : 1000});
    const auto outlier = fitOf(ten);
    ASSERT_TRUE(outlier.fit);
    EXPECT_EQ(*outlier.fit, (LagFit{1.0, 1000, 60000, 9, false}));
    EXPECT_EQ(outlier.why, QStringLiteral("\u00B160000 ms over 9 pts"));

    // Too few left after dropping: the first line stands over every point.
    Points five;
    for (int i = 0; i < 5; ++i)
        five.push_back({i * 60000, i == 2 ? 21000 : 1000});
    const auto kept = fitOf(five);
    ASSERT_TRUE(kept.fit);
    EXPECT_EQ(kept.fit->residMs, 16000);
    EXPECT_EQ(kept.fit->pts, 5);
    EXPECT_EQ(kept.fit->offsetMs, 5000);

    const auto close = fitOf({{0, 1000}, {60000, 1500}, {120000, 1100}});
    ASSERT_TRUE(close.fit);
    EXPECT_EQ(close.fit->pts, 3);
    EXPECT_FALSE(close.fit->provisional);
}

TEST(EngineWindow, JsonBothWays) {
    EngineWindow w = test::windowOf(film(), 600, 12);
    w.lang = QStringLiteral("en");
    EXPECT_EQ(EngineWindow::fromJson(toJson(w)), w);
    w.lang.reset();
    const QJsonObject plain = toJson(w);
    EXPECT_FALSE(plain.contains(QStringLiteral("lang")));
    EXPECT_EQ(EngineWindow::fromJson(plain), w);

    // Every other key is required, each of its own type, and a window is never days long.
    for (const char* key : {"startS", "durS", "text", "segments", "env", "envFine", "onsets"}) {
        QJsonObject missing = plain;
        missing.remove(QString::fromLatin1(key));
        EXPECT_THROW(EngineWindow::fromJson(missing), json::JsonError) << key;
    }
    const QJsonObject segmentWithoutText{{QStringLiteral("startS"), 1}, {QStringLiteral("endS"), 2}};
    const std::pair<const char*, QJsonValue> wrongs[] = {
        {"durS", 1.5},
        {"env", QJsonArray{1, QStringLiteral("x")}},
        {"segments", QJsonArray{segmentWithoutText}},
        {"durS", 1e12},
        {"durS", -1},
    };
    for (const auto& [key, value] : wrongs) {
        QJsonObject wrong = plain;
        wrong.insert(QString::fromLatin1(key), value);
        EXPECT_THROW(EngineWindow::fromJson(wrong), json::JsonError) << key;
    }
}

// How far a line may be off over the file's lines at worst: each point as far off as the line through the
// others passes from the worst of them (a 100 ms frame at least), times the sum of the sizes of the
// weights the line gives the points there.
TEST(Physics, LineBound) {
    using Points = std::vector<std::pair<qint64, qint64>>;
    const LagFit flat{1.0, 1000, 0, 3, false};
    struct Case {
        const char* what;
        Points points;
        std::optional<Phys::Bound> bound;
    };
    const Case cases[] = {
        // 100 × (5/6 + 1/3 + 1/6): pinned at both ends.
        {"three points across the film", {{0, 1000}, {600000, 1000}, {1200000, 1000}}, Phys::Bound{133, 0}},
        // 100 × (31/6 + 1/3 + 35/6): pinned at the start only, loose at the far end.
        {"three points near its start",
         {{0, 1000}, {100000, 1000}, {200000, 1000}},
         Phys::Bound{1133, 1200000}},
        // Each end point 1.8 s from the line through the other two, times 4/3.
        {"points 300 ms about the line", {{0, 1300}, {600000, 700}, {1200000, 1300}}, Phys::Bound{2399, 0}},
        {"a point a minute off counts for nothing",
         {{0, 1000}, {400000, 1000}, {800000, 61000}, {1200000, 1000}},
         Phys::Bound{128, 0}},
        {"two points on the line", {{0, 1000}, {1200000, 1000}}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Phys::lineBound(c.points, flat, 0, 1200000), c.bound) << c.what;
}

// Five windows that measure a file 150 s late, each a few hundred milliseconds off in its own way (the
// line through them scattered ±260 ms and tilted), wherever in a 45-minute film they were heard: the
// line is off the truth by more at the file's first line the later they begin, and the bound covers it
// there and at the last line, and is never one a timing settles at (400 ms).
TEST(Physics, LineBoundCoversTheStretchBeyondThePoints) {
    constexpr double kLastMs = 2'700'000, kTruthMs = 150'000;
    const double errorsMs[] = {-325, -698, -292, -406, 260};
    for (const double from : {0.05, 0.2, 0.35, 0.5, 0.65, 0.8}) {
        std::vector<std::pair<qint64, qint64>> points;
        for (int i = 0; i < 5; ++i) {
            const double x = (from + (0.96 - from) * i / 4) * kLastMs;
            points.emplace_back(qint64(x), qint64(kTruthMs + errorsMs[i]));
        }
        const std::optional<LagFit> fit = Phys::fitLag(points).fit;
        ASSERT_TRUE(fit) << from;
        const std::optional<Phys::Bound> bound = Phys::lineBound(points, *fit, 2500, kLastMs);
        ASSERT_TRUE(bound) << from;
        for (const double atMs : {2500.0, kLastMs}) {
            const double offMs = std::abs((fit->scale - 1) * atMs + double(fit->offsetMs) - kTruthMs);
            EXPECT_GE(double(bound->ms), offMs) << from << " at " << atMs;
        }
        EXPECT_GT(bound->ms, 400) << from;
    }
}
