// The end of a listening round: each candidate's timing measured against every new window, a judge round
// for what the physics could not settle, the best verdict, and where to listen next.
#include "subtitles/run/RunPass.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QFile>
#include <QHash>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include "platform/Tasks.h"
#include "subtitles/judge/EndProof.h"
#include "subtitles/judge/Levels.h"
#include "subtitles/judge/Pairing.h"
#include "subtitles/judge/Text.h"
#include "subtitles/sources/LanguageCodes.h"

namespace qm {

namespace {

constexpr qint64 kDropMs = 6001;
// Windows whose anchors lie this far from a text match's line do not support it (the judge's own spread).
constexpr double kAgreeMs = 6000;
constexpr double kMatchTolerance = 0.0005;
constexpr int kLaterSpots = 2;

// How far (film ms) a judged window's words anchor from a timing line; none when they anchor too weakly to
// hold anything to: a score under 0.3 or fewer than three segments matched.
std::optional<double> offLine(const Judge::Row& row, const LagFit& fit) {
    if (!row.usable || !row.score || *row.score < 0.3 || !row.offsetMs || !row.pairs || *row.pairs < 3)
        return std::nullopt;
    const double cueMs =
        row.anchorCueMs ? double(*row.anchorCueMs) : row.startS * 1000 + double(*row.offsetMs);
    const double filmMs = row.anchorAudioMs ? double(*row.anchorAudioMs) : row.startS * 1000;
    return filmMs - (fit.scale * cueMs + double(fit.offsetMs));
}

// Lines of a window that the file puts seconds off a timing line, all at about one offset from it: a
// stretch of the window laid out otherwise, as in another cut. Their count and median offset (film ms),
// when at least three agree within the judge's 3 s, or two distinct cues within a second; lines off the
// line at scattered offsets are words met by chance. Lines of the same window on the line change nothing:
// a window over a cut near the film's end hears the lines before the cut on the line and the last two
// after it off.
struct Stray {
    qsizetype lines = 0;
    double offMs = 0;
};
// The most of these sorted offsets within `spanMs` of each other: their count and median.
Stray mostTogether(const std::vector<double>& offs, double spanMs) {
    size_t from = 0, most = 0, mostFrom = 0;
    for (size_t to = 0; to < offs.size(); ++to) {
        while (offs[to] - offs[from] > spanMs)
            ++from;
        if (to - from + 1 > most) {
            most = to - from + 1;
            mostFrom = from;
        }
    }
    if (most == 0) return {};
    return Stray{qsizetype(most), Levels::median({offs.begin() + std::ptrdiff_t(mostFrom),
                                                  offs.begin() + std::ptrdiff_t(mostFrom + most)})};
}
std::optional<Stray> strayLines(const std::vector<Judge::Anchor>& anchors, const LagFit& fit) {
    constexpr qsizetype kLeast = 3;
    constexpr double kTogetherMs = 3000;
    constexpr qsizetype kLeastAlone = 2;
    constexpr double kCloseMs = 1000;
    std::vector<double> offs, ofCues;
    QSet<qint64> cuesOff;
    for (const Judge::Anchor& a : anchors) {
        const double off = double(a.audioMs) - (fit.scale * double(a.cueMs) + double(fit.offsetMs));
        if (std::abs(off) <= kAgreeMs) continue;
        offs.push_back(off);
        // Two pieces of one cue are one line.
        if (!cuesOff.contains(a.cueMs)) ofCues.push_back(off);
        cuesOff.insert(a.cueMs);
    }
    std::sort(offs.begin(), offs.end());
    std::sort(ofCues.begin(), ofCues.end());
    if (const Stray most = mostTogether(offs, kTogetherMs); most.lines >= kLeast) return most;
    if (const Stray close = mostTogether(ofCues, kCloseMs); close.lines >= kLeastAlone) return close;
    return std::nullopt;
}

// How far a window's own lines, found among the file's cues by their words, lie from a timing line (film
// ms), when they agree on where they lie: the median of the distinct lines within 3 s of the median of all,
// when there are three or more of them and they are two-thirds of the lines found. Lines that scatter are
// words met by chance, or a window over a cut, and say nothing on their own.
std::optional<double> wordsOff(const std::vector<Judge::Anchor>& anchors, double scale, double offsetMs) {
    constexpr double kTogetherMs = 3000;
    std::vector<double> offs;
    QSet<qint64> seen;
    for (const Judge::Anchor& a : anchors) {
        if (seen.contains(a.cueMs)) continue; // two pieces of one cue are one line
        seen.insert(a.cueMs);
        offs.push_back(double(a.audioMs) - (scale * double(a.cueMs) + offsetMs));
    }
    if (offs.size() < 3) return std::nullopt;
    const double median = Levels::median(offs);
    std::vector<double> together;
    for (double off : offs)
        if (std::abs(off - median) <= kTogetherMs) together.push_back(off);
    if (together.size() < 3 || 3 * together.size() < 2 * offs.size()) return std::nullopt;
    return Levels::median(std::move(together));
}

// A line of the file its words can find: a spoken cue of two words or more (one word shares at most a
// third of a segment's three, under the share a segment's anchor needs).
bool findable(const EngineCue& cue) {
    if (!Phys::isSpoken(cue.text)) return false;
    const QStringList said = Judge::words(cue.text);
    return QSet<QString>(said.cbegin(), said.cend()).size() >= 2;
}

// Whether the cue at `cueMs` was found by its words in any window heard, wherever they put it.
bool foundAnywhere(const Run::Work& work, qint64 cueMs) {
    return std::any_of(work.wordAnchors.cbegin(), work.wordAnchors.cend(), [&](const auto& anchors) {
        return std::any_of(anchors.cbegin(), anchors.cend(),
                           [&](const Judge::Anchor& a) { return a.cueMs == cueMs; });
    });
}

// Film ms of a cue time on a timing line.
double onLine(const LagFit& fit, qint64 cueMs) {
    return fit.scale * double(cueMs) + double(fit.offsetMs);
}

// How near a line's place may lie to a window's edges for the window to have heard it whole.
constexpr double kInsideMs = 6000;
// How far about a known place the words look for the lines heard there (as the judge does about a known
// lag).
constexpr double kNearS = 8;
// Whether a window over the place a timing line puts the cue at `cueMs` heard that line there, by its
// words: a segment found among the cues near that place whose best line it is, within the physics' tight
// reach of the place.
bool heardOnTheLine(const QList<EngineWindow>& windows, const QList<EngineCue>& cues, const LagFit& fit,
                    qint64 cueMs) {
    const double placeMs = onLine(fit, cueMs);
    for (const EngineWindow& window : windows) {
        if (placeMs < window.startS * 1000 || placeMs > (window.startS + window.durS) * 1000) continue;
        for (const Judge::Anchor& a :
             Judge::segmentAnchors(cues, window, Levels::truncated(double(cueMs) - placeMs), kNearS))
            if (a.cueMs == cueMs && std::abs(double(a.audioMs) - placeMs) <= double(RunPass::kTightMs))
                return true;
    }
    return false;
}
// The room a measurement's search keeps about a prior lag (the radius it keeps the lags within).
constexpr int kAimRoomS = 30;

// How near a heard line's beginning a timing must put a line of the file for the window to have heard that
// line begin there: the listener's times, and a line's, are off by a few hundred ms at most.
constexpr double kBeginsMs = 1000;
// Of a window's heard lines (its segments), how many begin a line of the file, each line once, with the
// file's spoken lines put in film ms by `place`.
struct Begun {
    qsizetype heard = 0;
    qsizetype lines = 0;
};
template <typename Place>
Begun linesBegun(const EngineWindow& window, const QList<EngineCue>& spoken, const Place& place) {
    Begun begun;
    QSet<qint64> lines;
    for (const EngineWindow::Segment& segment : window.segments) {
        ++begun.heard;
        const double fromMs = (window.startS + segment.startS) * 1000;
        const auto line = std::find_if(spoken.cbegin(), spoken.cend(), [&](const EngineCue& cue) {
            return !lines.contains(cue.startMs) && std::abs(place(cue.startMs) - fromMs) <= kBeginsMs;
        });
        if (line == spoken.cend()) continue;
        lines.insert(line->startMs);
        ++begun.lines;
    }
    return begun;
}

// The file's lines someone says (not a caption, a credit), in the file's order.
QList<EngineCue> spokenLines(const Run::Work& work) {
    QList<EngineCue> spoken;
    for (const EngineCue& cue : work.cues)
        if (Phys::isSpoken(cue.text)) spoken.append(cue);
    return spoken;
}

} // namespace

bool RunPass::proven(const std::optional<LagFit>& fit) {
    return fit && !fit->provisional && fit->pts >= 3 && fit->residMs <= kTightMs;
}

bool RunPass::worthJudging(const EngineWindow& window) {
    return perceivedLength(window.text) >= 150 && window.segments.size() >= 3;
}

double RunPass::expectedLagS(qint64 startS, int windowS, const LagFit& fit) {
    const double scale = fit.scale == 0 ? 1.0 : fit.scale;
    const double middle = (double(startS) + double(windowS) / 2) * 1000.0;
    return (middle - (middle - double(fit.offsetMs)) / scale) / 1000.0;
}

RunPass::Measured RunPass::measureWindow(const QList<EngineCue>& cues, const EngineWindow& window,
                                         std::optional<double> priorLagS, std::optional<double> priorScale) {
    // The search reaches the prior, with the room it keeps about it, as far as the words ever search.
    const auto reaching = [&](std::optional<double> lagS) -> std::optional<int> {
        const int usual = Phys::searchPad(window.startS);
        if (!lagS || std::abs(*lagS) + kAimRoomS <= usual) return std::nullopt;
        return int(std::ceil(std::min(std::abs(*lagS), double(Judge::kFarthestSearchS)))) + kAimRoomS;
    };
    Measured out;
    out.measured = Phys::measure(cues, window, reaching(priorLagS), priorLagS, priorScale);
    out.anchors = Run::wordAnchors(cues, window);
    out.saidMs = wordsOff(out.anchors, 1.0, 0);
    // Lines further off than the usual search (a release that opens on minutes of music): as far as the
    // words ever look.
    if (!out.saidMs)
        out.saidMs = wordsOff(Judge::segmentAnchors(cues, window, 0, Judge::kFarthestSearchS), 1.0, 0);
    if (priorLagS || !out.saidMs) return out;
    const double said = *out.saidMs;
    const std::optional<int> pad = reaching(said / 1000);
    const bool found = out.measured.usable && std::abs(out.measured.lagS * 1000 - said) <= double(kTightMs);
    if (pad && !found) out.aimed = Phys::measure(cues, window, pad, said / 1000, std::nullopt);
    return out;
}

QCoro::Task<void> RunPass::measureWindows() {
    // One window against one file, with the file's trusted line as the measurement's prior.
    struct Measuring {
        Run::WorkRef work; // its cues are read on a worker: they never change once the work is made
        qint64 start = 0;
        EngineWindow window;
        std::optional<double> lagS;
        std::optional<double> scale;
    };
    QList<Measuring> measuring;
    for (const Run::WorkRef& work : cands) {
        const std::optional<LagFit> prior = work->physFit.fit;
        const bool trusted = proven(prior);
        for (const EngineWindow& window : transcripts) {
            const qint64 start = windowStart(window);
            if (work->phys.contains(start)) continue;
            Measuring m{work, start, window, std::nullopt, std::nullopt};
            if (trusted) {
                m.lagS = expectedLagS(start, window.durS, *prior);
                m.scale = prior->scale;
            }
            measuring.append(std::move(m));
        }
    }
    if (measuring.isEmpty()) co_return;
    // Tens of milliseconds a window and file: on the thread pool, the files side by side.
    QFuture<Measured> measured = QtConcurrent::mapped(
        measuring, [](const Measuring& m) { return measureWindow(m.work->cues, m.window, m.lagS, m.scale); });
    co_await measured;
    const QList<Measured> results = measured.results();
    QList<EngineWindow> setAside;
    for (qsizetype i = 0; i < measuring.size() && i < results.size(); ++i)
        if (!keepMeasurement(*measuring[i].work, measuring[i].start, results[i]))
            setAside.append(measuring[i].window);
    co_await forgetWindows(setAside);
}

QCoro::Task<void> RunPass::forgetWindows(QList<EngineWindow> windows) {
    QStringList paths;
    for (const EngineWindow& window : windows)
        paths.append(Run::windowCachePath(cache, asset, windowStart(window), window.lang));
    if (paths.isEmpty()) co_return;
    QFuture<void> removing = QtConcurrent::run([paths] {
        for (const QString& path : paths)
            QFile::remove(path);
    });
    co_await removing;
}

bool RunPass::keepMeasurement(Run::Work& work, qint64 start, Measured result) {
    // A measurement its own window's words contradict found the speech at the wrong place (a window half
    // music, or a lag beyond the search): it is no lag of the file, and would refute the others.
    PhysicsMeasurement measured = result.measured;
    const std::optional<PhysicsMeasurement>& aimed = result.aimed;
    const std::optional<double>& said = result.saidMs;
    const auto contradicted = [&](const PhysicsMeasurement& m) {
        return m.usable && said && std::abs(m.lagS * 1000 - *said) > double(kTightMs);
    };
    const QString named =
        work.row.lang + u'#' + QString::number(work.row.rank) + QStringLiteral(" at ") + clockTime(start);
    const bool setAside = contradicted(measured);
    if (setAside) {
        measured.usable = false;
        step(QStringLiteral("  physics set aside: ") + named +
             QStringLiteral(" (lag %1 s; its lines by their words %2 s)")
                 .arg(measured.lagS, 0, 'f', 1)
                 .arg(*said / 1000, 0, 'f', 1));
    }
    // Measured again where its lines put the file: the lag the usual search could not reach.
    if (aimed && aimed->usable && !contradicted(*aimed)) {
        step(QStringLiteral("  physics aimed at its lines' lag: ") + named +
             QStringLiteral(" (lag %1 s)").arg(aimed->lagS, 0, 'f', 1));
        measured = *aimed;
        work.unmeasured.remove(start);
    } else if (setAside || aimed) {
        work.unmeasured.insert(start);
    }
    work.phys.insert(start, measured);
    work.wordAnchors.insert(start, std::move(result.anchors));
    return !setAside;
}

QCoro::Task<bool> RunPass::physicsStep() {
    co_await measureWindows();
    bool tight = false;
    for (const Run::WorkRef& work : cands)
        tight = fitCandidate(*work) || tight;
    QStringList fits;
    for (const Run::WorkRef& work : cands)
        fits.append(Run::describeFit(*work));
    step(QStringLiteral("  physics: ") + fits.join(QStringLiteral("; ")));
    co_return tight;
}

void RunPass::setAsideWhatTheSpeechRefutes(Run::Work& work) {
    QHash<qint64, const EngineWindow*> windows;
    for (const EngineWindow& window : transcripts)
        windows.insert(windowStart(window), &window);
    const QList<EngineCue> spoken = spokenLines(work);
    // One at a time: once one is set aside the others may agree on a line.
    for (;;) {
        const Phys::LineFit all = Phys::fitLag(Run::physicsPoints(work.phys));
        if (all.fit && all.fit->residMs <= kTightMs) return;
        std::optional<qint64> refuted;
        for (auto it = work.phys.cbegin(); it != work.phys.cend() && !refuted; ++it) {
            const auto window = windows.constFind(it.key());
            if (!it->usable || window == windows.cend()) continue;
            QMap<qint64, PhysicsMeasurement> others = work.phys;
            others.remove(it.key());
            const Phys::LineFit line = Phys::fitLag(Run::physicsPoints(others));
            if (!line.fit || line.fit->residMs > kTightMs) continue;
            const LagFit& fit = *line.fit;
            const double anchorMs = double(it->anchorCueMs), lagMs = it->lagS * 1000;
            const double lineLagMs = onLine(fit, it->anchorCueMs) - anchorMs;
            if (std::abs(lagMs - lineLagMs) <= double(kTightMs)) continue;
            const Begun there =
                linesBegun(**window, spoken, [&](qint64 cueMs) { return onLine(fit, cueMs); });
            const Begun own = linesBegun(**window, spoken, [&](qint64 cueMs) {
                return anchorMs + lagMs + fit.scale * (double(cueMs) - anchorMs);
            });
            if (there.lines < 3 || 3 * there.lines < 2 * there.heard || there.lines < own.lines + 2) continue;
            step(QStringLiteral("  physics set aside: ") + work.row.lang + u'#' +
                 QString::number(work.row.rank) + QStringLiteral(" at ") + clockTime(it.key()) +
                 QStringLiteral(
                     " (lag %1 s; %2 of its %3 lines heard begin the file's at the other windows' %4 s)")
                     .arg(it->lagS, 0, 'f', 1)
                     .arg(there.lines)
                     .arg(there.heard)
                     .arg(lineLagMs / 1000, 0, 'f', 1));
            refuted = it.key();
        }
        if (!refuted) return;
        work.phys[*refuted].usable = false;
        work.unmeasured.insert(*refuted);
    }
}

qsizetype RunPass::linesBegunBy(const Run::Work& work, const LagFit& fit) const {
    const QList<EngineCue> spoken = spokenLines(work);
    qsizetype begun = 0;
    for (const EngineWindow& window : transcripts)
        begun += linesBegun(window, spoken, [&](qint64 cueMs) { return onLine(fit, cueMs); }).lines;
    return begun;
}

bool RunPass::fitCandidate(Run::Work& work) {
    setAsideWhatTheSpeechRefutes(work);
    const std::vector<std::pair<qint64, qint64>> points = Run::physicsPoints(work.phys);
    const Phys::LineFit line = Phys::fitLag(points);
    work.physFit = Run::Work::PhysFit{line.fit, line.why};
    if (!work.dead && points.size() >= 4 && (!line.fit || line.fit->residMs >= kDropMs)) {
        work.dead = true;
        step(QStringLiteral("  physics drop: ") + work.row.lang + u'#' + QString::number(work.row.rank) +
             QStringLiteral(" (") + leftPerceived(line.why, 60) + QStringLiteral(") \u2014 no more LLM"));
    }
    return proven(line.fit);
}

void RunPass::physicsVerdicts() {
    for (const Run::WorkRef& work : cands) {
        const std::optional<LagFit>& fit = work->physFit.fit;
        if (!fit || fit->residMs > kTightMs) continue;
        Judge::Verdict v;
        v.verdict = std::abs(fit->scale - 1) <= kMatchTolerance ? QStringLiteral("match") : QStringLiteral("rate-mismatch");
        timeByLine(v, *work, *fit, work->physFit.why);
        std::optional<double> strongest;
        for (const PhysicsMeasurement& m : work->phys) {
            if (m.usable) ++v.matched;
            if (m.r && (!strongest || *m.r > *strongest)) strongest = m.r;
        }
        v.meanScore = strongest.value_or(0);
        verdicts.insert(work->row.fileId, VerdictFit{v, fit});
    }
}

void RunPass::timeByLine(Judge::Verdict& verdict, const Run::Work& work, const LagFit& fit, const QString& why) {
    const auto [lo, hi] = Judge::firstSpokenCueMs(work.cues);
    verdict.cueRangeMs = QList<qint64>{Levels::truncated(lo), Levels::truncated(hi)};
    verdict.residMs = fit.residMs;
    verdict.timingWhy = why;
    verdict.uncertaintyMs.reset();
    verdict.worstCueMs.reset();
    verdict.settled = false;
    if (!proven(fit)) return;
    const std::optional<Phys::Bound> bound = Phys::lineBound(Run::physicsPoints(work.phys), fit, lo, hi);
    if (!bound) return;
    verdict.uncertaintyMs = bound->ms;
    verdict.worstCueMs = bound->atCueMs;
    verdict.timingWhy =
        QStringLiteral("\u00B1%1 ms worst-case over the whole film (physics %2)").arg(bound->ms).arg(why);
    verdict.settled = bound->ms <= kBoundMs;
}

QCoro::Task<void> RunPass::judgeRound(bool lineProven) {
    QList<Run::WorkRef> live;
    for (const Run::WorkRef& work : cands)
        if (lineProven ? proven(work->physFit.fit) : !work->dead) live.append(work);
    if (live.isEmpty() && !lineProven) live = cands;
    qsizetype judged = 0;
    for (const Run::WorkRef& work : live)
        judged += co_await judgeCandidate(work, lineProven);
    if (lineProven) {
        // The physics' verdicts stand; the rows only hold them to the windows it could not measure.
        if (judged > 0)
            step(QStringLiteral("  judge: ") + QString::number(judged) +
                 QStringLiteral(" window(s) the physics could not measure [") + ledger->backendSummary() +
                 u']');
        co_return;
    }
    const auto dead = std::count_if(cands.cbegin(), cands.cend(), [](const Run::WorkRef& w) { return w->dead; });
    QString line = QStringLiteral("  judge: ") + QString::number(live.size()) + QStringLiteral(" cands [") +
                   ledger->backendSummary() + u']';
    if (dead > 0) line += QStringLiteral(" (dead skipped: ") + QString::number(dead) + u')';
    step(line);

    for (const Run::WorkRef& work : live) {
        const auto [verdict, fit] = Judge::verdict(judgedRows(*work), Judge::firstSpokenCueMs(work->cues));
        const auto stored = verdicts.constFind(work->row.fileId);
        bool replace = stored == verdicts.cend();
        if (!replace) {
            const int now = Funnel::verdictRank(verdict.verdict);
            const int before = Funnel::verdictRank(stored->first.verdict);
            const qint64 storedUncertainty =
                stored->first.uncertaintyMs.value_or(std::numeric_limits<qint64>::max());
            replace = now > before ||
                      (now == before && verdict.uncertaintyMs && *verdict.uncertaintyMs < storedUncertainty);
        }
        if (replace) verdicts.insert(work->row.fileId, VerdictFit{verdict, fit});
    }
}

QCoro::Task<qsizetype> RunPass::judgeCandidate(Run::WorkRef work, bool unmeasuredOnly) {
    QList<EngineWindow> toJudge;
    for (const EngineWindow& window : transcripts) {
        const qint64 start = windowStart(window);
        if (work->parts.contains(start)) continue;
        if (unmeasuredOnly && work->phys.value(start).usable) continue;
        if (worthJudging(window) && !work->dead) {
            toJudge.append(window);
        } else {
            Judge::Row unusable;
            unusable.startS = window.startS;
            work->parts.insert(start, unusable);
        }
    }
    if (toJudge.isEmpty()) co_return 0;
    const bool sameLanguage = srcLang && *srcLang == ASR::asrLanguage(work->row.lang);
    TaskGroup<std::pair<qint64, Judge::Row>> group(int(toJudge.size()), token);
    for (const EngineWindow& window : toJudge)
        group.add([window, sameLanguage, cues = work->cues, keep = ledger, c = &clock](CancelToken t) {
            return judgeWindow(window, sameLanguage, cues, keep.get(), std::move(t), c);
        });
    const QList<std::pair<qint64, Judge::Row>> judged = co_await group.collect(token);
    for (const auto& [start, row] : judged)
        work->parts.insert(start, row);
    co_return toJudge.size();
}

QCoro::Task<std::pair<qint64, Judge::Row>> RunPass::judgeWindow(EngineWindow window, bool sameLanguage,
                                                                QList<EngineCue> cues, Ledger* ledger,
                                                                CancelToken token, Clock* clock) {
    const qint64 start = windowStart(window);
    if (sameLanguage) {
        // Word paths over every shift: on the thread pool.
        QFuture<Judge::Row> judged = QtConcurrent::run([window, cues] { return Judge::row(window, cues); });
        const Judge::Row row = co_await judged;
        co_return std::pair<qint64, Judge::Row>{start, row};
    }
    const std::optional<qint64> noLag;
    const Judge::Row row = co_await Judge::llmRow(cues, window, noLag, ledger, token, clock);
    co_return std::pair<qint64, Judge::Row>{start, row};
}

std::optional<Judge::Verdict> RunPass::refuted(const Run::Work& work, const VerdictFit& held) const {
    const std::optional<Refutation> r = refutation(work, held);
    if (!r) return std::nullopt;
    return r->verdict;
}

bool RunPass::heardAround(double filmMs) const {
    const auto around = [&](qint64 start, int windowS) {
        return double(start) * 1000 + kInsideMs <= filmMs &&
               filmMs <= double(start + windowS) * 1000 - kInsideMs;
    };
    const int windowS = geometry().windowS;
    return std::any_of(transcripts.cbegin(), transcripts.cend(),
                       [&](const EngineWindow& w) { return around(windowStart(w), w.durS); }) ||
           std::any_of(unspoken.cbegin(), unspoken.cend(),
                       [&](qint64 start) { return around(start, windowS); });
}

std::optional<qint64> RunPass::unconfirmedWindow(const Run::Work& work) const {
    if (srcLang && *srcLang != ASR::asrLanguage(work.row.lang)) return std::nullopt; // words cannot tell
    for (const EngineWindow& window : transcripts) {
        const qint64 start = windowStart(window);
        const auto measured = work.phys.constFind(start);
        if (measured == work.phys.cend() || !measured->usable || !worthJudging(window)) continue;
        const double lagMs = measured->lagS * 1000;
        const std::optional<double> said =
            wordsOff(Judge::segmentAnchors(work.cues, window, Levels::truncated(-lagMs), kNearS), 1.0, 0);
        if (!said || std::abs(*said - lagMs) > double(kTightMs)) return start;
    }
    return std::nullopt;
}

std::pair<double, double> RunPass::heardBy(qint64 start, int windowS) const {
    // All but the window's edges, except where the film itself begins or ends. The latest window a film
    // holds ends at its last whole second, short of a length with a fraction (an encoder's padding): it
    // hears the film to its end.
    const double endMs = dur * 1000, lastWholeMs = std::floor(dur) * 1000;
    const double from = double(start) * 1000, to = double(start + windowS) * 1000;
    return {start <= 0 ? from : from + kInsideMs, to >= lastWholeMs ? endMs : to - kInsideMs};
}

std::vector<std::pair<double, double>> RunPass::heardStretches(const QList<qint64>& alsoAt) const {
    std::vector<std::pair<double, double>> heard;
    for (const EngineWindow& window : transcripts)
        heard.push_back(heardBy(windowStart(window), window.durS));
    for (qint64 start : unspoken)
        heard.push_back(heardBy(start, geometry().windowS));
    for (qint64 start : alsoAt)
        heard.push_back(heardBy(start, geometry().windowS));
    std::sort(heard.begin(), heard.end());
    return heard;
}

bool RunPass::heardThrough(double fromMs, double toMs, const QList<qint64>& alsoAt) const {
    fromMs = std::max(fromMs, 0.0);
    toMs = std::min(toMs, dur * 1000);
    if (fromMs >= toMs) return true;
    double reached = fromMs;
    for (const auto& [from, to] : heardStretches(alsoAt)) {
        if (from > reached) break;
        reached = std::max(reached, to);
        if (reached >= toMs) return true;
    }
    return false;
}

QList<qint64> RunPass::windowsOver(double fromMs, double toMs) const {
    const Windows::Geometry g = geometry();
    toMs = std::min(toMs, dur * 1000);
    const std::vector<std::pair<double, double>> heard = heardStretches();
    auto next = heard.cbegin();
    double reached = std::max(fromMs, 0.0);
    QList<qint64> starts;
    for (;;) {
        for (; next != heard.cend() && next->first <= reached; ++next)
            reached = std::max(reached, next->second);
        if (reached >= toMs) break;
        // The next window's whole part begins where nothing was heard (or it starts at the film's start).
        const qint64 start =
            std::clamp<qint64>(qint64(std::floor((reached - kInsideMs) / 1000)), 0, g.lastStartS);
        const auto [from, until] = heardBy(start, g.windowS);
        if (from > reached || until <= reached) break; // no window reaches further
        starts.append(start);
        reached = until;
    }
    return starts;
}

std::optional<qint64> RunPass::endLine(const Run::Work& work, const LagFit& fit, bool atStart) const {
    QList<EngineCue> lines;
    for (const EngineCue& cue : work.cues)
        if (findable(cue)) lines.append(cue);
    if (!atStart) std::reverse(lines.begin(), lines.end());
    for (const EngineCue& line : lines) {
        // A line no window was heard saying, where a window heard the place the timing puts it, is one
        // nobody speaks (a caption, a credit): the file's end is the next line in.
        const double at = onLine(fit, line.startMs);
        if (foundAnywhere(work, line.startMs) || !heardThrough(at - double(kTightMs), at + double(kTightMs)))
            return line.startMs;
    }
    return std::nullopt;
}

RunPass::EndHearing RunPass::endHearing(const Run::Work& work, const LagFit& fit, bool atStart,
                                        const QList<qint64>& alsoAt) const {
    // The words of a file in another language than the film's never meet what was heard: its lines are
    // known only by where speech was heard.
    if (srcLang && *srcLang != ASR::asrLanguage(work.row.lang)) return endHearingAcross(work, fit, atStart, alsoAt);
    QList<EngineCue> lines;
    for (const EngineCue& cue : work.cues)
        if (findable(cue)) lines.append(cue);
    if (lines.isEmpty()) return {true};
    if (!atStart) std::reverse(lines.begin(), lines.end());
    const double tightMs = double(kTightMs);
    const auto placed = [&](qint64 cueMs) { return onLine(fit, cueMs); };
    const auto heardThere = [&](double fromMs, double toMs) { return heardThrough(fromMs, toMs, alsoAt); };

    // What was heard, in film ms.
    struct Said {
        double fromMs, toMs;
        QString text;
    };
    std::vector<Said> said;
    for (const EngineWindow& window : transcripts)
        for (const EngineWindow::Segment& segment : window.segments)
            said.push_back({(window.startS + segment.startS) * 1000, (window.startS + segment.endS) * 1000,
                            segment.text});
    const auto within = [](const Said& s, double fromMs, double toMs) {
        return s.toMs > fromMs && s.fromMs < toMs;
    };
    // Speech whose words are the file's lines the timing puts about it.
    const auto theFiles = [&](const Said& s) {
        const QStringList heard = Judge::words(s.text);
        const QSet<QString> words(heard.cbegin(), heard.cend());
        if (words.isEmpty()) return true; // nothing its words could tell
        QSet<QString> written;
        for (const EngineCue& cue : work.cues)
            if (Phys::isSpoken(cue.text) && placed(cue.endMs) >= s.fromMs - tightMs &&
                placed(cue.startMs) <= s.toMs + tightMs)
                for (const QString& word : Judge::words(cue.text))
                    written.insert(word);
        return 3 * QSet<QString>(words).intersect(written).size() >= 2 * words.size();
    };
    const double reach = geometry().windowS / 3.0 * 1000;
    const EngineCue& outer = lines.first();
    const double endMs = dur * 1000;
    // How far in the places of the lines passed over reach that no window heard: the stretch the end is
    // heard through reaches them too.
    std::optional<double> unheardIn;
    for (qsizetype index = 0; index < lines.size(); ++index) {
        const EngineCue& line = lines[index];
        const double at = placed(line.startMs);
        if (heardOnTheLine(transcripts, work.cues, fit, line.startMs)) {
            if (index == 0) return {true};
            // Beyond the outermost line the file holds (where another cut's lines would be heard) to this
            // line, all that was heard must be the file's there: the lines passed over on the way in are
            // no one's only if nothing else was said about them.
            const double from = atStart ? placed(outer.startMs) - reach : placed(line.endMs) + tightMs;
            const double to = atStart ? at - tightMs : placed(outer.endMs) + reach;
            // Lines passed over were nobody's only if the film was heard where another cut would have them:
            // all of it from its own start (or end) to this line, where such a file's lines before (or
            // after) its cut are spoken, however far in that lies. Speech heard there that is not the
            // file's says the lines passed over are spoken elsewhere.
            const double stretchFrom = atStart ? 0 : std::min(from, unheardIn.value_or(from));
            const double stretchTo = atStart ? std::max(to, unheardIn.value_or(to)) : endMs;
            if (!heardThere(stretchFrom, stretchTo)) return {false, std::pair{stretchFrom, stretchTo}};
            return {std::none_of(said.cbegin(), said.cend(), [&](const Said& s) {
                return within(s, stretchFrom, stretchTo) && !theFiles(s);
            })};
        }
        // Not heard where the timing puts it. Heard elsewhere, the line is spoken: the file begins or ends
        // otherwise than the film. Heard nowhere though its place was heard, nobody speaks it. Its place not
        // heard, the end is heard only once it is, with the film beyond it.
        if (foundAnywhere(work, line.startMs)) return {false};
        const double from = at - tightMs, to = placed(line.endMs) + tightMs;
        if (!heardThere(from, to))
            unheardIn = atStart ? std::max(to, unheardIn.value_or(to)) : std::min(from, unheardIn.value_or(from));
    }
    return {false};
}

RunPass::EndHearing RunPass::endHearingAcross(const Run::Work& work, const LagFit& fit, bool atStart,
                                              const QList<qint64>& alsoAt) const {
    // A caption or a credit, known by its words, neither proves nor refutes an end, nor places the windows
    // it is heard by.
    QList<EngineCue> lines = withoutCreditsAndCaptions(spokenLines(work));
    if (lines.isEmpty()) return {true};
    std::stable_sort(lines.begin(), lines.end(),
                     [](const EngineCue& a, const EngineCue& b) { return a.startMs < b.startMs; });
    const auto placed = [&](qint64 cueMs) { return onLine(fit, cueMs); };
    const auto heardThere = [&](double fromMs, double toMs) { return heardThrough(fromMs, toMs, alsoAt); };
    const double tightMs = double(kTightMs), reach = geometry().windowS / 3.0 * 1000;

    // The place of the file's outermost line and the film beyond it, where another cut's lines would be
    // heard, come first.
    const EngineCue& outer = atStart ? lines.first() : lines.last();
    const double from = atStart ? placed(outer.startMs) - reach : placed(outer.startMs) - tightMs;
    const double to = atStart ? placed(outer.endMs) + tightMs : placed(outer.endMs) + reach;
    if (!heardThere(from, to)) return {false, std::pair{from, to}};

    // Then the file's lines and the speech heard as far in as the film was heard without a break, and all
    // the speech heard beyond: the file's end must stand on the speech there, clearly better than moved.
    const auto [heardFrom, heardTo] = heardRun(atStart ? to : from, alsoAt);
    std::vector<EndProof::Span> places;
    for (const EngineCue& line : lines)
        places.push_back({placed(line.startMs), placed(line.endMs)});
    // Windows overlap: speech two of them heard is one line's, begun once.
    std::vector<EndProof::Span> speech;
    struct Said {
        EndProof::Span span;
        qsizetype window;
    };
    std::vector<Said> heard;
    for (qsizetype w = 0; w < transcripts.size(); ++w)
        for (const EngineWindow::Segment& segment : transcripts[w].segments) {
            const double at = (transcripts[w].startS + segment.startS) * 1000;
            if (atStart ? at <= heardTo : at >= heardFrom)
                heard.push_back({{at, (transcripts[w].startS + segment.endS) * 1000}, w});
        }
    std::sort(heard.begin(), heard.end(),
              [](const Said& a, const Said& b) { return a.span.fromMs < b.span.fromMs; });
    std::vector<bool> kept;
    for (size_t i = 0; i < heard.size(); ++i) {
        bool twice = false;
        for (size_t j = i; j-- > 0 && heard[i].span.fromMs - heard[j].span.fromMs <= kBeginsMs;)
            twice = twice || (kept[j] && heard[j].window != heard[i].window);
        kept.push_back(!twice);
        if (!twice) speech.push_back(heard[i].span);
    }
    const EndProof::Proof proof = atStart ? EndProof::firstEnd(places, speech, heardTo)
                                          : EndProof::lastEnd(places, speech, heardFrom);
    if (!proof.proven) {
        // The end is weighed by the lines heard about it: where the stretch heard holds few of them (a
        // window over the last line alone), hearing the lines further in may tell.
        const size_t end = proof.endLine.value_or(atStart ? 0 : places.size() - 1);
        const size_t inner = atStart ? std::min(places.size() - 1, end + EndProof::kRhythmLines - 1)
                                     : end - std::min(end, EndProof::kRhythmLines - 1);
        const double endAt = places[end].fromMs, innerAt = places[inner].fromMs;
        const double wanted = atStart ? std::min(endAt + EndProof::kRhythmMs, innerAt)
                                      : std::max(endAt - EndProof::kRhythmMs, innerAt);
        if (atStart ? heardTo < wanted : heardFrom > wanted)
            return {false, atStart ? std::pair{heardTo, wanted} : std::pair{wanted, heardFrom}, true};
        return {false};
    }
    // A window heard about the end whose own lag lies seconds from the timing says the file's lines there
    // lie elsewhere: evidence against the end, whatever the speech's beginnings allow.
    const EngineCue& line = lines[qsizetype(*proof.endLine)];
    const double endAt = placed(line.startMs);
    for (const EngineWindow& window : transcripts) {
        const qint64 start = windowStart(window);
        const auto [windowFrom, windowTo] = heardBy(start, window.durS);
        if (atStart ? windowFrom > endAt + EndProof::kRhythmMs : windowTo < endAt - EndProof::kRhythmMs)
            continue;
        const auto measured = work.phys.constFind(start);
        if (measured == work.phys.cend() || !measured->usable) continue;
        const double cueMs = double(measured->anchorCueMs);
        if (std::abs(measured->lagS * 1000 - (onLine(fit, measured->anchorCueMs) - cueMs)) >=
            EndProof::kLeastShiftMs)
            return {false};
    }
    return {true};
}

std::pair<double, double> RunPass::heardRun(double aroundMs, const QList<qint64>& alsoAt) const {
    std::optional<std::pair<double, double>> run;
    const auto holds = [&] { return run && run->first <= aroundMs && aroundMs <= run->second; };
    for (const auto& [from, to] : heardStretches(alsoAt)) { // in order of their beginnings
        if (run && from <= run->second) {
            run->second = std::max(run->second, to);
            continue;
        }
        if (holds()) break;
        run = std::pair{from, to};
    }
    if (holds()) return *run;
    return {aroundMs, aroundMs};
}

bool RunPass::endHeard(const Run::Work& work, const LagFit& fit, bool atStart) const {
    return endHearing(work, fit, atStart).heard;
}

std::optional<QString> RunPass::endNotHeard(const Run::Work& work, const LagFit& fit) const {
    const bool first = endHeard(work, fit, true);
    const bool last = endHeard(work, fit, false);
    if (first && last) return std::nullopt;
    if (!first && !last)
        return QStringLiteral("its first and last lines not heard where the timing puts them");
    return QStringLiteral("its %1 line not heard where the timing puts it")
        .arg(first ? QStringLiteral("last") : QStringLiteral("first"));
}

QList<qint64> RunPass::stretchesWanted(const Run::Work& work, const LagFit& fit,
                                       QList<qint64>* further) const {
    QList<qint64> wanted;
    for (const bool atStart : {true, false}) {
        const EndHearing end = endHearing(work, fit, atStart);
        if (end.heard || !end.unheard) continue;
        const QList<qint64> spots = windowsOver(end.unheard->first, end.unheard->second);
        // Only where hearing it, and nothing against the end there, would have the end heard; lines further
        // in are heard for what they may tell.
        if (spots.isEmpty() || (!end.further && !endHearing(work, fit, atStart, wanted + spots).heard))
            continue;
        for (qint64 spot : spots)
            if (!wanted.contains(spot)) {
                wanted.append(spot);
                if (end.further && further) further->append(spot);
            }
    }
    return wanted;
}

std::optional<RunPass::Refutation> RunPass::refutation(const Run::Work& work, const VerdictFit& held) const {
    const auto& [verdict, fit] = held;
    if (verdict.verdict != QLatin1String("match") && verdict.verdict != QLatin1String("rate-mismatch"))
        return std::nullopt;
    const auto cut = [](QString why, Refutation::RestsOn restsOn = Refutation::RestsOn::Other) {
        Refutation r;
        r.verdict.verdict = QStringLiteral("different-cut");
        r.verdict.timingWhy = std::move(why);
        r.restsOn = restsOn;
        return r;
    };
    const std::vector<std::pair<qint64, qint64>> points = Run::physicsPoints(work.phys);
    const Phys::LineFit line = Phys::fitLag(points);
    if (line.fit && line.fit->residMs <= kTightMs) {
        // Every window the physics measured sits on the line, as a whole. The words say where the file
        // puts each line a window heard: a window over a cut hears some of them seconds off the line,
        // whether the physics measured it by its other part or could not measure it at all.
        for (const EngineWindow& window : transcripts) {
            const qint64 start = windowStart(window);
            const std::optional<Stray> stray = strayLines(work.wordAnchors.value(start), *line.fit);
            if (!stray) continue;
            return cut(QStringLiteral("window %1 hears %2 lines %3 s off the physics line")
                           .arg(clockTime(start))
                           .arg(stray->lines)
                           .arg(stray->offMs / 1000, 0, 'f', 1),
                       Refutation::RestsOn::LinesOff);
        }
        // The file's own first and last lines are where it begins and ends: heard seconds off the line, and
        // not where the line puts them though a window heard that place, the file begins or ends otherwise
        // than the film, as another cut does just after the opening lines or just before the closing
        // ones. A line heard there as well is only heard twice (a listener repeats a line over the silence
        // or music after it). One line is all it rests on: such a refutation is no verdict on the film.
        for (const bool atStart : {true, false}) {
            const std::optional<qint64> end = endLine(work, *line.fit, atStart);
            if (!end || !heardAround(onLine(*line.fit, *end))) continue;
            if (heardOnTheLine(transcripts, work.cues, *line.fit, *end)) continue;
            for (const EngineWindow& window : transcripts) {
                const qint64 start = windowStart(window);
                for (const Judge::Anchor& a : work.wordAnchors.value(start)) {
                    const double offMs = double(a.audioMs) - onLine(*line.fit, a.cueMs);
                    if (a.cueMs != *end || std::abs(offMs) <= kAgreeMs) continue;
                    return cut(QStringLiteral("window %1 hears the file's %2 line %3 s off the physics line")
                                   .arg(clockTime(start))
                                   .arg(atStart ? QStringLiteral("first") : QStringLiteral("last"))
                                   .arg(offMs / 1000, 0, 'f', 1),
                               Refutation::RestsOn::OneEndLine);
                }
            }
        }
        // A window whose words only the model could pair says it by the anchor of its row. (Lines found by
        // their words say it better: further than the row's anchors reach.)
        for (const EngineWindow& window : transcripts) {
            const qint64 start = windowStart(window);
            if (work.phys.value(start).usable || !work.wordAnchors.value(start).empty()) continue;
            const auto row = work.parts.constFind(start);
            if (row == work.parts.cend()) continue;
            const std::optional<double> off = offLine(*row, *line.fit);
            if (!off || std::abs(*off) <= kAgreeMs) continue;
            return cut(QStringLiteral("window %1 anchored %2 s off the physics line")
                           .arg(clockTime(start))
                           .arg(*off / 1000, 0, 'f', 1));
        }
        // A proven line at the film's own rate is the physics' own verdict. One that needs a rate is held to
        // the words like any line short of proof: windows measured off the file's true lag (beyond the
        // search, or half music) draw a false rate as readily as a true one, and the words say which.
        if (proven(line.fit) && std::abs(line.fit->scale - 1) <= kMatchTolerance) return std::nullopt;
    } else if (points.size() >= 2) {
        // Lags seconds apart that no plausible line joins: the file's dialogue is laid out otherwise than
        // the film's somewhere between those windows, as in another cut; whatever the words say.
        const auto [lowest, highest] = std::minmax_element(
            points.cbegin(), points.cend(), [](const auto& a, const auto& b) { return a.second < b.second; });
        const qint64 scatter = highest->second - lowest->second;
        if (scatter > kTightMs)
            return cut(QStringLiteral("physics scatter \u00B1%1 ms between windows").arg(scatter));
    }

    // The words of another film can meet a window's words anywhere; this film's lines meet them where
    // they are spoken, in nearly every window judged: by its row's anchors, or by the window's own lines
    // found among the cues (which reach further than the row's, as far as a long film's drift).
    qsizetype judged = 0, anchored = 0;
    for (const EngineWindow& window : transcripts) {
        const qint64 start = windowStart(window);
        const auto row = work.parts.constFind(start);
        if (row == work.parts.cend() || !row->usable) continue;
        ++judged;
        if (!fit) continue;
        const std::optional<double> off = offLine(*row, *fit);
        const std::optional<double> said =
            wordsOff(work.wordAnchors.value(start), fit->scale, double(fit->offsetMs));
        if ((off && std::abs(*off) <= kAgreeMs) || (said && std::abs(*said) <= kAgreeMs)) ++anchored;
    }
    if (3 * anchored >= 2 * judged) return std::nullopt;
    Refutation none;
    none.verdict.verdict = QStringLiteral("no-match");
    none.verdict.timingWhy =
        QStringLiteral("only %1 of %2 judged windows anchored").arg(anchored).arg(judged);
    return none;
}

bool RunPass::cutOnTwoWindows(const Run::Work& work, const Judge::Verdict& verdict) {
    if (verdict.verdict != QLatin1String("different-cut")) return false;
    const std::vector<std::pair<qint64, qint64>> points = Run::physicsPoints(work.phys);
    return points.size() == 2 && !Phys::fitLag(points).fit;
}

void RunPass::refute(const Run::Work& work, const Refutation& refuted) {
    verdicts.insert(work.row.fileId, VerdictFit{refuted.verdict, std::nullopt});
    refutedAtTheEnds.remove(work.row.fileId);
    refutedByLinesOff.remove(work.row.fileId);
    if (refuted.restsOn == Refutation::RestsOn::OneEndLine)
        refutedAtTheEnds.insert(work.row.fileId, refuted.verdict);
    if (refuted.restsOn == Refutation::RestsOn::LinesOff)
        refutedByLinesOff.insert(work.row.fileId, refuted.verdict);
}

void RunPass::holdVerdictsToWhatWasHeard() {
    for (const Run::WorkRef& work : cands) {
        const auto held = verdicts.constFind(work->row.fileId);
        if (held == verdicts.cend()) continue;
        if (const std::optional<Refutation> instead = refutation(*work, *held)) refute(*work, *instead);
    }
}

void RunPass::decideNext(const VerdictFit& top) {
    const qsizetype heard = transcripts.size() + unspoken.size();
    if (elapsedSeconds() > kJobDeadlineS) {
        step(QStringLiteral("  job deadline reached \u2014 deciding on the ") + QString::number(heard) +
             QStringLiteral(" window(s) already paid for"));
        batch.clear();
        return;
    }
    const Judge::Verdict& verdict = top.first;
    const bool identified =
        verdict.verdict == QLatin1String("match") || verdict.verdict == QLatin1String("rate-mismatch");
    if (identified && verdict.settled) {
        step(QStringLiteral("  timeline proven \u2014 no more audio"));
        batch.clear();
        return;
    }
    if (heard < kWindowBudget) {
        if (identified)
            step(QStringLiteral("  identity settled, timing NOT (") + verdict.timingWhy +
                 QStringLiteral(") \u2014 aiming the next window at the weak end"));
        nextSpots();
        // Budget left and the timing not proven: windows nearer those heard still hear film no window has,
        // which beats shipping a timing no line proves.
        if (identified && batch.isEmpty()) nextSpots(kNearGapS);
        return;
    }
    step(QStringLiteral("  window budget spent (") + QString::number(heard) + QStringLiteral(") \u2014 shipping with ") +
         verdict.timingWhy);
    batch.clear();
}

void RunPass::nextSpots(std::optional<int> gapS) {
    QSet<qint64> heard = unspoken;
    for (const EngineWindow& window : transcripts)
        heard.insert(windowStart(window));
    batch = Windows::planSpots(heard, focus(), spots, kLaterSpots, dur, gapS);
    QSet<qint64> chosen;
    for (const Windows::Spot& spot : batch)
        chosen.insert(spot.startS);
    spots.removeIf([&](const Windows::Spot& spot) { return chosen.contains(spot.startS); });
}

std::optional<Windows::Focus> RunPass::focus() const {
    if (!best || !best->cueRangeMs || best->cueRangeMs->size() < 2 || !bestFit) return std::nullopt;
    return Windows::Focus{*bestFit, best->cueRangeMs->at(0), best->cueRangeMs->at(1), best->worstCueMs};
}

} // namespace qm
