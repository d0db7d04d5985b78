#include "subtitles/judge/EndProof.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace qm::EndProof {

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();
// Whether the line before the next began the speech before it (or not, or speech came between).
constexpr size_t kStates = 2, kBegan = 1;

// What pairing a line with a speech start costs, when they are near enough to pair at all.
std::optional<double> pairing(double lineMs, double speechMs) {
    const double apart = std::abs(lineMs - speechMs);
    if (apart > kReachMs) return std::nullopt;
    return std::max(0.0, apart - kLooseMs);
}

bool byStart(const Span& a, const Span& b) {
    return a.fromMs < b.fromMs;
}

// Whether speech begins inside a line's cue where no line begins near it: a second speaker, or a line heard
// as two segments.
std::vector<bool> beginsInside(const std::vector<Span>& speech, const std::vector<Span>& lines) {
    std::vector<bool> inside;
    for (const Span& s : speech) {
        const bool near = std::any_of(lines.begin(), lines.end(), [&](const Span& l) {
            return std::abs(l.fromMs - s.fromMs) <= kReachMs;
        });
        const bool within = std::any_of(lines.begin(), lines.end(), [&](const Span& l) {
            return l.fromMs + kLooseMs <= s.fromMs && s.fromMs <= l.toMs;
        });
        inside.push_back(within && !near);
    }
    return inside;
}

// The lines (those on one side of a split moved) laid against the speech, both in order of time, each line
// beginning at most one speech start and the file's order kept. A line and a speech start paired cost how
// far apart they lie; a line or a speech start left alone costs kReachMs, speech past all the lines at the
// end kPastMs. What neither the file nor the listener means costs kInsideMs: a line whose cue goes on from
// the one before it, begun inside the speech that one began where that speech goes on over its own cue;
// speech that begins inside a cue no line begins near; and speech begun again within kReachMs of the start a
// line begins, just before it or after. A line put where no speech was heard costs nothing. Each holds of
// the lines as moved, against the speech where they land, as of the file's own layout.
//
// The table before a state holds the least cost of the lines and speech before it, the table after one
// the least cost of those from it on; a state is the line and speech start next, and whether the line
// before began the speech before (so that the next line may go on inside it, or the speech begin again).
class Layout {
  public:
    Layout(const std::vector<double>& lines, const std::vector<std::optional<Span>>& goesOn,
           const std::vector<Span>& speech, const std::vector<bool>& inside, bool atStart, double heardMs)
        : x(lines), continues(goesOn), y(speech), speechInside(inside), first(atStart), heard(heardMs) {}

    // The least cost of the lines and speech before each state, the lines moved by `byMs`.
    void fillBefore(double byMs) {
        const size_t n = x.size(), m = y.size();
        before.assign((n + 1) * (m + 1), {kNever, kNever});
        before[0][0] = 0;
        for (size_t i = 0; i <= n; ++i)
            for (size_t k = 0; k <= m; ++k)
                for (size_t f = 0; f < kStates; ++f) {
                    const double here = before[cell(i, k)][f];
                    if (here == kNever) continue;
                    const auto better = [](double& at, double cost) { at = std::min(at, cost); };
                    if (i < n && k < m)
                        if (const std::optional<double> paired = pairing(x[i] + byMs, y[k].fromMs))
                            better(before[cell(i + 1, k + 1)][kBegan], here + *paired);
                    if (const std::optional<double> paired = pairedAfterAnother(byMs, i, k))
                        better(before[cell(i + 1, k + 2)][kBegan], here + *paired);
                    if (i < n) better(before[cell(i + 1, k)][0], here + lineAlone(i, x[i] + byMs, k, f));
                    if (k < m) {
                        const bool again = begunAgain(k, f);
                        better(before[cell(i, k + 1)][again ? kBegan : 0],
                               here + (again ? kInsideMs : speechAlone(k, i)));
                    }
                }
    }
    // The least cost of the lines and speech from each state on, the lines moved by `byMs`.
    void fillAfter(double byMs) {
        const size_t n = x.size(), m = y.size();
        after.assign((n + 1) * (m + 1), {kNever, kNever});
        for (size_t i = n + 1; i-- > 0;)
            for (size_t k = m + 1; k-- > 0;)
                for (size_t f = 0; f < kStates; ++f) {
                    if (i == n && k == m) {
                        after[cell(i, k)][f] = 0;
                        continue;
                    }
                    double best = kNever;
                    if (i < n && k < m)
                        if (const std::optional<double> paired = pairing(x[i] + byMs, y[k].fromMs))
                            best = std::min(best, after[cell(i + 1, k + 1)][kBegan] + *paired);
                    if (const std::optional<double> paired = pairedAfterAnother(byMs, i, k))
                        best = std::min(best, after[cell(i + 1, k + 2)][kBegan] + *paired);
                    if (i < n)
                        best = std::min(best, after[cell(i + 1, k)][0] + lineAlone(i, x[i] + byMs, k, f));
                    if (k < m) {
                        const bool again = begunAgain(k, f);
                        best = std::min(best, after[cell(i, k + 1)][again ? kBegan : 0] +
                                                  (again ? kInsideMs : speechAlone(k, i)));
                    }
                    after[cell(i, k)][f] = best;
                }
    }
    // The least cost of the layout split before line i, the lines before the split laid out by the table
    // before and those from it by the table after.
    double split(size_t i) const {
        double best = kNever;
        for (size_t k = 0; k <= y.size(); ++k)
            for (size_t f = 0; f < kStates; ++f)
                best = std::min(best, before[cell(i, k)][f] + after[cell(i, k)][f]);
        return best;
    }
    // The same, the lines moved by `byMs` (as the moved table was filled), where they are two or more and
    // the innermost of them lies where a line the listener missed may begin: that line may be its own, the
    // file lacking the outermost line heard and each line moved one line off. The timing cannot tell that
    // from the file's own layout, so the innermost line moved costs nothing there: where the rest meet the
    // speech as well, the end is not proven.
    double splitAfterAMissedLine(size_t i, double byMs) const {
        const size_t moved = first ? i : x.size() - i;
        if (moved < 2) return kNever;
        const double at = x[first ? i - 1 : i] + byMs;
        if (!quietAt(at, std::abs(byMs))) return kNever;
        // The speech before it laid against the lines before it, the rest against the rest.
        const size_t k =
            size_t(std::partition_point(y.begin(), y.end(), [&](const Span& s) { return s.fromMs < at; }) -
                   y.begin());
        double best = kNever;
        for (size_t f = 0; f < kStates; ++f)
            best = std::min(best, first ? before[cell(i - 1, k)][f] + after[cell(i, k)][0]
                                        : before[cell(i, k)][f] + after[cell(i + 1, k)][0]);
        return best;
    }
    double whole() const { return after[cell(0, 0)][0]; }

    // With the table after filled for the lines where the timing puts them: which speech start each line
    // begins, if any.
    std::vector<std::optional<size_t>> pairs() const {
        const size_t n = x.size(), m = y.size();
        std::vector<std::optional<size_t>> begins(n);
        size_t i = 0, k = 0, f = 0;
        while (i < n || k < m) {
            const double here = after[cell(i, k)][f];
            const std::optional<double> paired = i < n && k < m ? pairing(x[i], y[k].fromMs) : std::nullopt;
            const std::optional<double> pairedLater = pairedAfterAnother(0, i, k);
            if (paired && here == after[cell(i + 1, k + 1)][kBegan] + *paired) {
                begins[i] = k;
                ++i, ++k, f = kBegan;
            } else if (pairedLater && here == after[cell(i + 1, k + 2)][kBegan] + *pairedLater) {
                begins[i] = k + 1;
                ++i, k += 2, f = kBegan;
            } else if (k < m && begunAgain(k, f) && here == after[cell(i, k + 1)][kBegan] + kInsideMs) {
                ++k;
            } else if (i < n && here == after[cell(i + 1, k)][0] + lineAlone(i, x[i], k, f)) {
                ++i, f = 0;
            } else {
                ++k, f = 0;
            }
        }
        return begins;
    }

  private:
    size_t cell(size_t i, size_t k) const { return i * (y.size() + 1) + k; }

    // Whether a line the listener missed may begin at `at`: nothing heard there, nor inward of it for
    // `inwardMs` (as long as the lines are moved: the line opens a scene, a pause of one line-interval or
    // more after what was said before it), and no speech begins within a line's reach outward of it (where
    // the line would begin that speech, not go unheard).
    bool quietAt(double at, double inwardMs) const {
        const double fromMs = first ? at - kReachMs : at - inwardMs;
        const double toMs = first ? at + inwardMs : at + kReachMs;
        return std::none_of(y.begin(), y.end(),
                            [&](const Span& s) { return s.fromMs <= toMs && s.toMs >= fromMs; });
    }

    // Speech begun twice as a line begins (an interjection just before it, the listener's two segments of
    // it, a second speaker at once): a start this near the one the line begins is the line's too.
    // Speech start k, the line before having begun speech k - 1 (`f`), begins again what that line began.
    bool begunAgain(size_t k, size_t f) const {
        return f == kBegan && k > 0 && y[k].fromMs - y[k - 1].fromMs <= kReachMs;
    }
    // Line i beginning speech start k + 1, speech start k just before it begun again: what that costs.
    std::optional<double> pairedAfterAnother(double byMs, size_t i, size_t k) const {
        if (i >= x.size() || k + 1 >= y.size() || y[k + 1].fromMs - y[k].fromMs > kReachMs)
            return std::nullopt;
        const std::optional<double> paired = pairing(x[i] + byMs, y[k + 1].fromMs);
        if (!paired) return std::nullopt;
        return *paired + kInsideMs;
    }
    // Line i at `at`, with speech start k next and `f` saying whether the line before began speech k - 1: a
    // line whose cue goes on from the one before it may go on inside that speech, where that speech goes on
    // over more than half of the line's cue. Past the end of the cue before, speech that goes no further than
    // a listener's segment runs past the voice it hears is the line before's running on: heard over nothing
    // of the line, which is then one nobody says there.
    double lineAlone(size_t i, double at, size_t k, size_t f) const {
        if (first ? at > heard : at < heard) return 0;
        if (const std::optional<Span>& cue = continues[i]; cue && f == kBegan && k > 0) {
            const Span& said = y[k - 1];
            const double beforeEnds = at + cue->fromMs, ends = at + cue->toMs;
            const double heardTo =
                said.toMs > beforeEnds + kRunsOnMs ? said.toMs : std::min(said.toMs, beforeEnds);
            if (said.fromMs + kReachMs < at && std::min(heardTo, ends) - at > (ends - at) / 2)
                return kInsideMs;
        }
        return kReachMs;
    }
    // Speech start k, with line i next.
    double speechAlone(size_t k, size_t i) const {
        if (speechInside[k]) return kInsideMs;
        return (first ? i == 0 : i == x.size()) ? kPastMs : kReachMs;
    }

    const std::vector<double>& x;
    // Where a line's cue goes on from the one before it: where that one ends, and its own end (from the
    // line's start).
    const std::vector<std::optional<Span>>& continues;
    const std::vector<Span>& y;
    const std::vector<bool>& speechInside;
    const bool first;
    const double heard;
    std::vector<std::array<double, kStates>> before, after;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// One end: the last, the film heard from `heardMs` to its end, or the first, heard from its start to
// `heardMs`.
Proof prove(std::vector<Span> lineSpans, std::vector<Span> speech, double heardMs, bool atStart) {
    std::sort(lineSpans.begin(), lineSpans.end(), byStart);
    std::sort(speech.begin(), speech.end(), byStart);
    const std::vector<bool> allInside = beginsInside(speech, lineSpans);
    std::vector<bool> inside;
    {
        std::vector<Span> heardSpeech;
        for (size_t k = 0; k < speech.size(); ++k)
            if (atStart ? speech[k].fromMs <= heardMs : speech[k].fromMs >= heardMs) {
                heardSpeech.push_back(speech[k]);
                inside.push_back(allInside[k]);
            }
        speech = std::move(heardSpeech);
    }
    std::vector<double> lines;
    // A cue that begins as the one before it ends, or before: the same sentence, or speech, going on; where
    // the one before ends, and its own end, from its start.
    std::vector<std::optional<Span>> continues;
    for (size_t i = 0; i < lineSpans.size(); ++i) {
        const Span& line = lineSpans[i];
        lines.push_back(line.fromMs);
        continues.emplace_back();
        if (i > 0 && line.fromMs <= lineSpans[i - 1].toMs + kGoesOnMs)
            continues.back() = Span{lineSpans[i - 1].toMs - line.fromMs, line.toMs - line.fromMs};
    }
    // Outward: later at the last end, earlier at the first.
    const double out = atStart ? -1 : 1;
    Proof proof;

    // The file's end line: the outermost line that begins speech, the file laid out as the timing puts it.
    std::optional<size_t> end;
    {
        Layout own(lines, continues, speech, inside, atStart, heardMs);
        own.fillAfter(0);
        const std::vector<std::optional<size_t>> begins = own.pairs();
        for (size_t i = 0; i < begins.size(); ++i)
            if (begins[i] && (!end || !atStart)) end = i;
    }
    if (!end) return proof;
    proof.endLine = *end;

    // The lines' usual interval about the end, how far the other layouts move them, and how far the edge
    // scene reaches.
    const double endMs = lines[*end];
    std::vector<double> intervals;
    for (size_t i = *end, counted = 0; counted < kRhythmLines || std::abs(lines[i] - endMs) <= kRhythmMs;
         ++counted) {
        const size_t next = atStart ? i + 1 : i - 1;
        if (atStart ? next >= lines.size() : i == 0) break;
        intervals.push_back(std::abs(lines[next] - lines[i]));
        i = next;
    }
    const double usualMs = intervals.empty() ? 0 : median(intervals);
    const double farthestMs = std::clamp(kShiftIntervals * usualMs, kLeastFarthestMs, kMostFarthestMs);
    const double outermostMs = atStart ? lines.front() : lines.back();
    const double edgeMs = outermostMs + out * std::max(kBeyondIntervals * usualMs, kLeastBeyondMs);

    // Lines no move can bring to the stretch heard: out of the weighing. Speech past the edge scene:
    // nobody's.
    const double reachMs = heardMs - out * (farthestMs + kReachMs);
    std::vector<double> weighed;
    std::vector<Span> spans;
    std::vector<std::optional<Span>> goesOn;
    for (size_t i = 0; i < lines.size(); ++i)
        if (out * (lines[i] - reachMs) >= 0) {
            weighed.push_back(lines[i]);
            spans.push_back(lineSpans[i]);
            goesOn.push_back(continues[i]);
        }
    {
        std::vector<Span> near;
        std::vector<bool> nearInside;
        for (size_t k = 0; k < speech.size(); ++k)
            if (out * (speech[k].fromMs - edgeMs) <= 0) {
                near.push_back(speech[k]);
                nearInside.push_back(inside[k]);
            }
        speech = std::move(near);
        inside = std::move(nearInside);
    }
    const size_t n = weighed.size();

    Layout layout(weighed, goesOn, speech, inside, atStart, heardMs);
    layout.fillAfter(0);
    proof.ownCost = layout.whole();

    // Every other layout: the lines from any one outward moved together, the rest where the timing puts
    // them (at the first end, the table after as filled).
    if (!atStart) layout.fillBefore(0);
    // Each other layout against the file's own: by how much less it meets the speech, less the margin the
    // file's own needs over it (none over a layout moved by less than a wrong file may be).
    double other = kNever, closest = kNever;
    for (double by = kLeastShiftMs; by <= farthestMs + kStepMs / 2; by += kStepMs)
        for (const double shift : {by, -by}) {
            if (atStart)
                layout.fillBefore(shift);
            else
                layout.fillAfter(shift);
            const double margin = by < kClearlyFromMs ? 0 : kClearlyMs;
            for (size_t split = atStart ? 1 : 0; split < (atStart ? n + 1 : n); ++split) {
                // Lines moved inward by a release that lacks some of the film before them still come after
                // the line before them: what it lacks is the pause between the two.
                if (out * shift < 0 && split > 0 && split < n &&
                    (atStart ? spans[split - 1].toMs + shift > spans[split].fromMs + kGoesOnMs
                             : spans[split].fromMs + shift < spans[split - 1].toMs - kGoesOnMs))
                    continue;
                const double asGiven = layout.split(split),
                             missed = layout.splitAfterAMissedLine(split, shift);
                const double cost = std::min(asGiven, missed);
                if (cost - margin < closest) {
                    closest = cost - margin;
                    other = cost;
                    proof.otherMissesALine = missed < asGiven;
                    proof.otherMoved = atStart ? split : n - split;
                    proof.otherShiftMs = out * shift;
                }
            }
        }
    if (n > 0) proof.otherCost = other;
    proof.proven = proof.otherCost && proof.ownCost < closest;
    return proof;
}

} // namespace

Proof lastEnd(std::vector<Span> lines, std::vector<Span> speech, double heardFromMs) {
    return prove(std::move(lines), std::move(speech), heardFromMs, false);
}

Proof firstEnd(std::vector<Span> lines, std::vector<Span> speech, double heardToMs) {
    return prove(std::move(lines), std::move(speech), heardToMs, true);
}

} // namespace qm::EndProof
