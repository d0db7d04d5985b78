/*
 * Decides whether a candidate subtitle fits a film by comparing transcribed audio with cue text.
 * row() slides one transcript window over the cues to find the offset at which most of its words
 * occur, then sharpens that offset with anchors, which pair single segments with single cues.
 * verdict() keeps the convincing rows of a candidate and uses fitLine() to tell a constant lag
 * from a differing playback rate or a different cut. Transcript and cue text both pass through
 * words(), so they are compared in the same lower-case form.
 */
#include "subtitles/judge/Judge.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

#include "subtitles/judge/Levels.h"

namespace qm::Judge {

namespace {

// Expects lower-cased input. Letters outside a-z end a run, so "café" yields "caf", while "don't"
// stays one word.
const QRegularExpression& wordPattern() {
    static const QRegularExpression pattern(QStringLiteral("[a-z0-9']+"));
    return pattern;
}

// words() drops anything under three characters before it looks here, so only the longer entries,
// such as "the" or "they", change its result.
const QSet<QString>& stopWords() {
    static const QSet<QString> words = [] {
        QSet<QString> set;
        for (const char* w : {"the", "a",   "an", "and", "or", "but",  "of",   "to",   "in",  "is", "it",
                              "you", "i",   "he", "she", "we", "they", "that", "this", "for", "on", "with",
                              "was", "are", "be", "as",  "at", "not",  "have", "do",   "so"})
            set.insert(QString::fromLatin1(w));
        return set;
    }();
    return words;
}

// The cues as the judge reads them: their times, whether they are speech, and their distinct words,
// worked out once per call rather than once per shift or segment.
struct PreparedCue {
    qint64 startMs = 0;
    qint64 endMs = 0;
    bool spoken = false;
    QSet<QString> words;
};

// Keeps one entry per cue in the same order, non-speech cues included with an empty word set,
// because row() pairs its own per-cue vector with this one by index.
std::vector<PreparedCue> prepare(const QList<EngineCue>& cues) {
    std::vector<PreparedCue> out;
    out.reserve(size_t(cues.size()));
    for (const auto& cue : cues) {
        PreparedCue p{cue.startMs, cue.endMs, !isNonSpeechCue(cue.text), {}};
        if (p.spoken) {
            const QStringList list = words(cue.text);
            p.words = QSet<QString>(list.begin(), list.end());
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Scores each segment against the cues starting within spanS seconds of its expected cue time.
// shiftMs is cue time minus film time, the opposite sign to the shift inside row().
std::vector<Anchor> anchorsOf(const std::vector<PreparedCue>& cues, const EngineWindow& window,
                              qint64 shiftMs, double spanS) {
    std::vector<Anchor> anchors;
    const double reach = spanS * 1000;
    for (const auto& segment : window.segments) {
        const QStringList list = words(segment.text);
        const QSet<QString> said(list.begin(), list.end());
        // One or two distinct words would match too many cues by chance to place a segment.
        if (said.size() < 3) continue;
        // Segment times count from the window's start: a segment at 12.5 s in a window at 600 s
        // lies at 612500 ms of film time.
        const qint64 audioMs = Levels::truncated((window.startS + segment.startS) * 1000);
        const qint64 probe = audioMs + shiftMs;
        std::optional<double> best;
        qint64 bestStart = 0;
        double second = 0;
        for (const auto& cue : cues) {
            if (std::abs(double(cue.startMs - probe)) > reach || !cue.spoken || cue.words.isEmpty()) continue;
            qsizetype common = 0;
            for (const auto& w : said)
                common += cue.words.contains(w);
            // Shared words over all distinct words of both sides: 4 said, 5 in the cue and 3
            // shared give 3 / (4 + 5 - 3) = 0.5. Extra words on either side lower the score, so a
            // long cue does not win merely by containing more.
            const double jaccard = double(common) / double(said.size() + cue.words.size() - common);
            if (!best || jaccard > *best) {
                // The old best becomes the runner-up. A cue that ties with the best lands in the
                // else branch and makes second equal to it, which rules the segment out below.
                second = best.value_or(0);
                best = jaccard;
                bestStart = cue.startMs;
            } else {
                second = std::max(second, jaccard);
            }
        }
        // The best cue must also score at least 1.5 times the runner-up: 0.5 passes against 0.33
        // but not against 0.34. A line repeated within reach therefore gives no anchor instead of
        // an arbitrary one.
        if (best && *best >= 0.34 && second * 1.5 <= *best) anchors.push_back({audioMs, bestStart});
    }
    return anchors;
}

// Returns either no anchors or at least three, which row() relies on when it takes medians. The
// wide pass assumes no lag, so cues starting more than 90 s from the segment's film time are not
// found here.
std::vector<Anchor> refined(const std::vector<PreparedCue>& cues, const EngineWindow& window) {
    std::vector<Anchor> wide = anchorsOf(cues, window, 0, 90);
    if (wide.size() < 3) return {};
    std::vector<double> offsets;
    for (const auto& a : wide)
        offsets.push_back(double(a.cueMs - a.audioMs));
    // The median keeps a few wrongly paired segments from pulling the centre of the narrow pass
    // away.
    const qint64 shift = Levels::truncated(Levels::median(std::move(offsets)));
    std::vector<Anchor> narrow = anchorsOf(cues, window, shift, 8);
    return narrow.size() < 3 ? wide : narrow;
}

} // namespace

QStringList words(const QString& text) {
    QStringList out;
    const QString lower = text.toLower();
    auto it = wordPattern().globalMatch(lower);
    while (it.hasNext()) {
        const QString word = it.next().captured(0);
        if (word.size() < 3 || stopWords().contains(word)) continue;
        out.append(word);
    }
    return out;
}

QString cueText(const QList<EngineCue>& cues, double fromMs, double toMs) {
    QStringList kept;
    for (const auto& cue : cues)
        if (fromMs <= double(cue.endMs) && toMs >= double(cue.startMs) && !isNonSpeechCue(cue.text))
            kept.append(cue.text);
    return kept.join(u' ');
}

// The list must already be in the form words() yields, since entries are compared as they stand.
// For door, door, open against "open the window" the result is 1/3: each repeat counts in the
// total.
double overlap(const QStringList& list, const QString& text) {
    if (list.isEmpty()) return 0;
    const QStringList found = words(text);
    const QSet<QString> set(found.begin(), found.end());
    if (set.isEmpty()) return 0;
    qsizetype hits = 0;
    for (const auto& w : list)
        hits += set.contains(w);
    return double(hits) / double(list.size());
}

int searchSpanS(bool lagKnown, double startS) {
    if (lagKnown) return 60;
    // A window at 3000 s gets 180 + 240 = 420 s, and the cap is reached at 6000 s. A negative
    // start counts as 0.
    return int(std::min(std::max(startS, 0.0) * 0.06 + 240, double(kFarthestSearchS)));
}

std::vector<Anchor> segmentAnchors(const QList<EngineCue>& cues, const EngineWindow& window, qint64 shiftMs,
                                   double spanS) {
    return anchorsOf(prepare(cues), window, shiftMs, spanS);
}

std::vector<Anchor> refineAnchors(const QList<EngineCue>& cues, const EngineWindow& window) {
    return refined(prepare(cues), window);
}

// Works in two stages: a word-share search that gives a score and a coarse offset, then anchors
// that replace the offset when enough are found. Without them the row stays usable but has no
// pairs, and verdict() treats such rows differently.
Row row(const EngineWindow& window, const QList<EngineCue>& cues, std::optional<qint64> lagMs) {
    Row result;
    result.startS = window.startS;
    const QStringList said = words(window.text);
    // With so few words a share means little, so the row stays unusable and carries only its
    // start.
    if (said.size() < 12) return result;

    // The window's distinct words with how often each was said; a shift's score is the share of the
    // said words that the cues in reach hold.
    QHash<QString, int> index;
    std::vector<qsizetype> counts;
    for (const auto& w : said) {
        const auto it = index.constFind(w);
        if (it != index.constEnd()) {
            ++counts[size_t(*it)];
        } else {
            index.insert(w, int(counts.size()));
            counts.push_back(1);
        }
    }
    const std::vector<PreparedCue> prepared = prepare(cues);
    // Holds, for each cue, the slots in counts of the window words it contains, so the shift loop
    // below works on integers and hashes no strings.
    std::vector<std::vector<int>> cueVocabulary(prepared.size());
    for (size_t i = 0; i < prepared.size(); ++i)
        for (const auto& w : prepared[i].words)
            if (const auto it = index.constFind(w); it != index.constEnd()) cueVocabulary[i].push_back(*it);

    const int span = searchSpanS(lagMs.has_value(), window.startS);
    // The lag is cue minus film in milliseconds, the shift film minus cue in seconds, hence the
    // negative divisor: a lag of 4000 centres the search on -4.
    const qint64 centre = lagMs ? qint64(std::round(double(*lagMs) / -1000.0)) : 0;
    std::vector<std::pair<qint64, double>> scores;
    std::vector<char> present(counts.size());
    double best = 0;
    for (qint64 shift = centre - span; shift <= centre + span; shift += 2) {
        // Subtracting the shift turns film time into cue time: at shift -4 a window starting at
        // 600 s reads cues from 604 s on.
        const double fromMs = window.startS * 1000 - double(shift) * 1000;
        const double toMs = (window.startS + window.durS) * 1000 - double(shift) * 1000;
        // Flags are reset for each shift and set at most once per word, so a word found in several
        // cues still adds only its own count to the hits.
        std::fill(present.begin(), present.end(), char(0));
        for (size_t i = 0; i < prepared.size(); ++i) {
            const auto& cue = prepared[i];
            if (!cue.spoken || fromMs > double(cue.endMs) || toMs < double(cue.startMs)) continue;
            for (int v : cueVocabulary[i])
                present[size_t(v)] = 1;
        }
        qsizetype hits = 0;
        for (size_t v = 0; v < counts.size(); ++v)
            if (present[v]) hits += counts[v];
        const double score = double(hits) / double(said.size());
        scores.emplace_back(shift, score);
        best = std::max(best, score);
    }
    // Of the shifts nearly as good as the best, the smallest: a subtitle is more often right than far off.
    qint64 chosen = 0;
    if (best > 0) {
        std::optional<qint64> nearest;
        // With a best of 0.50 the bar is 0.46, so shift -2 scoring 0.47 is preferred to shift 40
        // scoring 0.50. The best shift itself clears the bar, so nearest is set after the loop.
        for (const auto& [shift, score] : scores)
            if (score >= 0.92 * best && (!nearest || std::abs(shift) < std::abs(*nearest))) nearest = shift;
        chosen = *nearest;
    }
    result.usable = true;
    result.score = std::round(best * 1000) / 1000;
    result.offsetMs = -chosen * 1000;

    const std::vector<Anchor> anchors = refined(prepared, window);
    if (anchors.size() < 3) return result;
    std::vector<double> d;
    for (const auto& a : anchors)
        d.push_back(double(a.cueMs - a.audioMs));
    const double m = Levels::median(d);
    std::vector<Anchor> used;
    // Drops anchors more than 3 s from the median offset, as likely mispairings. If fewer than
    // three remain, there is no clear cluster and all of them are used again.
    for (size_t i = 0; i < anchors.size(); ++i)
        if (std::abs(d[i] - m) <= 3000) used.push_back(anchors[i]);
    if (used.size() < 3) {
        used = anchors;
        result.offsetMs = Levels::truncated(m);
    } else {
        std::vector<double> usedD;
        for (const auto& a : used)
            usedD.push_back(double(a.cueMs - a.audioMs));
        result.offsetMs = Levels::truncated(Levels::median(std::move(usedD)));
    }
    std::vector<double> audio, cue;
    for (const auto& a : used) {
        audio.push_back(double(a.audioMs));
        cue.push_back(double(a.cueMs));
    }
    result.pairs = qint64(used.size());
    // The two medians are taken separately and may come from different anchors, so their
    // difference need not equal offsetMs. They give verdict() one representative point per window.
    result.anchorAudioMs = Levels::truncated(Levels::median(std::move(audio)));
    result.anchorCueMs = Levels::truncated(Levels::median(std::move(cue)));
    return result;
}

// First and last go by list order, not by time, so the span is right only for cues sorted by time.
std::pair<double, double> firstSpokenCueMs(const QList<EngineCue>& cues) {
    if (cues.isEmpty()) return {0, 0};
    const EngineCue* first = nullptr;
    const EngineCue* last = nullptr;
    for (const auto& cue : cues) {
        if (isNonSpeechCue(cue.text)) continue;
        if (!first) first = &cue;
        last = &cue;
    }
    if (!first) {
        first = &cues.first();
        last = &cues.last();
    }
    return {double(first->startMs), double(last->endMs)};
}

std::optional<LineFit> fitLine(const std::vector<std::pair<double, double>>& points) {
    const size_t n = points.size();
    // The residual error divides by n - 2, so two points would leave nothing to estimate it from.
    if (n < 3) return std::nullopt;
    double mx = 0, my = 0;
    for (const auto& [x, y] : points) {
        mx += x;
        my += y;
    }
    mx /= double(n);
    my /= double(n);
    double sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) {
        sxx += (x - mx) * (x - mx);
        sxy += (x - mx) * (y - my);
    }
    if (sxx <= 0) return std::nullopt;
    LineFit fit;
    fit.slope = sxy / sxx;
    fit.intercept = my - fit.slope * mx;
    double squares = 0, worst = 0;
    for (const auto& [x, y] : points) {
        const double r = y - (fit.intercept + fit.slope * x);
        squares += r * r;
        worst = std::max(worst, std::abs(r));
    }
    fit.n = qint64(n);
    // Never trust a line closer than a quarter second: cue times themselves are that rough.
    fit.residualError = std::max(250.0, std::sqrt(squares / double(n - 2)));
    fit.meanX = mx;
    fit.sxx = sxx;
    // Points bunched in x give a small sxx and a large slope error. Perfect points at 0, 1000 and
    // 2000 ms still get 250 / sqrt(2000000), about 0.18, because of the floor.
    fit.slopeError = fit.residualError / std::sqrt(sxx);
    fit.worstResidual = Levels::truncated(worst);
    return fit;
}

// Tests run from least to most evidence: too few rows, no line, a rate difference, a constant lag,
// and otherwise a different cut. The rate test precedes the flat match because a slight drift can
// also keep the offsets close together.
std::pair<Verdict, std::optional<LagFit>> verdict(const QList<Row>& rows,
                                                  std::optional<std::pair<double, double>> range) {
    qsizetype usable = 0;
    QList<Row> anchors;
    for (const auto& row : rows) {
        if (!row.usable) continue;
        ++usable;
        // Rows without pairs are admitted on score alone. They count towards matched, meanScore
        // and the spread, but not towards the fitted line.
        if (row.score && row.offsetMs && *row.score >= 0.3 && (!row.pairs || *row.pairs >= 3))
            anchors.append(row);
    }
    QList<Row> pairAnchors;
    for (const auto& row : anchors)
        if (row.pairs) pairAnchors.append(row);

    Verdict v;
    if (usable < 2 || anchors.size() < 2) {
        v.verdict = usable < 2 ? QStringLiteral("no-audio") : QStringLiteral("no-match");
        return {v, std::nullopt};
    }

    std::vector<double> offsets;
    double scoreSum = 0;
    for (const auto& row : anchors) {
        offsets.push_back(double(*row.offsetMs));
        scoreSum += *row.score;
    }
    const qint64 med = Levels::truncated(Levels::median(offsets));
    double spread = 0;
    for (double o : offsets)
        spread = std::max(spread, std::abs(o - double(med)));
    v.matched = anchors.size();
    v.meanScore = std::round(scoreSum / double(anchors.size()) * 1000) / 1000;

    std::vector<std::pair<double, double>> points;
    for (const auto& row : pairAnchors.isEmpty() ? anchors : pairAnchors) {
        // Points are cue time against film time, so the slope is film time per unit of cue time.
        // Rows lacking anchor times use the window's start, with the offset added for the cue
        // side.
        const double x = row.anchorCueMs
                             ? double(*row.anchorCueMs)
                             : double(Levels::truncated(row.startS * 1000 + double(*row.offsetMs)));
        const double y =
            row.anchorAudioMs ? double(*row.anchorAudioMs) : double(Levels::truncated(row.startS * 1000));
        points.emplace_back(x, y);
    }
    double minX = points.front().first, maxX = minX;
    for (const auto& p : points) {
        minX = std::min(minX, p.first);
        maxX = std::max(maxX, p.first);
    }
    const auto [lo, hi] = range.value_or(std::pair{minX, maxX});
    v.cueRangeMs = QList<qint64>{Levels::truncated(lo), Levels::truncated(hi)};
    v.spanS = Levels::truncated((maxX - minX) / 1000);

    const bool close = spread <= 6000 && v.meanScore >= 0.3;
    // Film time is cue time minus the lag, hence slope 1 and the negated median.
    const LagFit flat{1.0, -med, 0, v.matched, false};
    const std::optional<LineFit> line = pairAnchors.size() >= 3 ? fitLine(points) : std::nullopt;
    if (!line) {
        if (close) {
            v.verdict = QStringLiteral("match");
            v.timingWhy = QStringLiteral("only %1 anchored window(s) of %2")
                              .arg(pairAnchors.size())
                              .arg(anchors.size());
            return {v, flat};
        }
        v.verdict = QStringLiteral("different-cut");
        v.timingWhy = QStringLiteral("no global fit");
        return {v, std::nullopt};
    }

    // Standard error of the fitted line at x0. It grows with the distance from meanX, so the worst
    // point of the range is one of its ends and comparing lo with hi is enough.
    const auto error = [&](double x0) {
        return line->residualError *
               std::sqrt(1.0 / double(line->n) + (x0 - line->meanX) * (x0 - line->meanX) / line->sxx);
    };
    const double worse = error(hi) <= error(lo) ? lo : hi;
    const qint64 uncertainty = Levels::truncated(error(worse));
    v.uncertaintyMs = uncertainty;
    v.worstCueMs = Levels::truncated(worse);
    v.residMs = line->worstResidual;
    v.timingWhy = QStringLiteral("\u00B1%1 ms worst-case over the whole film").arg(uncertainty);

    const double rate = Levels::roundTo(line->slope, 6);
    // The slope must differ from 1 by over twice its own error and by over 0.0005, which amounts
    // to 3.6 s over two hours. Slopes outside 0.94 to 1.06 are not taken as a rate difference.
    const bool rateOff = std::abs(line->slope - 1) > 2 * line->slopeError && rate >= 0.94 && rate <= 1.06 &&
                         std::abs(rate - 1) > 0.0005;
    if (rateOff) {
        v.verdict = QStringLiteral("rate-mismatch");
        v.settled = uncertainty < 401;
        return {v, LagFit{rate, Levels::truncated(line->intercept), line->worstResidual, line->n, false}};
    }
    if (close) {
        // The cues are retimed on the flat line, not the fitted one: a rate too slight to call still moves
        // the far cues, so the bound is how far the flat line strays from the fitted one there, and the
        // fitted line's own uncertainty on top.
        const auto flatError = [&](double x0) {
            return error(x0) + std::abs(line->intercept + line->slope * x0 - (x0 - double(med)));
        };
        const double flatWorse = flatError(hi) <= flatError(lo) ? lo : hi;
        const qint64 flatUncertainty = Levels::truncated(flatError(flatWorse));
        v.verdict = QStringLiteral("match");
        v.uncertaintyMs = flatUncertainty;
        v.worstCueMs = Levels::truncated(flatWorse);
        v.timingWhy = QStringLiteral("\u00B1%1 ms worst-case over the whole film").arg(flatUncertainty);
        v.settled = flatUncertainty < 401;
        return {v, flat};
    }
    v.verdict = QStringLiteral("different-cut");
    v.timingWhy = QStringLiteral("no global fit");
    return {v, std::nullopt};
}

} // namespace qm::Judge
