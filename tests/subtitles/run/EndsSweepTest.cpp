// The ends of a file in another language than the film's, whose words never meet what was heard, swept over
// layouts drawn with fixed seeds: only where the speech falls can prove the timing at an end. A wrong file
// (its edge scene, or its outermost few lines, a few seconds off; or lacking its outermost line, one line's
// interval off) must never have its end proven; the right file must, in nine layouts of ten on every
// rhythm of dialogue.
#include <gtest/gtest.h>

#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "platform/Clock.h"
#include "subtitles/run/RunPass.h"

namespace qm {
namespace {

// How the dialogue goes: each line this many seconds after the one before.
struct Rhythm {
    const char* name;
    double leastS, mostS;
};
constexpr Rhythm kRhythms[] = {
    {"2-3 s", 2, 3}, {"3-5 s", 3, 5}, {"4-6 s", 4, 6}, {"6-9 s", 6, 9}, {"8-12 s", 8, 12}};

enum class Family {
    Right,        // the film's own file, its cues within 0.3 s of the speech
    RightLoose,   // the same, within 0.5 s
    RightLone,    // the same, its edge scene a single line
    SceneOut,     // the whole edge scene (and what follows it) later towards the film's edge, 2.5-6 s
    SceneIn,      // the same, earlier: inward (the film pauses before it at least that long)
    OuterOut,     // the outermost 2-5 lines alone, outward
    OuterIn,      // the same, inward (the film pauses before them at least that long)
    LacksOutmost, // the film's outermost line missing, the scene one line's interval outward
};
struct FamilyInfo {
    Family family;
    const char* name;
    bool right;
};
constexpr FamilyInfo kFamilies[] = {
    {Family::Right, "right, cues within 0.3 s", true},
    {Family::RightLoose, "right, cues within 0.5 s", true},
    {Family::RightLone, "right, a lone edge line", true},
    {Family::SceneOut, "edge scene off outward", false},
    {Family::SceneIn, "edge scene off inward", false},
    {Family::OuterOut, "outermost 2-5 lines off outward", false},
    {Family::OuterIn, "outermost 2-5 lines off inward", false},
    {Family::LacksOutmost, "lacks its outermost line, a line off", false},
};
constexpr int kLayouts = 40; // drawn per family, rhythm and end

struct Span {
    double fromMs, toMs;
};
// One drawn layout, laid out at the film's last end (the first end is its mirror).
struct Layout {
    double durMs = 0;
    std::vector<Span> speech;  // as heard
    std::vector<Span> cues;    // the file's, film ms on an exact timing
    std::vector<Span> credits; // the file's lines nobody says, at its end
    double heardFromMs = 0;    // heard from here to the film's edge
    double offMs = 0;          // how far off a wrong file is
};

Layout draw(const Rhythm& rhythm, Family family, std::mt19937& random) {
    const auto uniform = [&](double a, double b) {
        return std::uniform_real_distribution<double>(a, b)(random);
    };
    const auto count = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(random); };
    const auto gap = [&] { return uniform(rhythm.leastS, rhythm.mostS) * 1000; };
    Layout out;
    // Dialogue for three minutes from a minute in, music (none in a layout of five), the edge scene, then
    // silence to the film's end.
    std::vector<double> starts;
    for (double t = 60'000; t < 240'000; t += gap())
        starts.push_back(t);
    const double musicMs = count(0, 4) == 0 ? 0 : uniform(0, 240'000);
    const int scene = family == Family::RightLone ? 1 : count(3, 10);
    double t = starts.back() + std::max(gap(), musicMs);
    const size_t sceneFrom = starts.size();
    for (int i = 0; i < scene; ++i, t += gap())
        starts.push_back(t);
    const size_t n = starts.size();
    std::vector<double> lasting;
    for (size_t i = 0; i < n; ++i)
        lasting.push_back(uniform(1000, 3500));

    // The wrong file's lines that move, and how far (outward positive).
    size_t from = n;
    double byMs = 0;
    const double off = uniform(2500, 6000);
    switch (family) {
    case Family::SceneOut:
    case Family::SceneIn:
        from = sceneFrom;
        byMs = family == Family::SceneOut ? off : -off;
        break;
    case Family::OuterOut:
    case Family::OuterIn:
        from = n - size_t(std::min(count(2, 5), scene - 1));
        byMs = family == Family::OuterOut ? off : -off;
        break;
    case Family::LacksOutmost:
        from = sceneFrom;
        byMs = starts[n - 1] - starts[n - 2];
        break;
    default:
        break;
    }
    // Lines moved inward by a release that lacks some of the film before them still come after the line
    // before them: what it lacks is the pause between the two, which the film holds.
    if (byMs < 0) {
        const double room = starts[from] - starts[from - 1] - lasting[from - 1] - 200;
        if (room < -byMs)
            for (size_t i = from; i < n; ++i)
                starts[i] += -byMs - room;
    }
    out.offMs = std::abs(byMs);

    std::vector<Span> lines;
    for (size_t i = 0; i < n; ++i) {
        const double room = i + 1 < n ? starts[i + 1] - starts[i] - 400 : 3500;
        lines.push_back({starts[i], starts[i] + std::min(room, lasting[i])});
    }
    out.durMs = lines.back().toMs + uniform(20'000, 90'000);
    for (const Span& line : lines) {
        const double jitterFrom = uniform(-250, 250), jitterTo = uniform(-250, 250);
        out.speech.push_back({line.fromMs + jitterFrom, line.toMs + jitterTo});
    }
    out.heardFromMs = lines.back().fromMs - uniform(34'000, 100'000);

    const bool right = family == Family::Right || family == Family::RightLoose || family == Family::RightLone;
    const double noiseMs = family == Family::RightLoose ? 500 : right ? 300 : 0;
    for (size_t i = 0; i < n; ++i) {
        const double noise = noiseMs > 0 ? uniform(-noiseMs, noiseMs) : 0, moved = i >= from ? byMs : 0;
        out.cues.push_back({lines[i].fromMs + noise + moved, lines[i].toMs + noise + moved});
    }
    if (family == Family::LacksOutmost) out.cues.pop_back();
    // None, one or two credits after the file's last line.
    double after = out.cues.back().toMs;
    for (int c = count(0, 2); c > 0; --c) {
        const double at = after + uniform(500, 6000);
        after = at + uniform(1500, 3500);
        out.credits.push_back({at, after});
    }
    return out;
}

// Whether the layout's end is proven by the pass's check, at the film's last end or, mirrored, its first.
bool proven(const Layout& layout, bool atStart) {
    VirtualClock clock;
    RunPass pass(Run::Request(), QString(), std::make_shared<Ledger>(), nullptr, CancelToken(), &clock);
    pass.dur = layout.durMs / 1000;
    pass.srcLang = QStringLiteral("en");
    const auto place = [&](Span s) {
        return atStart ? Span{layout.durMs - s.toMs, layout.durMs - s.fromMs} : s;
    };
    Run::Work work;
    work.row.lang = QStringLiteral("fra");
    std::vector<Span> cues = layout.cues;
    cues.insert(cues.end(), layout.credits.begin(), layout.credits.end());
    std::vector<Span> placed;
    for (const Span& cue : cues)
        placed.push_back(place(cue));
    std::sort(placed.begin(), placed.end(), [](Span a, Span b) { return a.fromMs < b.fromMs; });
    for (size_t i = 0; i < placed.size(); ++i)
        work.cues.append(EngineCue{qint64(i + 1), qint64(placed[i].fromMs), qint64(placed[i].toMs),
                                   QStringLiteral("Ligne %1 du film").arg(i + 1)});
    // Windows over what was heard, the last one (or, mirrored, the first) at the film's edge.
    const int windowS = pass.geometry().windowS;
    const double heardFromS = layout.heardFromMs / 1000, durS = pass.dur;
    QList<qint64> starts;
    for (double s = heardFromS - 7; s + windowS < durS; s += windowS - 14)
        starts.append(qint64(std::floor(s)));
    starts.append(std::max<qint64>(0, qint64(std::floor(durS)) - windowS));
    for (qint64 start : starts) {
        if (atStart) start = std::max<qint64>(0, qint64(std::floor(durS - double(start) - windowS)));
        EngineWindow window{double(start), windowS, {}, {}, {}, {}, {}, {}};
        for (const Span& said : layout.speech) {
            const Span s = place(said);
            if (s.fromMs >= double(start) * 1000 && s.fromMs < double(start + windowS) * 1000)
                window.segments.push_back({s.fromMs / 1000 - double(start), s.toMs / 1000 - double(start),
                                           QStringLiteral("a line of the film")});
        }
        pass.transcripts.append(window);
    }
    const std::optional<QString> notHeard = pass.endNotHeard(work, LagFit{1.0, 0, 0, 4, false});
    const QString end = atStart ? QStringLiteral("first") : QStringLiteral("last");
    return !notHeard || !notHeard->contains(end);
}

TEST(EndsSweep, OnlyTheRightFilesEndsAreProvenAcrossLanguages) {
    struct Tally {
        int proven = 0, drawn = 0;
    };
    std::map<std::pair<int, int>, Tally> tallies; // by family and rhythm
    Tally nearly;                                 // wrong files less than 3 s off
    std::vector<std::string> wrongProven;
    for (size_t f = 0; f < std::size(kFamilies); ++f)
        for (size_t r = 0; r < std::size(kRhythms); ++r)
            for (const bool atStart : {false, true})
                for (int i = 0; i < kLayouts; ++i) {
                    std::mt19937 random(quint32(1'000'003 * f + 10'007 * r + 101 * i + (atStart ? 7 : 0)));
                    const Layout layout = draw(kRhythms[r], kFamilies[f].family, random);
                    const bool yes = proven(layout, atStart);
                    // A wrong file less than 3 s off may pass for the right one; it is counted apart.
                    const bool near = !kFamilies[f].right && layout.offMs < 3000;
                    Tally& tally = near ? nearly : tallies[{int(f), int(r)}];
                    ++tally.drawn;
                    tally.proven += yes;
                    if (yes && !kFamilies[f].right && layout.offMs >= 3000) {
                        std::ostringstream what;
                        what << kFamilies[f].name << ", " << kRhythms[r].name << ", "
                             << (atStart ? "first" : "last") << " end, layout " << i << ", " << layout.offMs
                             << " ms off";
                        wrongProven.push_back(what.str());
                    }
                }
    // The table, proven of drawn (wrong files 3 s off or more), for the record.
    std::ostringstream table;
    table << std::left << std::setw(40) << "family";
    for (const Rhythm& rhythm : kRhythms)
        table << std::setw(10) << rhythm.name;
    table << '\n';
    for (size_t f = 0; f < std::size(kFamilies); ++f) {
        table << std::setw(40) << kFamilies[f].name;
        for (size_t r = 0; r < std::size(kRhythms); ++r) {
            const Tally& tally = tallies[{int(f), int(r)}];
            table << std::setw(10) << (std::to_string(tally.proven) + "/" + std::to_string(tally.drawn));
        }
        table << '\n';
    }
    table << "wrong files less than 3 s off: " << nearly.proven << "/" << nearly.drawn << '\n';
    std::cout << table.str();

    EXPECT_TRUE(wrongProven.empty()) << wrongProven.size()
                                     << " wrong files proven, the first: " << wrongProven.front();
    for (size_t f = 0; f < std::size(kFamilies); ++f)
        for (size_t r = 0; r < std::size(kRhythms); ++r) {
            const Tally& tally = tallies[{int(f), int(r)}];
            if (kFamilies[f].right) {
                EXPECT_GE(10 * tally.proven, 9 * tally.drawn)
                    << kFamilies[f].name << ", " << kRhythms[r].name;
            }
        }
}

} // namespace
} // namespace qm
