#include "subtitles/judge/EndProof.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::EndProof {

namespace {

// What pairing a line with a speech start costs, when they are near enough to pair at all.
std::optional<double> pairing(double lineMs, double speechMs) {
    const double apart = std::abs(lineMs - speechMs);
    if (apart > kReachMs) return std::nullopt;
    return std::max(0.0, apart - kLooseMs);
}

// The lines (some moved) laid against the speech, both in order of time, each line beginning at most one
// speech start and the file's order kept. A line and a speech start paired cost how far apart they lie; a
// line or a speech start left alone costs kReachMs. Past everything of the other kind, a line costs nothing
// and a speech start kPastMs; so does a line where no speech was heard, and a line nobody says (those past
// the end line as the timing puts them), wherever it is moved.
class Layout {
  public:
    Layout(const std::vector<double>& lines, const std::vector<double>& speech, double heardFromMs,
           size_t saidBefore = std::numeric_limits<size_t>::max())
        : x(lines), y(speech), heardFrom(heardFromMs), said(saidBefore) {}

    double lineAlone(size_t i, double at, bool speechAfter) const {
        return speechAfter && at >= heardFrom && i < said ? kReachMs : 0.0;
    }
    double speechAlone(bool linesAfter) const { return linesAfter ? kReachMs : kPastMs; }

    // The least cost of laying out the lines from i and the speech from k, all lines from `from` on moved
    // by `byMs`, for every i from `from` (the lines before `from` are laid out by `before`).
    void fill(size_t from, double byMs) {
        const size_t n = x.size(), m = y.size();
        first = from;
        after.assign((n - from + 1) * (m + 1), 0.0);
        for (size_t i = n + 1; i-- > from;)
            for (size_t k = m + 1; k-- > 0;) {
                if (i == n && k == m) continue;
                double best = std::numeric_limits<double>::infinity();
                if (i < n) best = at(i + 1, k) + lineAlone(i, x[i] + byMs, k < m);
                if (k < m) best = std::min(best, at(i, k + 1) + speechAlone(i < n));
                if (i < n && k < m)
                    if (const std::optional<double> paired = pairing(x[i] + byMs, y[k]))
                        best = std::min(best, at(i + 1, k + 1) + *paired);
                after[(i - first) * (m + 1) + k] = best;
            }
    }
    double at(size_t i, size_t k) const { return after[(i - first) * (y.size() + 1) + k]; }

    // The least cost of laying out the unmoved lines before i against the speech before k, for every i, k.
    void fillBefore() {
        const size_t n = x.size(), m = y.size();
        before.assign(n + 1, std::vector<double>(m + 1, 0.0));
        for (size_t i = 0; i <= n; ++i)
            for (size_t k = 0; k <= m; ++k) {
                if (i == 0 && k == 0) continue;
                double best = std::numeric_limits<double>::infinity();
                if (i > 0) best = before[i - 1][k] + lineAlone(i - 1, x[i - 1], k < m);
                if (k > 0) best = std::min(best, before[i][k - 1] + kReachMs); // lines come after it
                if (i > 0 && k > 0)
                    if (const std::optional<double> paired = pairing(x[i - 1], y[k - 1]))
                        best = std::min(best, before[i - 1][k - 1] + *paired);
                before[i][k] = best;
            }
    }
    double atBefore(size_t i, size_t k) const { return before[i][k]; }

    // With the table of the unmoved lines from 0: which speech start each line begins, if any.
    std::vector<std::optional<size_t>> pairs() const {
        const size_t n = x.size(), m = y.size();
        std::vector<std::optional<size_t>> begins(n);
        size_t i = 0, k = 0;
        while (i < n || k < m) {
            const double here = at(i, k);
            const std::optional<double> paired = i < n && k < m ? pairing(x[i], y[k]) : std::nullopt;
            if (paired && here == at(i + 1, k + 1) + *paired) {
                begins[i] = k;
                ++i;
                ++k;
            } else if (i < n && here == at(i + 1, k) + lineAlone(i, x[i], k < m)) {
                ++i;
            } else {
                ++k;
            }
        }
        return begins;
    }

  private:
    const std::vector<double>& x;
    const std::vector<double>& y;
    const double heardFrom;
    const size_t said;
    size_t first = 0;
    std::vector<double> after;
    std::vector<std::vector<double>> before;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

} // namespace

Proof lastEnd(std::vector<double> lines, std::vector<double> speech, double heardFromMs) {
    std::sort(lines.begin(), lines.end());
    std::sort(speech.begin(), speech.end());
    speech.erase(speech.begin(), std::lower_bound(speech.begin(), speech.end(), heardFromMs));
    Proof proof;
    // Lines further in than any the end can weigh, moved or holding the moved ones in place.
    const auto index = [&](double ms) {
        return size_t(std::lower_bound(lines.begin(), lines.end(), ms) - lines.begin());
    };
    const size_t heardLine = index(heardFromMs);
    double weighedFromMs = heardFromMs - kStretchMs;
    if (heardLine > 0)
        weighedFromMs = std::min(weighedFromMs, lines[heardLine - std::min(heardLine, kMovedLines)]);
    const size_t skipped = index(weighedFromMs - kMostFarthestMs - kReachMs);
    lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(skipped));

    // The file's end line: the last line that begins speech, the file laid out as the timing puts it.
    const auto endOf = [&](const std::vector<std::optional<size_t>>& begins) {
        const auto last =
            std::find_if(begins.rbegin(), begins.rend(), [](const auto& k) { return k.has_value(); });
        return last == begins.rend() ? std::nullopt : std::optional<size_t>(size_t(begins.rend() - last) - 1);
    };
    std::optional<size_t> end;
    {
        Layout own(lines, speech, heardFromMs);
        own.fill(0, 0);
        end = endOf(own.pairs());
    }
    if (!end) return proof;

    // The lines weighed as moved, and how far: a few of their usual intervals. Lines further in, as far as
    // those may move and a line's reach more, stay put; nothing further in is weighed.
    const double endMs = lines[*end];
    const size_t movedFrom = std::min(index(endMs - kStretchMs), *end + 1 - std::min(*end + 1, kMovedLines));
    std::vector<double> intervals;
    for (size_t i = movedFrom + 1; i <= *end; ++i)
        intervals.push_back(lines[i] - lines[i - 1]);
    const double farthestMs = intervals.empty() ? kLeastFarthestMs
                                                : std::clamp(kShiftIntervals * median(intervals),
                                                             kLeastFarthestMs, kMostFarthestMs);
    const double fromMs = lines[movedFrom] - farthestMs - kReachMs;
    const size_t dropped = index(fromMs);
    lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(dropped));
    speech.erase(speech.begin(), std::lower_bound(speech.begin(), speech.end(), fromMs));
    const size_t firstMoved = movedFrom - dropped, endLine = *end - dropped, n = lines.size();

    Layout layout(lines, speech, heardFromMs, endLine + 1);
    layout.fill(0, 0);
    proof.ownCost = layout.at(0, 0);
    const std::vector<std::optional<size_t>> begins = layout.pairs();
    proof.endLine = skipped + *end;
    proof.passedOver = n - 1 - endLine;
    // Each of the last few spoken lines heard begins speech where the timing puts it, and no speech follows
    // the end line's: the file would lack a line there.
    bool standing = begins[endLine] && *begins[endLine] + 1 == speech.size();
    for (size_t i = endLine + 1, counted = 0; i-- > 0 && counted < size_t(kOutermost);)
        if (lines[i] >= heardFromMs) {
            standing = standing && begins[i].has_value();
            ++counted;
        }

    // Every other layout: the outermost lines, from the end line's on, moved together.
    layout.fillBefore();
    double other = std::numeric_limits<double>::infinity();
    for (double by = kLeastShiftMs; by <= farthestMs + kStepMs / 2; by += kStepMs)
        for (const double shift : {by, -by}) {
            layout.fill(firstMoved, shift);
            // Moving only lines past the end line, lines nobody says, moves nothing the speech can tell.
            for (size_t from = firstMoved; from <= endLine; ++from)
                for (size_t k = 0; k <= speech.size(); ++k)
                    if (const double cost = layout.atBefore(from, k) + layout.at(from, k); cost < other) {
                        other = cost;
                        proof.otherMoved = n - from;
                        proof.otherShiftMs = shift;
                    }
        }
    proof.otherCost = other;
    proof.proven = standing && proof.ownCost + kClearlyMs <= other;
    return proof;
}

Proof firstEnd(std::vector<double> lines, std::vector<double> speech, double heardToMs) {
    const size_t n = lines.size();
    for (double& ms : lines)
        ms = -ms;
    for (double& ms : speech)
        ms = -ms;
    Proof proof = lastEnd(std::move(lines), std::move(speech), -heardToMs);
    if (proof.endLine) proof.endLine = n - 1 - *proof.endLine;
    proof.otherShiftMs = -proof.otherShiftMs;
    return proof;
}

} // namespace qm::EndProof
