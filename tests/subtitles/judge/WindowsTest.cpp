#include <gtest/gtest.h>

#include "Dialogue.h"
#include "subtitles/judge/Windows.h"

using namespace qm;
using Windows::Spot;

namespace {

constexpr double kFilmS = 7200;

QList<EngineCue> filmCues(
    unsigned seed, const std::function<double(double)>& map = [](double s) { return s * 1000; }) {
    return test::cuesFor(test::makeDialogue(seed, kFilmS), map);
}

// Another release of the same cut: 10 s later, every seventh line dropped and the words changed.
QList<EngineCue> otherRelease(const QList<EngineCue>& cues) {
    QList<EngineCue> out;
    for (const auto& cue : cues) {
        if (cue.n % 7 == 0) continue;
        out.append(EngineCue{out.size() + 1, cue.startMs + 10000, cue.endMs + 10000, cue.text.toUpper()});
    }
    return out;
}

// The same lines, each split in two.
QList<EngineCue> splitLines(const QList<EngineCue>& cues) {
    QList<EngineCue> out;
    for (const auto& cue : cues) {
        const qint64 mid = (cue.startMs + cue.endMs) / 2;
        const qsizetype half = cue.text.size() / 2;
        out.append(EngineCue{out.size() + 1, cue.startMs, mid, cue.text.left(half)});
        out.append(EngineCue{out.size() + 1, mid, cue.endMs, cue.text.mid(half)});
    }
    return out;
}

QStringList membersOf(const Windows::Cut& cut) {
    QStringList ids;
    for (const auto& m : cut.members)
        ids.append(m.fileId);
    return ids;
}

} // namespace

namespace qm::Windows {
void PrintTo(const Spot& spot, std::ostream* out) {
    *out << "{" << spot.startS << ", " << (spot.density ? std::to_string(*spot.density) : "-") << ", "
         << (spot.edges ? std::to_string(*spot.edges) : "-") << "}";
}
} // namespace qm::Windows

TEST(Windows, DialogueProfile) {
    const QList<EngineCue> cues{
        {1, 1000, 2000, QStringLiteral("abcd")},
        {2, 4000, 11000, QStringLiteral("abcdef")},                  // three bins, two characters each
        {3, 2000, 3000, QStringLiteral("[loud bang]")},              // a description
        {4, 3000, 4000, QStringLiteral("\u266A sing along \u266A")}, // music
        {5, 17000, 99000, QStringLiteral("cafe\u0301")}, // past the end: cut there; é counts once
    };
    EXPECT_EQ(Windows::profile(cues, 19.9), (std::vector<double>{6, 2, 2, 4}));
    EXPECT_EQ(Windows::profile({}, 0).size(), 1u);
    EXPECT_EQ(Windows::profile({}, 7200).size(), 1441u);

    // A pattern and the same pattern 3 bins later.
    std::vector<double> a(200, 0.0), b(200, 0.0);
    for (int i = 0; i < 190; i += 7)
        b[size_t(i)] = 5 + i % 3;
    for (int i = 0; i + 3 < 200; ++i)
        a[size_t(i + 3)] = b[size_t(i)];
    const auto s = Windows::similarity(a, b, 300);
    EXPECT_EQ(s.lagS, 15);
    EXPECT_GT(s.score, 0.9);
    EXPECT_EQ(Windows::similarity(std::vector<double>(39, 1), b, 300).score, 0);
    EXPECT_EQ(Windows::similarity(std::vector<double>(200, 1), b, 300).score, 0);
}

TEST(Windows, NearDuplicatesFormOneCut) {
    EXPECT_TRUE(Windows::clusterCuts({}, kFilmS).isEmpty());

    const auto a = filmCues(21);
    const QList<Windows::ClusterInput> inputs{{QStringLiteral("other"), filmCues(22)},
                                              {QStringLiteral("a"), a},
                                              {QStringLiteral("a-later"), otherRelease(a)},
                                              {QStringLiteral("third"), filmCues(23)},
                                              {QStringLiteral("a-split"), splitLines(a)}};
    const QList<Windows::Cut> cuts = Windows::clusterCuts(inputs, kFilmS);
    ASSERT_EQ(cuts.size(), 3);
    EXPECT_EQ(membersOf(cuts[0]),
              (QStringList{QStringLiteral("a"), QStringLiteral("a-later"), QStringLiteral("a-split")}));
    EXPECT_EQ(cuts[0].size, 3);
    // Cuts of one size keep the order of their first member.
    EXPECT_EQ(membersOf(cuts[1]), QStringList{QStringLiteral("other")});
    EXPECT_EQ(membersOf(cuts[2]), QStringList{QStringLiteral("third")});
    EXPECT_EQ(cuts[1].profile, Windows::profile(filmCues(22), kFilmS));

    // The later release is laid back over the first member before the profiles are averaged.
    const auto own = Windows::profile(a, kFilmS);
    EXPECT_EQ(cuts[0].profile.size(), own.size());
    const auto alike = Windows::similarity(cuts[0].profile, own, 300);
    EXPECT_EQ(alike.lagS, 0);
    EXPECT_GT(alike.score, 0.95);
}

TEST(Windows, LinksAreTransitiveAndNeedEnoughFilm) {
    // The middle file shares its first half with one and its second half with the other.
    const auto first = filmCues(31), second = filmCues(32);
    QList<EngineCue> middle;
    for (const auto& c : first)
        if (c.endMs < 3600000) middle.append(c);
    for (const auto& c : second)
        if (c.startMs >= 3600000) middle.append(c);
    ASSERT_LT(
        Windows::similarity(Windows::profile(first, kFilmS), Windows::profile(second, kFilmS), 300).score,
        0.45);
    const auto cuts = Windows::clusterCuts({{QStringLiteral("first"), first},
                                            {QStringLiteral("second"), second},
                                            {QStringLiteral("middle"), middle}},
                                           kFilmS);
    ASSERT_EQ(cuts.size(), 1);
    EXPECT_EQ(membersOf(cuts[0]),
              (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("middle")}));

    // Under 195 s there is too little to compare: identical files stay apart, in input order.
    const auto brief = test::cuesFor(test::makeDialogue(33, 190));
    const auto apart =
        Windows::clusterCuts({{QStringLiteral("x"), brief}, {QStringLiteral("y"), brief}}, 190);
    ASSERT_EQ(apart.size(), 2);
    EXPECT_EQ(membersOf(apart[0]), QStringList{QStringLiteral("x")});

    // Music and descriptions only: a flat profile links with nothing.
    QList<EngineCue> songs;
    for (auto c : first) {
        c.text = c.n % 2 ? QStringLiteral("\u266A ") + c.text : QStringLiteral("[") + c.text + u']';
        songs.append(c);
    }
    EXPECT_EQ(
        Windows::clusterCuts({{QStringLiteral("a"), first}, {QStringLiteral("songs"), songs}}, kFilmS).size(),
        2);
}

TEST(Windows, FirstSpots) {
    const auto cues = filmCues(41);
    const auto profile = Windows::profile(cues, kFilmS);
    const QList<Spot> spots = Windows::scoreSpots(profile, cues, 10, kFilmS);
    ASSERT_GE(spots.size(), 5);
    EXPECT_LE(spots.size(), 10);
    // The densest stretch first; every spot away from the film's ends and 720 s from the others, with the
    // runs of dialogue its window holds counted.
    EXPECT_EQ(spots[0].density, 1.0);
    for (const auto& spot : spots) {
        EXPECT_GE(spot.startS + 60, qint64(kFilmS * 0.08)) << spot.startS;
        EXPECT_LT(spot.startS + 60, qint64(kFilmS * 0.92)) << spot.startS;
        ASSERT_TRUE(spot.density && spot.edges);
        EXPECT_GT(*spot.edges, 5);
        for (const auto& other : spots) {
            if (&other == &spot) continue;
            EXPECT_GE(std::abs(other.startS - spot.startS), 720);
        }
    }
    // Without cues they stay in time order with no count of runs.
    const QList<Spot> plain = Windows::scoreSpots(profile, std::nullopt, 10, kFilmS);
    ASSERT_EQ(plain.size(), spots.size());
    for (qsizetype i = 1; i < plain.size(); ++i)
        EXPECT_LT(plain[i - 1].startS, plain[i].startS);
    EXPECT_FALSE(plain[0].edges);

    EXPECT_TRUE(Windows::scoreSpots(profile, cues, 0, kFilmS).isEmpty());
    EXPECT_TRUE(Windows::scoreSpots(std::vector<double>(1441, 0.0), cues, 10, kFilmS).isEmpty());
    EXPECT_TRUE(Windows::scoreSpots(Windows::profile(cues, 0), cues, 10, 0).isEmpty());

    // A lone spot gets no count of runs.
    std::vector<double> early(1441, 0.0);
    early[200] = 40;
    EXPECT_EQ(Windows::scoreSpots(early, cues, 10, kFilmS), (QList<Spot>{{825, 1.0, {}}}));
}

// However short the film (two minutes and more), its first spots lie at three places or more, each
// window within the film.
TEST(Windows, ShortFilmsGetSpotsAtThreePlaces) {
    EXPECT_EQ(Windows::geometry(7200), (Windows::Geometry{120, 720, 150, 7080, 516, 6564}));
    EXPECT_EQ(Windows::geometry(1200), (Windows::Geometry{120, 201, 150, 1080, 36, 1044}));
    EXPECT_EQ(Windows::geometry(240), (Windows::Geometry{120, 40, 40, 120, 0, 120}));
    EXPECT_EQ(Windows::geometry(120), (Windows::Geometry{60, 20, 20, 60, 0, 60}));
    EXPECT_EQ(Windows::geometry(0), Windows::Geometry());
    EXPECT_EQ(Windows::geometry(std::nan("")), Windows::Geometry());

    for (const double film : {120.0, 240.0, 600.0, 1200.0, 1800.0}) {
        const auto cues = test::cuesFor(test::makeDialogue(51, film));
        const QList<Spot> spots = Windows::scoreSpots(Windows::profile(cues, film), cues, 10, film);
        const Windows::Geometry g = Windows::geometry(film);
        EXPECT_GE(spots.size(), 3) << film;
        for (const auto& spot : spots) {
            EXPECT_GE(spot.startS, 0) << film;
            EXPECT_LE(spot.startS + g.windowS, film) << film;
            for (const auto& other : spots)
                if (&other != &spot) EXPECT_GE(std::abs(other.startS - spot.startS), g.firstGapS) << film;
        }
    }
}

TEST(Windows, NextSpots) {
    const QList<Spot> planned{
        {1000, 0.9, 12}, {1150, 0.8, 10}, {3000, 0.7, 9}, {5000, 0.6, 8}, {6000, 0.5, 7}};
    // Without a focus: the planned spots still free, in order.
    EXPECT_EQ(Windows::planSpots({}, std::nullopt, planned, 2, 7200), (QList<Spot>{planned[0], planned[2]}));
    // 150 s from a heard window is taken; 151 s is free.
    EXPECT_EQ(Windows::planSpots({850}, std::nullopt, planned, 1, 7200), QList<Spot>{planned[1]});
    EXPECT_EQ(Windows::planSpots({849}, std::nullopt, planned, 1, 7200), QList<Spot>{planned[0]});

    // A focus on cue times 2,000 s and 6,000 s of a line 2 s late, least certain at the far end: the far
    // end first (its planned spot is within 300 s of 5,942 s), then the near end, where no planned spot
    // is close: a new spot a minute before it.
    const Windows::Focus focus{LagFit{1.0, 2000, 0, 5, false}, 2000000, 6000000, 6000000};
    EXPECT_EQ(Windows::planSpots({}, focus, planned, 2, 7200), (QList<Spot>{planned[4], Spot{1942, {}, {}}}));
    // Near a heard window the new spot is not free, and the planned list fills the batch.
    EXPECT_EQ(Windows::planSpots({2000}, focus, planned, 2, 7200), (QList<Spot>{planned[4], planned[0]}));
    // Without a known worst time the first matched cue comes first.
    const Windows::Focus first{LagFit{1.0, 2000, 0, 5, false}, 2000000, 6000000, std::nullopt};
    EXPECT_EQ(Windows::planSpots({}, first, planned, 2, 7200), (QList<Spot>{Spot{1942, {}, {}}, planned[4]}));
    // Targets are held inside 30 s … duration − 150 s (the last start of a window, less 30 s).
    const Windows::Focus ends{LagFit{1.0, 0, 0, 5, false}, 10000, 7190000, std::nullopt};
    EXPECT_EQ(Windows::planSpots({}, ends, {}, 2, 7200), (QList<Spot>{{30, {}, {}}, {7050, {}, {}}}));

    // The planned spots spent, listening goes on in the middle of the widest stretch not heard, away
    // from the film's first and last 8 %, while a start is free.
    EXPECT_EQ(Windows::planSpots({600, 3000}, std::nullopt, {}, 2, 7200),
              (QList<Spot>{{6564, {}, {}}, {4782, {}, {}}}));
    EXPECT_EQ(Windows::planSpots({}, ends, {}, 2, 100), (QList<Spot>{{30, {}, {}}, {0, {}, {}}}));
    EXPECT_TRUE(Windows::planSpots({0, 40, 80, 120}, std::nullopt, {}, 2, 240).isEmpty());
}
