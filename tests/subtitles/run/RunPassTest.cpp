// The pass's own texts and checks, apart from any job.
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/Clock.h"
#include "support/Printers.h"
#include "subtitles/judge/SpeechWorld.h"
#include "subtitles/run/RunPass.h"
#include "subtitles/sources/SubtitleLimits.h"
#include "subtitles/sources/SubtitleServicesScope.h"
#include "support/FakeOpenSubtitles.h"
#include "support/FakeStremioAddon.h"
#include "support/RunTask.h"

using namespace Qt::StringLiterals;

namespace qm {
namespace {

TEST(RunPassLines, EachLineStartsWithTheSecondsSinceThePassBegan) {
    VirtualClock clock;
    QStringList seen;
    RunPass pass(Run::Request(), QString(), std::make_shared<Ledger>(), [&](const QString& l) { seen.append(l); },
                 CancelToken(), &clock);
    clock.advance(Millis(40));
    pass.step(u"probing"_s);
    clock.advance(Millis(12'300));
    pass.step(u"a"_s);
    clock.advance(Millis(1'000'000));
    pass.step(u"b"_s);
    clock.advance(Millis(9'000'000));
    pass.step(u"c"_s);
    EXPECT_EQ(pass.log, QStringList({u"   0.0s  probing"_s, u"  12.3s  a"_s, u"1012.3s  b"_s, u"10012.3s  c"_s}));
    EXPECT_EQ(seen, pass.log);
}

AssetEntry sharedEntry(double durationS) {
    AssetEntry entry;
    entry.kind = u"movie"_s;
    entry.imdb = u"tt1"_s;
    entry.winner = AssetEntry::Winner{u"os:1"_s, u"Film.2001"_s, u"eng"_s, u"match"_s, 1};
    entry.fit = AssetEntry::Fit{1.0, 0, 100, 6};
    QList<AssetEntry::Cue> cues;
    const int count = 100;
    const qint64 step = qint64(durationS * 1000) / count;
    for (int i = 0; i < count; ++i)
        cues.append(AssetEntry::Cue{i + 1, i * step, i * step + step - 500, u"Line %1 here"_s.arg(i)});
    entry.cues = cues;
    return entry;
}

TEST(RunPassSharedCheck, AVerdictFromAnotherMachineMustFitThisFilm) {
    const double dur = 3000;
    EXPECT_EQ(Run::checkSharedAsset(sharedEntry(dur), dur), std::nullopt);

    struct Case {
        QString what;
        std::function<void(AssetEntry&)> change;
        std::optional<QString> reason;
    };
    const qint64 lastEnd = sharedEntry(dur).cues->last().end;
    const Case cases[] = {
        {u"no cues"_s, [](AssetEntry& e) { e.cues.reset(); }, u"malformed"_s},
        {u"no fit"_s, [](AssetEntry& e) { e.fit.reset(); }, u"malformed"_s},
        {u"scale 0.5"_s, [](AssetEntry& e) { e.fit->scale = 0.5; }, u"malformed"_s},
        {u"scale 2.0"_s, [](AssetEntry& e) { e.fit->scale = 2.0; }, u"malformed"_s},
        {u"scale NaN"_s, [](AssetEntry& e) { e.fit->scale = std::numeric_limits<double>::quiet_NaN(); }, u"malformed"_s},
        {u"an hour off"_s, [](AssetEntry& e) { e.fit->offsetMs = -3'600'000; }, u"malformed"_s},
        {u"last cue ten minutes past the end"_s,
         [&](AssetEntry& e) { e.fit->offsetMs = qint64(dur * 1000) + 600'000 - lastEnd; }, std::nullopt},
        {u"one ms more"_s, [&](AssetEntry& e) { e.fit->offsetMs = qint64(dur * 1000) + 600'001 - lastEnd; },
         u"cue 100 outside the film"_s},
        {u"a cue ending before it starts"_s, [](AssetEntry& e) { (*e.cues)[4].end = (*e.cues)[4].start - 1; },
         u"cue 5 outside the film"_s},
        {u"too few cues for the shape gate"_s, [](AssetEntry& e) { e.cues = e.cues->mid(0, 10); },
         u"only 10 cues (forced track?)"_s},
    };
    for (const Case& c : cases) {
        AssetEntry entry = sharedEntry(dur);
        c.change(entry);
        EXPECT_EQ(Run::checkSharedAsset(entry, dur), c.reason) << c.what.toStdString();
    }
    AssetEntry edges = sharedEntry(dur);
    edges.fit->scale = 0.50001;
    edges.fit->offsetMs = 0;
    EXPECT_NE(Run::checkSharedAsset(edges, dur), QString(u"malformed"_s));
}

TEST(RunPassTexts, CandidatesAndFitsDescribed) {
    Providers::Candidate c;
    c.rank = 3;
    c.lang = u"eng"_s;
    c.relScore = 0.5;
    c.downloads = 120;
    c.hashMatch = true;
    c.hearingImpaired = true;
    EXPECT_EQ(Run::describe(c), u"#3 eng rel=0.5 dl=120 HASH HI"_s);
    c.relScore = 1;
    c.hashMatch = c.hearingImpaired = false;
    EXPECT_EQ(Run::describe(c), u"#3 eng rel=1.0 dl=120"_s);

    Run::Work work;
    work.row = c;
    work.physFit.why = u"too few usable windows for a line through them, 1 of 2"_s;
    EXPECT_EQ(Run::describeFit(work), u"eng#3:(too few usable windows for a line throug)"_s);
    work.physFit.fit = LagFit{1.00002, 7300, 2000, 4, true};
    EXPECT_EQ(Run::describeFit(work), u"eng#3:1.00002/7300~prov"_s);
    work.physFit.fit->residMs = 2001;
    work.physFit.fit->provisional = false;
    EXPECT_EQ(Run::describeFit(work), u"eng#3:1.00002/7300 noisy\u00B12001"_s);

    QMap<qint64, PhysicsMeasurement> phys;
    phys.insert(600, PhysicsMeasurement{true, -1.2349, 0.8, 600'000});
    phys.insert(300, PhysicsMeasurement{false, 9, std::nullopt, 1});
    phys.insert(900, PhysicsMeasurement{true, 2.5, 0.7, 900'500});
    EXPECT_EQ(Run::physicsPoints(phys), (std::vector<std::pair<qint64, qint64>>{{600'000, -1234}, {900'500, 2500}}));
}

// What comes after a round, from the best verdict, the windows heard and the time the job has taken.
TEST(RunPassDecision, AfterEachRound) {
    const auto verdict = [](const char* text, bool settled) {
        Judge::Verdict v;
        v.verdict = QString::fromLatin1(text);
        v.settled = settled;
        v.timingWhy = settled ? u"\u00B140 ms over 3 pts"_s : u"provisional over 2 pts"_s;
        return v;
    };
    struct Case {
        const char* what;
        QList<qint64> heard; // window starts
        Millis taken;
        Judge::Verdict best;
        QString line; // the round's last line, none when it says nothing
        bool listensOn;
        qint64 apart = 150; // the least distance of a new spot from every window heard
    };
    const QList<qint64> three{300, 900, 1500};
    const QList<qint64> ten{100, 250, 400, 550, 700, 850, 1000, 1150, 1300, 1450};
    const Case cases[] = {
        {"settled", three, Millis(0), verdict("match", true), u"  timeline proven \u2014 no more audio"_s, false},
        {"past the deadline", three, Millis(1'200'001), verdict("match", true),
         u"  job deadline reached \u2014 deciding on the 3 window(s) already paid for"_s, false},
        {"unsettled", three, Millis(0), verdict("rate-mismatch", false),
         u"  identity settled, timing NOT (provisional over 2 pts) \u2014 aiming the next window at the weak end"_s,
         true},
        {"the budget spent", ten, Millis(0), verdict("match", false),
         u"  window budget spent (10) \u2014 shipping with provisional over 2 pts"_s, false},
        // No spot planned is left: listening goes on where the film was not heard yet.
        {"nothing matched yet", three, Millis(0), verdict("different-cut", false), QString(), true},
        {"nowhere left to listen", {100, 300, 500, 700, 900, 1100, 1300, 1500}, Millis(0), verdict("no-match", false),
         QString(), false},
        // An unproven match is not shipped while the budget lasts: nearer windows still hear film unheard.
        {"an unproven match with no start free",
         {100, 300, 500, 700, 900, 1100, 1300, 1500},
         Millis(0),
         verdict("match", false),
         u"  identity settled, timing NOT (provisional over 2 pts) \u2014 aiming the next window at the weak end"_s,
         true,
         30},
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        RunPass pass(Run::Request(), QString(), std::make_shared<Ledger>(), nullptr, CancelToken(), &clock);
        pass.dur = 1800;
        for (qint64 start : c.heard)
            pass.transcripts.append(EngineWindow{double(start), 120, {}, {}, {}, {}, {}, {}});
        pass.batch = {Windows::Spot{42, {}, {}}};
        clock.advance(c.taken);
        pass.decideNext({c.best, std::nullopt});
        EXPECT_EQ(pass.log.isEmpty() ? QString() : pass.log.last().mid(9), c.line) << c.what;
        EXPECT_EQ(!pass.batch.isEmpty(), c.listensOn) << c.what;
        for (const Windows::Spot& spot : pass.batch)
            for (qint64 start : c.heard)
                EXPECT_GT(std::abs(spot.startS - start), c.apart) << c.what;
    }
}

// The ends' windows refine a provisional line: three windows that agree on a line across the film settle
// the timing, as they do in the rounds.
TEST(RunPassRefit, ThreeWindowsOnOneLineSettleTheTiming) {
    VirtualClock clock;
    RunPass pass(Run::Request(), QString(), std::make_shared<Ledger>(), nullptr, CancelToken(), &clock);
    Run::Work work;
    // A file 2.5 s late on the film, at three places.
    work.phys.insert(90, PhysicsMeasurement{true, 2.5, 0.9, 147'500});
    work.phys.insert(900, PhysicsMeasurement{true, 2.5, 0.9, 957'500});
    work.phys.insert(1680, PhysicsMeasurement{true, 2.5, 0.9, 1'737'500});
    Judge::Verdict provisional;
    provisional.verdict = u"match"_s;
    provisional.timingWhy = u"provisional over 2 pts"_s;
    const RunPass::Refined refined = pass.refit(work, provisional, LagFit{1.0, 2500, 0, 2, true});
    EXPECT_TRUE(refined.verdict.settled);
    EXPECT_EQ(refined.verdict.timingWhy,
              u"\u00B1151 ms worst-case over the whole film (physics \u00B10 ms over 3 pts)"_s);
    EXPECT_EQ(refined.fit.offsetMs, 2500);
    EXPECT_FALSE(refined.fit.provisional);

    // Two windows still make a provisional line, which refines nothing.
    work.phys.remove(900);
    EXPECT_FALSE(pass.refit(work, provisional, LagFit{1.0, 2500, 0, 2, true}).verdict.settled);
}

// A refined timing replaces the one in hand only where it fits what was heard at least as well: three
// windows on a line 1.5 s off the speech (one measured at a cold open's own lag pulls it there) begin fewer
// of the heard lines than the timing in hand, which stays.
TEST(RunPassRefit, ATimingThatFitsWhatWasHeardWorseIsNotAdopted) {
    VirtualClock clock;
    RunPass pass(Run::Request(), QString(), std::make_shared<Ledger>(), nullptr, CancelToken(), &clock);
    Run::Work work;
    for (qint64 i = 0; i < 40; ++i)
        work.cues.append(EngineCue{i + 1, 100'000 + i * 9'000, 102'000 + i * 9'000, u"Line number %1"_s.arg(i)});
    // The file is 2.5 s late on the film: each line heard where that timing puts it.
    EngineWindow window{80, 120, {}, {}, {}, {}, {}, {}};
    for (const EngineCue& cue : work.cues)
        if (const double at = double(cue.startMs + 2500) / 1000; at >= 80 && at < 200)
            window.segments.push_back({at - 80, at - 78, cue.text});
    pass.transcripts.append(window);
    Judge::Verdict provisional;
    provisional.verdict = u"match"_s;
    provisional.timingWhy = u"provisional over 2 pts"_s;
    const LagFit inHand{1.0, 2500, 0, 2, true};
    for (const double lagS : {2.5, 4.0}) {
        work.phys.clear();
        for (const qint64 at : {90, 900, 1680})
            work.phys.insert(at, PhysicsMeasurement{true, lagS, 0.9, at * 1000 + 57'500});
        const RunPass::Refined refined = pass.refit(work, provisional, inHand);
        EXPECT_EQ(refined.fit.offsetMs, 2500) << lagS;
        EXPECT_EQ(refined.verdict.settled, lagS == 2.5) << lagS;
        EXPECT_EQ(pass.log.join(u'\n').contains(u"not adopted: it begins 0 of the heard lines, the timing in hand 11"_s),
                  lagS == 4.0)
            << pass.log.join(u'\n').toStdString();
    }
}

// A verdict reached on the words is held to every window heard of the file: the physics' lags and the
// windows the judge anchored. The file is 2.5 s late on the film wherever it is this film's.
TEST(RunPassEvidence, AVerdictOnTheWordsIsHeldToEveryWindowHeard) {
    const auto agreeing = [](qint64 startS, qint64 offMs = 0) {
        const qint64 filmMs = startS * 1000 + 60'000;
        return Judge::Row{true, 0.8, -2500 + offMs, 5, filmMs, filmMs - 2500 + offMs, double(startS)};
    };
    const auto wordsOnly = [](qint64 startS) {
        return Judge::Row{true, 0.9, 0, std::nullopt, std::nullopt, std::nullopt, double(startS)};
    };
    const auto unusable = [](qint64 startS) { return Judge::Row{false, {}, {}, {}, {}, {}, double(startS)}; };
    struct Case {
        const char* what;
        QList<std::pair<qint64, qint64>> lags; // usable physics: window start, lag in ms
        QList<Judge::Row> rows;
        QString held = u"match"_s;
        std::optional<std::pair<QString, QString>> refuted = std::nullopt; // the verdict and its reason
        // A window's lines found among the cues by their words: its start, how many, and how much earlier
        // than where the file is 2.5 s late they lie (film ms).
        QList<std::tuple<qint64, int, qint64>> lines = {};
        // A window that heard the file's first line (at 100 s of cue time), and how much earlier than where
        // the file is 2.5 s late.
        std::optional<std::pair<qint64, qint64>> firstLine = std::nullopt;
        // The window at 0 heard the first line where the file is 2.5 s late as well.
        bool firstLineThere = false;
        // The file opens on a caption nobody speaks (at 80 s of cue time), before its first line.
        bool caption = false;
    };
    const QList<Judge::Row> threeAgree{agreeing(300), agreeing(900), agreeing(1500)};
    const Case cases[] = {
        {"every window anchored", {}, threeAgree},
        {"two of three anchored", {{300, 2500}}, {agreeing(300), agreeing(900), wordsOnly(1500)}},
        {"a window too short to judge counts for nothing",
         {},
         {agreeing(300), agreeing(900), unusable(1500)}},
        {"one of two anchored",
         {},
         {agreeing(300), wordsOnly(900)},
         u"match"_s,
         std::pair{u"no-match"_s, u"only 1 of 2 judged windows anchored"_s}},
        {"three of five anchored",
         {},
         {agreeing(300), agreeing(900), agreeing(1500), wordsOnly(2100), wordsOnly(2700)},
         u"rate-mismatch"_s,
         std::pair{u"no-match"_s, u"only 3 of 5 judged windows anchored"_s}},
        {"anchors 6 s off the line", {}, {agreeing(300), agreeing(900, 6000), agreeing(1500, -6000)}},
        {"anchors 6.001 s off the line",
         {},
         {agreeing(300), agreeing(900, 6001), agreeing(1500, -6001)},
         u"match"_s,
         std::pair{u"no-match"_s, u"only 1 of 3 judged windows anchored"_s}},
        // Physics: lags that a plausible line joins are a rate, lags seconds apart without one are a cut.
        {"a file 4 % fast at three windows", {{300, 2500}, {900, 28'100}, {1500, 53'700}}, threeAgree},
        {"two windows 2 s apart, too near for a rate", {{300, 2500}, {310, 4500}}, threeAgree},
        {"two windows 2.001 s apart, too near for a rate",
         {{300, 2500}, {310, 4501}},
         threeAgree,
         u"match"_s,
         std::pair{u"different-cut"_s, u"physics scatter \u00B12001 ms between windows"_s}},
        {"40 s apart at one of three windows",
         {{300, 2500}, {900, 2500}, {1500, -37'500}},
         threeAgree,
         u"match"_s,
         std::pair{u"different-cut"_s, u"physics scatter \u00B140000 ms between windows"_s}},
        // Two windows make a line, whatever lags they have, but not a proof.
        {"two windows 15 s apart at a 4 % rate",
         {{300, 2500}, {670, 17'500}},
         {agreeing(300), agreeing(670)}},
        {"a line through two windows is held to the words",
         {{300, 2500}, {900, 2500}},
         {agreeing(300), wordsOnly(900), wordsOnly(1500)},
         u"match"_s,
         std::pair{u"no-match"_s, u"only 1 of 3 judged windows anchored"_s}},
        {"a window the physics could not measure anchors 40 s off a line through two",
         {{300, 2500}, {900, 2500}},
         {agreeing(300), agreeing(900), agreeing(1500, 40'000)},
         u"match"_s,
         std::pair{u"different-cut"_s, u"window 00:25:00 anchored -40.0 s off the physics line"_s}},
        // A window's lines by their words: a run of them off even a proven line is another cut there.
        {"a proven line, and five lines of a window 40 s off it",
         {{300, 2500}, {900, 2500}, {1500, 2500}},
         threeAgree,
         u"match"_s,
         std::pair{u"different-cut"_s, u"window 00:25:00 hears 5 lines 40.0 s off the physics line"_s},
         {{900, 20, 0}, {1500, 12, 0}, {1500, 5, 40'000}}},
        {"three lines 3 minutes early in a window over a cut, beside a line through two",
         {{300, 2500}, {900, 2500}},
         threeAgree,
         u"rate-mismatch"_s,
         std::pair{u"different-cut"_s, u"window 00:15:00 hears 3 lines 180.0 s off the physics line"_s},
         {{900, 20, 0}, {900, 3, 180'000}}},
        {"lines off the line at scattered offsets, or too few",
         {{300, 2500}, {900, 2500}, {1500, 2500}},
         threeAgree,
         u"match"_s,
         std::nullopt,
         {{900, 20, 0}, {900, 1, 40'000}, {900, 1, 36'000}, {900, 1, -20'000}, {1500, 1, 9000}, {1500, 2, 6000}}},
        {"two lines at one offset beside lines on the line",
         {{300, 2500}, {900, 2500}, {1500, 2500}},
         threeAgree,
         u"match"_s,
         std::pair{u"different-cut"_s, u"window 00:25:00 hears 2 lines 60.0 s off the physics line"_s},
         {{900, 20, 0}, {1500, 12, 0}, {1500, 2, 60'000}}},
        // The file's own first line heard off the line: the film opens otherwise, however few lines differ.
        {"the file's first line 15 s off a proven line",
         {{300, 2500}, {900, 2500}, {1500, 2500}},
         threeAgree,
         u"match"_s,
         std::pair{u"different-cut"_s, u"window 00:00:00 hears the file's first line 15.0 s off the physics line"_s},
         {{0, 20, 0}},
         std::pair{0, 15'000}},
        {"the file's first line where the line puts it", {{300, 2500}, {900, 2500}, {1500, 2500}}, threeAgree,
         u"match"_s, std::nullopt, {{0, 20, 0}}, std::pair{0, 0}},
        // Heard there too, the line was only heard twice; heard off the line before a window heard its
        // place, nothing is known yet.
        {"the file's first line where the line puts it, and once more 15 s off it",
         {{300, 2500}, {900, 2500}, {1500, 2500}},
         threeAgree,
         u"match"_s,
         std::nullopt,
         {{0, 20, 0}},
         std::pair{0, 15'000},
         true},
        {"the file's first line 15 s off a proven line, its place not heard",
         {{300, 2500}, {900, 2500}, {1500, 2500}},
         threeAgree,
         u"match"_s,
         std::nullopt,
         {},
         std::pair{110, 15'000}},
        // A line nobody was heard saying where its place was heard neither proves nor refutes: the file
        // begins with the next line in.
        {"a caption nobody says, and the file's first line 15 s off a proven line",
         {{300, 2500}, {900, 2500}, {1500, 2500}},
         threeAgree,
         u"match"_s,
         std::pair{u"different-cut"_s,
                   u"window 00:00:00 hears the file's first line 15.0 s off the physics line"_s},
         {{0, 20, 0}},
         std::pair{0, 15'000},
         false,
         true},
        // A proven line at the film's rate is the physics' own; one that needs a rate the words did not show
        // is held to them.
        {"a proven line, the words two minutes off",
         {{300, 2500}, {900, 2500}, {1500, 2500}},
         {agreeing(300, 120'000), agreeing(900, 120'000), agreeing(1500, 120'000)}},
        {"a proven line at a 4 % rate, the words two minutes off",
         {{300, 2500}, {900, 28'100}, {1500, 53'700}},
         {agreeing(300, 120'000), agreeing(900, 120'000), agreeing(1500, 120'000)},
         u"rate-mismatch"_s,
         std::pair{u"no-match"_s, u"only 0 of 3 judged windows anchored"_s}},
        // Only a match is held to anything.
        {"another cut already",
         {{300, 2500}, {900, -37'500}},
         {agreeing(300), wordsOnly(900)},
         u"different-cut"_s},
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        RunPass pass(Run::Request(), QString(), std::make_shared<Ledger>(), nullptr, CancelToken(), &clock);
        Run::Work work;
        for (const Judge::Row& row : c.rows) {
            pass.transcripts.append(EngineWindow{row.startS, 120, {}, {}, {}, {}, {}, {}});
            work.parts.insert(qint64(row.startS), row);
        }
        for (const auto& [start, lagMs] : c.lags)
            work.phys.insert(
                start, PhysicsMeasurement{true, double(lagMs) / 1000, 0.8, start * 1000 + 60'000 - lagMs});
        for (const auto& [start, count, offMs] : c.lines) {
            std::vector<Judge::Anchor>& found = work.wordAnchors[start];
            for (int i = 0; i < count; ++i) {
                const qint64 filmMs = start * 1000 + 1000 + 3000 * qint64(found.size());
                found.push_back({filmMs, filmMs - 2500 - offMs});
            }
        }
        work.cues = {EngineCue{1, 100'000, 102'000, u"The first line spoken"_s},
                     EngineCue{2, 1'700'000, 1'702'000, u"The last"_s}};
        if (c.caption) work.cues.prepend(EngineCue{0, 80'000, 83'000, u"Harbourtown, autumn 1921"_s});
        if (c.firstLine) {
            const auto& [start, offMs] = *c.firstLine;
            if (!pass.transcripts.contains(EngineWindow{double(start), 120, {}, {}, {}, {}, {}, {}}))
                pass.transcripts.append(EngineWindow{double(start), 120, {}, {}, {}, {}, {}, {}});
            work.wordAnchors[start].push_back({100'000 + 2500 + offMs, 100'000});
        }
        if (c.firstLineThere)
            for (EngineWindow& window : pass.transcripts)
                if (window.startS == 0) window.segments.push_back({102.5, 104.5, u"The first line spoken"_s});
        Judge::Verdict held;
        held.verdict = c.held;
        const auto refuted = pass.refuted(work, {held, LagFit{1.0, 2500, 0, 3, false}});
        EXPECT_EQ(refuted.has_value(), c.refuted.has_value()) << c.what;
        if (!refuted || !c.refuted) continue;
        EXPECT_EQ(refuted->verdict, c.refuted->first) << c.what;
        EXPECT_EQ(refuted->timingWhy, c.refuted->second) << c.what;
        EXPECT_FALSE(refuted->settled) << c.what;
    }
}

// A timing is settled only once the file's ends were heard where it puts them: by the outermost lines its
// words can find, heard there; lines nobody was heard saying (a caption, a credit) are passed over while
// the film's own ends were heard and what was heard from there to the next line in is the file's; a file
// in another language by the timing of the speech. The file is 2.5 s late on a ten-minute film, heard at
// its start and its end.
TEST(RunPassEnds, TheEndsAreHeardByTheOutermostLinesThatCanBeHeard) {
    const QString caption = u"Harbourtown, autumn 1921"_s, credit = u"Captioning sponsored by Northgate"_s;
    const QStringList lines{u"The captain found the silver key"_s, u"My brother sold the wooden box"_s,
                            u"A farmer counted the grey geese"_s, u"Our teacher carried the green bottle"_s,
                            u"Old Martha painted the iron gate"_s, u"The sailor buried two horses"_s};
    const QStringList french{
        u"Le capitaine a trouv\u00E9 la cl\u00E9"_s, u"Mon fr\u00E8re a vendu la bo\u00EEte"_s,
        u"Un fermier a compt\u00E9 les oies grises"_s, u"Notre professeur a port\u00E9 la bouteille"_s,
        u"La vieille Martha a peint la grille"_s, u"Le marin a enterr\u00E9 deux chevaux"_s};
    // Cue seconds of the lines: three at the start, three at the end, as a film's lines come, not on an
    // even beat (an edge scene whose lines, moved by one of their intervals, meet the speech as well
    // proves nothing).
    const qint64 at[] = {20, 25, 33, 494, 500, 505};
    struct Heard {
        double filmS;
        QString text;
        double seconds = 3;
    };
    const auto spoken = [&](const QStringList& said) {
        QList<Heard> heard;
        for (qsizetype i = 0; i < said.size(); ++i)
            heard.append({double(at[i]) + 2.5, said[i]});
        return heard;
    };
    const QList<Heard> onTheLine = spoken(lines), frenchOnTheLine = spoken(french);
    const Heard lastTwoInOne{496.5, lines[4] + u' ' + lines[5], 13};
    const QString another = u"The stranger hid seven letters"_s,
                  anotherInFrench = u"L'\u00E9tranger a cach\u00E9 sept lettres"_s;
    struct Case {
        const char* what;
        bool notes; // a caption 15 s before the first line, a credit 10 s after the last
        QList<Heard> heard;
        std::optional<QString> notHeard;
        bool inFrench = false;
        // One of the file's lines found by its words: its cue second, and the film second it was heard at.
        std::optional<std::pair<qint64, double>> foundAt = std::nullopt;
        bool notesClose = false; // the caption and the credit a second from the lines instead
        double dur = 600;
        QList<qint64> windows{0, 480};
        qint64 lastLinesLateMs = 0; // the file's lines at the end this much later than the rest
        // The window at 480 s measured its own lag this far from the timing's (none: not measured).
        std::optional<qint64> endLagOffMs = std::nullopt;
    };
    const Case cases[] = {
        {"every line where the timing puts it", false, onTheLine, std::nullopt},
        {"nothing heard where its last line is put: nobody says it", false, onTheLine.mid(0, 5),
         std::nullopt},
        {"speech the file does not hold where its last line is", false,
         onTheLine.mid(0, 5) + QList<Heard>{{507.5, another}},
         u"its last line not heard where the timing puts it"_s},
        {"a caption and a credit nobody says", true, onTheLine, std::nullopt},
        {"speech the file does not hold where its caption is", true, onTheLine + QList<Heard>{{9, another}},
         u"its first line not heard where the timing puts it"_s},
        {"speech before its caption, where another cut's lines would be heard", true,
         onTheLine + QList<Heard>{{1, another}}, u"its first line not heard where the timing puts it"_s},
        {"its caption's words heard a minute on", true, onTheLine,
         u"its first line not heard where the timing puts it"_s, false, std::pair{qint64(5), 62.5}},
        {"the last two lines in one segment", false, onTheLine.mid(0, 4) + QList<Heard>{lastTwoInOne},
         std::nullopt},
        {"the last two lines in one segment, and a credit", true,
         onTheLine.mid(0, 4) + QList<Heard>{lastTwoInOne}, std::nullopt},
        {"the last two lines in one segment, and speech the file does not hold after them", false,
         onTheLine.mid(0, 4) + QList<Heard>{lastTwoInOne, {520, another}},
         u"its last line not heard where the timing puts it"_s},
        // In another language the words never meet: the timing of the speech tells.
        {"in French, speech where each line is put", false, frenchOnTheLine, std::nullopt, true},
        {"in French, with a caption and a credit nobody says", true, frenchOnTheLine, std::nullopt, true},
        // Speech the file holds no line for near its edge lines costs the layout where the timing puts
        // them, but no move of those lines meets it: the edge lines decide. Speech well past them (more
        // than three of their intervals and 20 s) is a scene the file leaves out, or a song.
        {"in French, speech before its first line", false,
         frenchOnTheLine + QList<Heard>{{4, anotherInFrench}}, std::nullopt, true},
        {"in French, speech well after its last line", false,
         frenchOnTheLine + QList<Heard>{{530, anotherInFrench}}, std::nullopt, true},
        {"in French, speech just after its last line, where a line late would be", false,
         frenchOnTheLine.mid(0, 4) + QList<Heard>{{511, anotherInFrench}},
         u"its last line not heard where the timing puts it"_s, true},
        {"in French, speech between its caption and its first line", true,
         frenchOnTheLine + QList<Heard>{{14, anotherInFrench}},
         u"its first line not heard where the timing puts it"_s, true},
        // A line past all the speech heard at an end may be one nobody says, or a line the timing puts a
        // few seconds off where the film's own went unheard: no proof of that end.
        {"in French, nothing heard where its first line is put", false, frenchOnTheLine.mid(1),
         u"its first line not heard where the timing puts it"_s, true},
        {"in French, speech off where its first line is put", false,
         frenchOnTheLine.mid(1) + QList<Heard>{{19, anotherInFrench}},
         u"its first line not heard where the timing puts it"_s, true},
        // Lines passed over are no one's only where the film's own ends were heard, and no speech beyond
        // them says otherwise.
        {.what = "a credit nobody says, and speech the file does not hold at the film's end",
         .notes = true,
         .heard = onTheLine + QList<Heard>{{585, another}},
         .notHeard = u"its last line not heard where the timing puts it"_s},
        {.what = "a credit nobody says, the film's last minutes not heard",
         .notes = true,
         .heard = onTheLine,
         .notHeard = u"its last line not heard where the timing puts it"_s,
         .dur = 700},
        {.what = "a credit nobody says, the film's last minutes heard",
         .notes = true,
         .heard = onTheLine,
         .notHeard = std::nullopt,
         .dur = 700,
         .windows = {0, 480, 580}},
        {.what = "in French, nothing heard where its last line is put, and speech at the film's end",
         .notes = false,
         .heard = frenchOnTheLine.mid(0, 4) + QList<Heard>{{585, anotherInFrench}},
         .notHeard = u"its last line not heard where the timing puts it"_s,
         .inFrench = true},
        // In another language, the speech a second beside a line nobody says is the next line's.
        {.what = "in French, a caption and a credit a second from its lines",
         .notes = true,
         .heard = frenchOnTheLine,
         .notHeard = std::nullopt,
         .inFrench = true,
         .notesClose = true},
        // In another language, speech where a line is put past the line beyond it, passed over, may be the
        // line beyond's: the file's last three lines 5 s (about a line) late stand on it nearly as well.
        {.what = "in French, its last three lines a line late, the last passed over",
         .notes = false,
         .heard = frenchOnTheLine,
         .notHeard = u"its last line not heard where the timing puts it"_s,
         .inFrench = true,
         .lastLinesLateMs = 5000},
        // A window over the last lines whose own lag lies seconds from the timing says the lines lie
        // elsewhere there, whatever the speech's beginnings allow; one within a second of it does not.
        {.what = "in French, the window over its last lines measuring them 3 s from the timing",
         .notes = false,
         .heard = frenchOnTheLine,
         .notHeard = u"its last line not heard where the timing puts it"_s,
         .inFrench = true,
         .endLagOffMs = 3000},
        {.what = "in French, the window over its last lines measuring them on the timing",
         .notes = false,
         .heard = frenchOnTheLine,
         .notHeard = std::nullopt,
         .inFrench = true,
         .endLagOffMs = 400},
        // The latest window a film holds ends at its last whole second: it hears the film to its end.
        {.what = "in French, its last line 30 s before the end of a film a fraction of a second long",
         .notes = false,
         .heard = frenchOnTheLine,
         .notHeard = std::nullopt,
         .inFrench = true,
         .dur = 540.021,
         .windows = {0, 420}},
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        RunPass pass(Run::Request(), QString(), std::make_shared<Ledger>(), nullptr, CancelToken(), &clock);
        pass.dur = c.dur;
        pass.srcLang = u"en"_s;
        Run::Work work;
        work.row.lang = c.inFrench ? u"fra"_s : u"eng"_s;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const qint64 startMs = at[i] * 1000 + (i >= 3 ? c.lastLinesLateMs : 0);
            work.cues.append(EngineCue{i + 1, startMs, startMs + 2500, (c.inFrench ? french : lines)[i]});
        }
        if (c.notes) {
            const qint64 captionAt = c.notesClose ? 16'000 : 5000,
                         creditAt = c.notesClose ? 508'500 : 515'000;
            work.cues.prepend(EngineCue{0, captionAt, captionAt + 3000, caption});
            work.cues.append(EngineCue{7, creditAt, creditAt + 3000, credit});
        }
        for (const qint64 start : c.windows) {
            EngineWindow window{double(start), 120, {}, {}, {}, {}, {}, {}};
            for (const Heard& h : c.heard)
                if (h.filmS >= double(start) && h.filmS < double(start + 120))
                    window.segments.push_back(
                        {h.filmS - double(start), h.filmS - double(start) + h.seconds, h.text});
            pass.transcripts.append(window);
        }
        if (c.foundAt)
            work.wordAnchors[0].push_back({qint64(c.foundAt->second * 1000), c.foundAt->first * 1000});
        if (c.endLagOffMs)
            work.phys.insert(480,
                             PhysicsMeasurement{true, (2500 + double(*c.endLagOffMs)) / 1000, 0.8, 500'000});
        EXPECT_EQ(pass.endNotHeard(work, LagFit{1.0, 2500, 0, 4, false}), c.notHeard) << c.what;
    }
}

// Past a caption nobody says, an end is heard only once all of the film from its own start (or end) to the
// line heard in was heard, however far in that lies, with nothing there the file does not hold; the
// windows wanted are those that hear what is missing of it. A 15-minute film whose speech starts 5 min in,
// the file 2.5 s late: a caption 15 s before its first line and a credit 10 s after its last.
TEST(RunPassEnds, TheFilmFromItsEdgeToTheLineHeardInIsHeard) {
    const QStringList lines{u"The captain found the silver key"_s, u"My brother sold the wooden box"_s,
                            u"Our teacher carried the green bottle"_s, u"Old Martha painted the iron gate"_s};
    const qint64 at[] = {300, 305, 560, 565}; // cue seconds
    const QString another = u"The stranger hid seven letters"_s;
    struct Heard {
        double filmS;
        QString text;
    };
    QList<Heard> onTheLine;
    for (qsizetype i = 0; i < lines.size(); ++i)
        onTheLine.append({double(at[i]) + 2.5, lines[i]});
    const QList<qint64> inPart{0, 250, 500, 780}, throughout{0, 108, 216, 250, 500, 608, 716, 780};
    struct Case {
        const char* what;
        QList<qint64> windows;
        QList<Heard> heard;
        std::optional<QString> notHeard;
        QList<qint64> wanted;
    };
    const Case cases[] = {
        {"the film's first and last minutes heard, not the stretches to the lines", inPart, onTheLine,
         u"its first and last lines not heard where the timing puts them"_s, {108, 216, 608, 716}},
        {"heard throughout, nothing spoken there", throughout, onTheLine, std::nullopt, {}},
        {"speech the file does not hold between the film's start and its caption", throughout,
         onTheLine + QList<Heard>{{150, another}}, u"its first line not heard where the timing puts it"_s, {}},
        {"speech the file does not hold between its credit and the film's end", throughout,
         onTheLine + QList<Heard>{{700, another}}, u"its last line not heard where the timing puts it"_s, {}},
        {"speech before the caption, the rest of the stretch not heard", inPart,
         onTheLine + QList<Heard>{{50, another}}, u"its first and last lines not heard where the timing puts them"_s,
         {608, 716}},
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        RunPass pass(Run::Request(), QString(), std::make_shared<Ledger>(), nullptr, CancelToken(), &clock);
        pass.dur = 900;
        pass.srcLang = u"en"_s;
        Run::Work work;
        work.row.lang = u"eng"_s;
        work.cues.append(EngineCue{1, 282'000, 285'000, u"Harbourtown, autumn 1921"_s});
        for (qsizetype i = 0; i < lines.size(); ++i)
            work.cues.append(EngineCue{i + 2, at[i] * 1000, at[i] * 1000 + 2500, lines[i]});
        work.cues.append(EngineCue{6, 577'500, 580'500, u"Captioning sponsored by Northgate"_s});
        for (const qint64 start : c.windows) {
            EngineWindow window{double(start), 120, {}, {}, {}, {}, {}, {}};
            for (const Heard& h : c.heard)
                if (h.filmS >= double(start) && h.filmS < double(start + 120))
                    window.segments.push_back({h.filmS - double(start), h.filmS - double(start) + 3, h.text});
            pass.transcripts.append(window);
        }
        const LagFit fit{1.0, 2500, 0, 4, false};
        EXPECT_EQ(pass.endNotHeard(work, fit), c.notHeard) << c.what;
        EXPECT_EQ(pass.stretchesWanted(work, fit), c.wanted) << c.what;
    }
}

// The ends of the film may hear another cut that the middle did not.
TEST(RunPassRefit, EndsThatScatterRefuteTheWinner) {
    VirtualClock clock;
    RunPass pass(Run::Request(), QString(), std::make_shared<Ledger>(), nullptr, CancelToken(), &clock);
    Run::Work work;
    work.phys.insert(600, PhysicsMeasurement{true, 2.5, 0.9, 657'500});
    work.phys.insert(1200, PhysicsMeasurement{true, 2.5, 0.9, 1'257'500});
    work.phys.insert(1710, PhysicsMeasurement{true, 42.5, 0.9, 1'727'500}); // the end: 40 s more
    Judge::Verdict provisional;
    provisional.verdict = u"match"_s;
    provisional.timingWhy = u"provisional over 2 pts"_s;
    const RunPass::Refined refined = pass.refit(work, provisional, LagFit{1.0, 2500, 0, 2, true});
    EXPECT_EQ(refined.verdict.verdict, u"different-cut"_s);
    EXPECT_EQ(
        pass.log.last().mid(9),
        u"the ends refute the winner \u2014 different-cut (physics scatter \u00B140000 ms between windows)"_s);
}

// A window whose measurement alone keeps the file's windows off one line is held to its own heard lines,
// in whatever language the file is: set aside where they begin the file's lines at the lag the other
// windows agree on and two fewer at least at its own lag (it matched something other than the speech),
// kept otherwise.
TEST(RunPassPhysics, AMeasurementItsOwnSpeechRefutesIsSetAside) {
    // The film's lines, a few seconds apart at uneven gaps; the file's cues are 2.5 s early on them, and a
    // file of another cut has those from 1100 s on 40 s earlier still.
    QList<double> lineS;
    for (double at = 20; at < 1400; at += 4 + double((lineS.size() * 37) % 50) / 10)
        lineS.append(at);
    const auto file = [&](bool cut) {
        QList<EngineCue> cues;
        for (double at : lineS) {
            const qint64 ms = qint64(at * 1000) - 2500 - (cut && at >= 1100 ? 40'000 : 0);
            cues.append(EngineCue{cues.size() + 1, ms, ms + 2000, u"line %1"_s.arg(cues.size() + 1)});
        }
        return cues;
    };
    // The window at 1200 s heard the lines from `from` on (music before), `shiftS` later than spoken.
    const auto window = [&](double from, double shiftS = 0) {
        EngineWindow w{1200, 120, {}, {}, {}, {}, {}, {}};
        for (double at : lineS)
            if (at >= from && at + 2 <= 1320)
                w.segments.push_back({at + shiftS - 1200, at + shiftS - 1198, u"said"_s});
        return w;
    };
    const auto measured = [](qint64 startS, double lagS) {
        return PhysicsMeasurement{true, lagS, 0.5, qint64((double(startS) + 60 - lagS) * 1000)};
    };
    struct Case {
        const char* what;
        bool cut;
        EngineWindow heard;
        double lagS;                     // measured at 1200 s
        std::optional<QString> setAside; // the line that says so
    };
    const Case cases[] = {
        {"four lines after music, matched 40 s off", false, window(1298), -40,
         u"(lag -40.0 s; 4 of its 4 lines heard begin the file's at the other windows' 2.5 s)"_s},
        {"the same, matched 181 s off", false, window(1298), 181,
         u"(lag 181.0 s; 4 of its 4 lines heard begin the file's at the other windows' 2.5 s)"_s},
        {"a whole window of lines, matched 40 s off", false, window(1200), -40,
         u"(lag -40.0 s; 19 of its 19 lines heard begin the file's at the other windows' 2.5 s)"_s},
        // Another cut: its lines begin where the window's own lag puts them, not where the others' do.
        {"another cut, measured at its lag", true, window(1298), 42.5, std::nullopt},
        {"another cut, matched elsewhere", true, window(1298), -40, std::nullopt},
        {"lines heard nowhere the file has them", false, window(1280, 3.3), -40, std::nullopt},
        {"two lines heard", false, window(1308), -40, std::nullopt},
        {"a lag 2 s off the line", false, window(1298), 4.5, std::nullopt},
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        RunPass pass(Run::Request(), QString(), std::make_shared<Ledger>(), nullptr, CancelToken(), &clock);
        pass.transcripts.append(c.heard);
        Run::Work work;
        work.row.lang = u"fre"_s;
        work.row.rank = 1;
        work.cues = file(c.cut);
        work.phys.insert(300, measured(300, 2.5));
        work.phys.insert(900, measured(900, 2.5));
        work.phys.insert(1200, measured(1200, c.lagS));
        pass.fitCandidate(work);
        EXPECT_EQ(!work.phys.value(1200).usable, c.setAside.has_value()) << c.what;
        EXPECT_EQ(work.unmeasured.contains(1200), c.setAside.has_value()) << c.what;
        // One line through the windows once the set-aside one no longer holds them off it.
        const bool tight = work.physFit.fit && work.physFit.fit->residMs <= 2000;
        EXPECT_EQ(tight, c.setAside || std::abs(c.lagS - 2.5) <= 2) << c.what;
        const auto said = std::find_if(pass.log.cbegin(), pass.log.cend(), [](const QString& line) {
            return line.contains(u"physics set aside: "_s);
        });
        EXPECT_EQ(said == pass.log.cend() ? std::optional<QString>() : said->mid(9),
                  c.setAside ? std::optional(u"  physics set aside: fre#1 at 00:20:00 "_s + *c.setAside)
                             : std::nullopt)
            << c.what;
    }
}

// A pass over a film whose probe is done, with its cache folder and the relay.
class PassCache : public ::testing::Test {
  protected:
    static constexpr double kDuration = 3000;
    PassCache() { speech.relayed(); }

    std::unique_ptr<RunPass> pass(bool merged = false) {
        Run::Request request;
        request.url = u"http://127.0.0.1:9/film.mkv"_s;
        request.imdb = u"tt1"_s;
        request.lang1 = u"en"_s;
        request.lang2 = u"vi"_s;
        request.merged = merged;
        auto made = std::make_unique<RunPass>(request, dir.path(), std::make_shared<Ledger>(), nullptr, CancelToken(),
                                              &clock);
        made->dur = kDuration;
        made->asset = u"movie|tt1|1000|nohash"_s;
        return made;
    }
    // The pass heard four windows and judges one file of another cut.
    static std::shared_ptr<Run::Work> judgingOneFile(RunPass& p) {
        for (qint64 start : {0, 300, 900, 1500})
            p.transcripts.append(EngineWindow{double(start), 120, {}, {}, {}, {}, {}, {}});
        auto work = std::make_shared<Run::Work>();
        work->row.fileId = u"os:1"_s;
        work->row.lang = u"eng"_s;
        work->row.release = u"Feature.Film.2001.THEATRICAL"_s;
        p.cands = {work};
        return work;
    }
    // Every cue of the shared entry, in Vietnamese or as given.
    static TranslationEntry translation(const AssetEntry& entry, const QString& fileId, const QString& src,
                                        int every = 1, const QString& mark = u"\u01A1"_s) {
        TranslationEntry t;
        for (const AssetEntry::Cue& cue : *entry.cues)
            if (cue.n % every == 0) t.map.insert(QString::number(cue.n), cue.text + mark);
        t.src = src;
        t.tgt = u"vie"_s;
        t.fileId = fileId;
        t.createdAt = 1.8e9;
        return t;
    }

    VirtualClock clock;
    test::SpeechWorld speech{clock};
    QTemporaryDir dir;
    const Funnel::Store<AssetEntry> assets{QDir(dir.path()).filePath(u"assets.json"_s)};
    const Funnel::Store<TranslationEntry> translations{QDir(dir.path()).filePath(u"translations.json"_s)};
};

// Another machine's translation puts its cue numbers on this machine's file: it is taken only when it
// was made from this file's winner, from its language, and reads as a whole translation.
TEST_F(PassCache, ASharedTranslationIsTakenOnlyForThisFilesWinner) {
    const AssetEntry local = sharedEntry(kDuration);
    struct Case {
        QString what;
        TranslationEntry offered;
        bool taken;
    };
    const Case cases[] = {
        {u"made from this winner"_s, translation(local, u"os:1"_s, u"eng"_s), true},
        {u"of another file"_s, translation(local, u"os:2"_s, u"eng"_s), false},
        {u"from another language"_s, translation(local, u"os:1"_s, u"fra"_s), false},
        {u"covering half the cues"_s, translation(local, u"os:1"_s, u"eng"_s, 2), false},
        {u"not Vietnamese"_s, translation(local, u"os:1"_s, u"eng"_s, 1, u" again"_s), false},
    };
    for (const Case& c : cases) {
        QDir(Funnel::detail::entryFolder(translations.file)).removeRecursively();
        assets.put(u"movie|tt1|1000|nohash"_s, local);
        speech.relay.assets.insert(u"movie|tt1|1000|nohash"_s, toJson(local));
        speech.relay.translations.insert(u"os:1|vie"_s, toJson(c.offered));
        const auto p = pass();
        test::runTask(p->sharedLookup());
        const auto kept = translations.entry(u"movie|tt1|1000|nohash|os:1|vie"_s);
        EXPECT_EQ(kept.has_value(), c.taken) << c.what.toStdString();
        EXPECT_EQ(p->log.filter(u"shared cache: Vietnamese translation from another Mac"_s).size(), c.taken ? 1 : 0)
            << c.what.toStdString();
    }
}

TEST_F(PassCache, ARememberedWinnerWithoutCuesIsNoHit) {
    AssetEntry empty = sharedEntry(kDuration);
    empty.cues = QList<AssetEntry::Cue>();
    assets.put(u"movie|tt1|1000|nohash"_s, empty);
    const auto p = pass();
    EXPECT_EQ(test::runTask(p->localLookup()), std::nullopt);
    EXPECT_TRUE(p->log.isEmpty());

    AssetEntry noMatch;
    noMatch.kind = u"movie"_s;
    noMatch.imdb = u"tt1"_s;
    noMatch.outcome = u"no-match"_s;
    assets.put(u"movie|tt1|1000|nohash"_s, noMatch);
    const auto cached = test::runTask(p->localLookup());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->outcome, u"no-match"_s);
    EXPECT_EQ(cached->why, u"no global fit (cached)"_s);
    EXPECT_TRUE(cached->cacheHit);
}

// Another cut read from the lags of two windows alone may be one window misheard: the no-match is not
// remembered, so the next run listens again; a third window that scatters too makes it one.
TEST_F(PassCache, ANoMatchOnTwoWindowsIsNotRemembered) {
    const auto p = pass();
    for (qint64 start : {300, 600, 900, 1200})
        p->transcripts.append(EngineWindow{double(start), 120, {}, {}, {}, {}, {}, {}});
    auto work = std::make_shared<Run::Work>();
    work->row.fileId = u"os:1"_s;
    const auto lag = [&](qint64 start, qint64 lagMs) {
        work->phys.insert(start,
                          PhysicsMeasurement{true, double(lagMs) / 1000, 0.8, start * 1000 + 60'000 - lagMs});
    };
    lag(300, 2500);
    lag(600, 42'500); // 40 s more over 300 s: no plausible rate
    p->cands = {work};
    Judge::Verdict cut;
    cut.verdict = u"different-cut"_s;
    cut.timingWhy = u"physics scatter \u00B140000 ms between windows"_s;
    p->verdicts.insert(u"os:1"_s, {cut, std::nullopt});

    EXPECT_EQ(test::runTask(p->cacheNoMatch()).outcome, u"no-match"_s);
    EXPECT_EQ(
        p->log.last().mid(9),
        u"no-match not cached \u2014 another cut on two windows' timing alone; the next run listens again"_s);
    EXPECT_EQ(assets.entry(p->asset), std::nullopt);

    // A winner remembered before is replaced all the same.
    EXPECT_EQ(test::runTask(p->cacheNoMatch(true)).outcome, u"no-match"_s);
    ASSERT_TRUE(assets.entry(p->asset));
    EXPECT_EQ(assets.entry(p->asset)->outcome, u"no-match"_s);

    QDir(Funnel::detail::entryFolder(assets.file)).removeRecursively();
    lag(900, 2500);
    test::runTask(p->cacheNoMatch());
    EXPECT_EQ(p->log.last().mid(9), u"no-match cached \u2014 retries pay $0 until subs change"_s);
    ASSERT_TRUE(assets.entry(p->asset));
}

// A no-match that rests on one of the file's end lines heard off the line is no verdict on the film; two
// lines of a window off the line at one offset are.
TEST_F(PassCache, ANoMatchOnOneEndLineAloneIsNotRemembered) {
    const auto p = pass();
    const auto work = judgingOneFile(*p);
    work->cues = {EngineCue{1, 100'000, 102'000, u"The first line spoken"_s},
                  EngineCue{2, 1'700'000, 1'702'000, u"The last line spoken"_s}};
    // 2.5 s late at three windows, and the first line heard 15 s later than that.
    for (qint64 start : {300, 900, 1500})
        work->phys.insert(start, PhysicsMeasurement{true, 2.5, 0.8, start * 1000 + 57'500});
    work->wordAnchors[0] = {{117'500, 100'000}};
    Judge::Verdict match;
    match.verdict = u"match"_s;
    p->verdicts.insert(u"os:1"_s, {match, LagFit{1.0, 2500, 0, 3, false}});
    p->holdVerdictsToWhatWasHeard();
    EXPECT_EQ(test::runTask(p->cacheNoMatch()).outcome, u"no-match"_s);
    EXPECT_EQ(
        p->log.last().mid(9),
        u"no-match not cached \u2014 eng/Feature.Film.2001.THEATRICAL refuted by window 00:00:00 hears the "
        u"file's first line 15.0 s off the physics line alone; the next run listens again"_s);
    EXPECT_EQ(assets.entry(p->asset), std::nullopt);

    // Two lines at one offset besides: another cut whatever the ends.
    work->wordAnchors[900] = {{960'000, 897'500}, {963'000, 900'500}};
    p->verdicts.insert(u"os:1"_s, {match, LagFit{1.0, 2500, 0, 3, false}});
    p->holdVerdictsToWhatWasHeard();
    test::runTask(p->cacheNoMatch());
    EXPECT_EQ(p->log.last().mid(9), u"no-match cached \u2014 retries pay $0 until subs change"_s);
    ASSERT_TRUE(assets.entry(p->asset));
}

// A no-match that rests on windows its lines' words put at a lag no measurement reached is no verdict on
// the film.
TEST_F(PassCache, ANoMatchOnWhatWasNotMeasuredIsNotRemembered) {
    const auto p = pass();
    const auto work = judgingOneFile(*p);
    // Its lines' words put the file 150 s late where the physics measured nothing it could fit.
    work->unmeasured = {805};
    Judge::Verdict cut;
    cut.verdict = u"different-cut"_s;
    cut.timingWhy = u"no global fit"_s;
    p->verdicts.insert(u"os:1"_s, {cut, std::nullopt});
    test::runTask(p->cacheNoMatch());
    EXPECT_EQ(
        p->log.last().mid(9),
        u"no-match not cached \u2014 eng/Feature.Film.2001.THEATRICAL not measured where its lines put it "
        u"(00:13:25); the next run listens again"_s);
    EXPECT_EQ(assets.entry(p->asset), std::nullopt);
}

// A no-match that rests on a lag its window's own words do not confirm is no verdict on the film: the
// lag may be a false one, found where the file's lines lie beyond the words' reach. Lines of a window
// found by their words off the line are, whatever was measured.
TEST_F(PassCache, ANoMatchOnALagItsWordsDoNotConfirmIsNotRemembered) {
    const auto p = pass();
    p->srcLang = u"en"_s;
    auto work = std::make_shared<Run::Work>();
    work->row.fileId = u"os:1"_s;
    work->row.lang = u"eng"_s;
    work->row.release = u"Feature.Film.2001.THEATRICAL"_s;
    // Four windows of six lines each; the file has every line 300 s early (its release opens on music).
    for (qint64 start : {600, 900, 1200, 1500}) {
        EngineWindow window{double(start), 120, {}, {}, {}, {}, {}, {}};
        for (int i = 0; i < 6; ++i) {
            const QString line = u"w%1a%2 w%1b%2 w%1c%2 w%1d%2 w%1e%2"_s.arg(start).arg(i);
            window.segments.push_back({10.0 + 15 * i, 13.0 + 15 * i, line});
            window.text += line + u' ';
            const qint64 filmMs = (start + 10 + 15 * i) * 1000;
            work->cues.append(EngineCue{work->cues.size() + 1, filmMs - 300'000, filmMs - 297'000, line});
        }
        p->transcripts.append(window);
        work->phys.insert(start, PhysicsMeasurement{true, 300, 0.8, start * 1000 - 240'000});
    }
    p->cands = {work};
    Judge::Verdict cut;
    cut.verdict = u"different-cut"_s;
    cut.timingWhy = u"no global fit"_s;
    p->verdicts.insert(u"os:1"_s, {cut, std::nullopt});

    // The window at 00:10:00 measured 80 s early, where its words find none of its lines.
    work->phys.insert(600, PhysicsMeasurement{true, -80, 0.6, 680'000});
    test::runTask(p->cacheNoMatch());
    EXPECT_EQ(
        p->log.last().mid(9),
        u"no-match not cached \u2014 eng/Feature.Film.2001.THEATRICAL measured where its own words do not "
        u"confirm it (00:10:00); the next run listens again"_s);
    EXPECT_EQ(assets.entry(p->asset), std::nullopt);

    // Lines found by their words off the line refuted it: another layout of its lines, whatever was measured.
    p->refutedByLinesOff.insert(u"os:1"_s, cut);
    test::runTask(p->cacheNoMatch());
    EXPECT_EQ(p->log.last().mid(9), u"no-match cached \u2014 retries pay $0 until subs change"_s);
    QDir(Funnel::detail::entryFolder(assets.file)).removeRecursively();
    p->refutedByLinesOff.clear();

    // Measured where its words put its lines, every window: the no-match rests on what was heard.
    work->phys.insert(600, PhysicsMeasurement{true, 300, 0.8, 360'000});
    test::runTask(p->cacheNoMatch());
    EXPECT_EQ(p->log.last().mid(9), u"no-match cached \u2014 retries pay $0 until subs change"_s);
    ASSERT_TRUE(assets.entry(p->asset));
}

// A provider that did not answer may have the film's file: a no-match is no verdict on the film then.
TEST_F(PassCache, ANoMatchWhileAProviderDidNotAnswerIsNotRemembered) {
    const auto p = pass();
    judgingOneFile(*p);
    Judge::Verdict cut;
    cut.verdict = u"different-cut"_s;
    cut.timingWhy = u"no global fit"_s;
    p->verdicts.insert(u"os:1"_s, {cut, std::nullopt});
    p->unanswered = {u"stremio: the reply was not its subtitle list"_s};
    EXPECT_EQ(test::runTask(p->cacheNoMatch()).outcome, u"no-match"_s);
    EXPECT_EQ(p->log.last().mid(9),
              u"no-match not cached \u2014 not every provider answered (stremio: the reply was not its subtitle "
              u"list); the next run tries again"_s);
    EXPECT_EQ(assets.entry(p->asset), std::nullopt);

    p->unanswered.clear();
    test::runTask(p->cacheNoMatch());
    EXPECT_EQ(p->log.last().mid(9), u"no-match cached \u2014 retries pay $0 until subs change"_s);
}

// Listening that stopped before a winner could be named ends with what stopped it and remembers nothing,
// unless what was heard refuted every file: then the no-match stands, remembered by its own rules.
TEST_F(PassCache, ListeningThatStoppedIsNoVerdictUnlessWhatWasHeardRefutedEveryFile) {
    const ASR::Err credit = ASR::Err::http(402, u"{\"error\":{\"message\":\"Insufficient credits\"}}"_s);
    const ASR::Err refused = ASR::Err::http(401, u"{\"error\":{\"message\":\"No auth credentials found\"}}"_s);
    using Stop = RunPass::ListeningStop;
    struct Case {
        const char* what;
        std::optional<Stop> stop;
        QStringList verdicts; // of the two files; empty: none held
        QString outcome;
        QString line;
        bool cached;
    };
    const QString stopped = u"listening stopped after 4 window(s) \u2014 "_s;
    const QString nothingCached = u" \u2014 stopping (nothing cached)"_s;
    const QString cachedLine = u"no-match cached \u2014 retries pay $0 until subs change"_s;
    const Case cases[] = {
        {"out of credit, nothing named", Stop{credit}, {u"no-audio"_s, u""_s}, u"asr-no-credit"_s,
         stopped + u"the speech-to-text service wants credit"_s + nothingCached, false},
        {"key refused, one file refuted", Stop{refused}, {u"different-cut"_s, u"no-audio"_s}, u"asr-key-refused"_s,
         stopped + u"the speech-to-text service refused the key"_s + nothingCached, false},
        {"service silent, nothing judged", Stop{}, {u""_s, u""_s}, u"no-audio"_s,
         stopped + u"audio extraction failed 2 rounds in a row"_s + nothingCached, false},
        {"out of credit, every file refuted", Stop{credit}, {u"different-cut"_s, u"different-cut"_s}, u"no-match"_s,
         cachedLine, true},
        // Windows that could not tie a file's lines to the speech could not judge it: more might have.
        {"out of credit, one file no window could tie", Stop{credit}, {u"different-cut"_s, u"no-match"_s},
         u"asr-no-credit"_s, stopped + u"the speech-to-text service wants credit"_s + nothingCached, false},
    };
    for (const Case& c : cases) {
        QDir(Funnel::detail::entryFolder(assets.file)).removeRecursively();
        const auto p = pass();
        judgingOneFile(*p);
        auto other = std::make_shared<Run::Work>();
        other->row.fileId = u"os:2"_s;
        other->row.lang = u"eng"_s;
        other->row.release = u"Feature.Film.2001.PAL"_s;
        p->cands.append(other);
        for (qsizetype i = 0; i < c.verdicts.size(); ++i) {
            if (c.verdicts[i].isEmpty()) continue;
            Judge::Verdict held;
            held.verdict = c.verdicts[i];
            p->verdicts.insert(p->cands[i]->row.fileId, {held, std::nullopt});
        }
        p->stopped = c.stop;
        p->emptyRounds = c.stop && !c.stop->fault ? 2 : 0;
        p->firstAudioError = u"openrouter asr 500: down"_s;
        const Run::Outcome outcome = test::runTask(p->finish());
        EXPECT_EQ(outcome.outcome, c.outcome) << c.what;
        EXPECT_EQ(p->log.last().mid(9), c.line) << c.what;
        EXPECT_EQ(assets.entry(p->asset).has_value(), c.cached) << c.what;
        EXPECT_TRUE(speech.relay.assets.isEmpty()) << c.what;
    }
}

// The two sources of a pass's search on 127.0.0.1, OpenSubtitles straight (no relay), for a film without
// a title to look up again.
struct GatherWorld {
    using Reply = test::FakeHttpServer::Reply;
    AppConfig::SubtitleServices services() {
        AppConfig::SubtitleServices s;
        s.openSubtitlesApi = os.apiBase();
        s.subtitlesAddon = addon.base().toString();
        s.cinemeta = addon.base().toString();
        return s;
    }
    std::optional<Run::Outcome> gather() {
        Run::Request request;
        request.imdb = u"tt4200042"_s;
        request.lang1 = u"en"_s;
        request.lang2 = u"vi"_s;
        RunPass p(request, dir.path(), std::make_shared<Ledger>(), nullptr, CancelToken(), &clock);
        return test::runTask(p.gather());
    }

    VirtualClock clock;
    test::FakeOpenSubtitles os{&clock};
    test::FakeStremioAddon addon{&clock};
    test::SubtitleServicesScope scope{clock, services(), os.key};
    QTemporaryDir dir;
};

// Only a provider's own reply, with nothing in it, says it has no file; any other reply is a provider that
// did not answer, and the pass ends saying which.
TEST(PassGather, AReplyThatIsNotTheProvidersOwnIsAProviderThatDidNotAnswer) {
    using Reply = GatherWorld::Reply;
    const QByteArray page = "<html><body>Sign in to use this network</body></html>";
    const QString notItsList = u"the reply was not its subtitle list"_s;
    struct Case {
        const char* what;
        std::function<void(GatherWorld&)> serve;
        QString down; // the note of the provider that did not answer; empty: both answered
    };
    const Case cases[] = {
        {"the addon's web page", [&](GatherWorld& g) { g.addon.server().onPrefix("GET", u"/subtitles/"_s).reply(Reply::text(page)); },
         u"stremio: "_s + notItsList},
        {"the addon's list of another shape",
         [](GatherWorld& g) {
             g.addon.server().onPrefix("GET", u"/subtitles/"_s).reply(Reply::json("{\"subtitles\": {\"eng\": []}}"));
         },
         u"stremio: "_s + notItsList},
        {"the addon's object without its list",
         [](GatherWorld& g) { g.addon.server().onPrefix("GET", u"/subtitles/"_s).reply(Reply::json("{\"error\": \"gone\"}")); },
         u"stremio: "_s + notItsList},
        {"the addon's list past its cap",
         [](GatherWorld& g) {
             QByteArray huge = "{\"subtitles\": []}";
             huge.append(subtitleLimits::addonList.maxBytes, ' ');
             g.addon.server().onPrefix("GET", u"/subtitles/"_s).reply(Reply::json(huge));
         },
         u"stremio: "_s},
        {"OpenSubtitles' web page",
         [&](GatherWorld& g) { g.os.server().onPrefix("GET", u"/api/v1/subtitles"_s).reply(Reply::text(page)); },
         u"opensubtitles: "_s + notItsList},
        {"OpenSubtitles without a key", [](GatherWorld&) { qunsetenv("OPENSUBTITLES_KEY"); },
         u"opensubtitles: no OPENSUBTITLES_KEY set"_s},
        {"both answered without a file", [](GatherWorld&) {}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GatherWorld g;
        c.serve(g);
        const std::optional<Run::Outcome> ended = g.gather();
        ASSERT_TRUE(ended);
        if (c.down.isEmpty()) {
            EXPECT_EQ(ended->outcome, u"none"_s);
            EXPECT_EQ(ended->why, u"no candidates returned by any provider"_s);
            continue;
        }
        EXPECT_EQ(ended->outcome, u"providers-down"_s);
        EXPECT_TRUE(ended->why.startsWith(u"not every provider answered: "_s + c.down)) << ended->why.toStdString();
        EXPECT_FALSE(ended->why.contains(u"; "_s)) << "only the provider that did not answer is named";
    }
}

// The stream address reaches ffprobe only as a web address.
TEST_F(PassCache, AStreamThatIsNoWebAddressIsNotProbed) {
    Run::Request request;
    request.url = u"file:///etc/passwd"_s;
    RunPass p(request, dir.path(), std::make_shared<Ledger>(), nullptr, CancelToken(), &clock);
    const auto ended = test::runTask(p.probe());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->outcome, u"unreadable"_s);
    EXPECT_EQ(ended->why, u"ffprobe could not read the stream \u2014 ffprobe failed: not an http or https address"_s);
    EXPECT_EQ(p.dur, 0);
}

// A file that ends early, named before the listening stopped: speech heard well past its last line refutes
// it, and the no-match stands (not remembered, as for any file refused on its coverage); where nothing was
// heard past its last line, nothing refutes it, and the job ends with what stopped the listening.
TEST_F(PassCache, AStoppedListeningEndsNoMatchOnlyWhereSpeechWasHeardPastTheFilesEnd) {
    const ASR::Err credit = ASR::Err::http(402, u"{\"error\":{\"message\":\"Insufficient credits\"}}"_s);
    struct Case {
        const char* what;
        qint64 lastLineMs;
        QString outcome;
        QString line;
    };
    const Case cases[] = {
        {"speech heard 600 s past its last line", 1'000'000, u"no-match"_s,
         u"no-match not cached \u2014 eng/Feature.Film.2001.THEATRICAL refused on its coverage alone; the next run "
         "tries again"_s},
        {"nothing heard past its last line", 2'000'000, u"asr-no-credit"_s,
         u"listening stopped after 4 window(s) \u2014 the speech-to-text service wants credit \u2014 stopping "
         "(nothing cached)"_s},
    };
    for (const Case& c : cases) {
        const auto p = pass();
        const auto work = judgingOneFile(*p);
        p->transcripts.last().segments = {{100, 104, u"The captain found the silver key"_s}};
        work->cues = {{1, 10'000, 12'000, u"The baker sold two horses"_s},
                      {2, c.lastLineMs - 2000, c.lastLineMs, u"Little Anna hid the old map"_s}};
        work->endsEarly = u"coverage 0.40"_s;
        Judge::Verdict match;
        match.verdict = u"match"_s;
        p->verdicts.insert(work->row.fileId, {match, LagFit{1.0, 0, 0, 4, false}});
        p->stopped = RunPass::ListeningStop{credit};
        const Run::Outcome outcome = test::runTask(p->finish());
        EXPECT_EQ(outcome.outcome, c.outcome) << c.what;
        EXPECT_EQ(p->log.last().mid(9), c.line) << c.what;
        EXPECT_FALSE(assets.entry(p->asset)) << c.what;
    }
}

} // namespace
} // namespace qm
