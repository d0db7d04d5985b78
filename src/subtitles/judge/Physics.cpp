#include "subtitles/judge/Physics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "subtitles/judge/Levels.h"

// Built with optimisation in every configuration (see CMakeLists.txt): one measurement slides a
// 1201-frame track over a 7201-frame mask at up to 17 scales.

namespace qm::Phys {

namespace {

constexpr int kFrameMs = 100;

// A spoken cue's span in subtitle ms: what every mask is drawn from. Telling speech from descriptions
// takes a pattern match, so it is done once per measurement, not once per scale.
struct Span {
    qint64 startMs = 0;
    qint64 endMs = 0;
};

std::vector<Span> spokenSpans(const QList<EngineCue>& cues) {
    std::vector<Span> spans;
    spans.reserve(size_t(cues.size()));
    for (const auto& cue : cues)
        if (isSpoken(cue.text)) spans.push_back({cue.startMs, cue.endMs});
    return spans;
}

qint64 floorDiv(qint64 a, qint64 b) {
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Sets frames a…b (both included, clamped into the track) when a < b.
void cover(std::vector<double>& mask, qint64 a, qint64 b) {
    a = std::max<qint64>(a, 0);
    b = std::min<qint64>(b, qint64(mask.size()) - 1);
    if (a < b) std::fill(mask.begin() + a, mask.begin() + b + 1, 1.0);
}

void drawMask(const std::vector<Span>& spans, qint64 originS, int frames, int frameMs, double scale,
              std::vector<double>& mask) {
    mask.assign(size_t(std::max(frames, 0)), 0.0);
    if (mask.empty() || frameMs <= 0) return;
    const qint64 origin = originS * 1000;
    for (const auto& span : spans)
        cover(mask, floorDiv(Levels::truncated(scale * double(span.startMs)) - origin, frameMs),
              floorDiv(Levels::truncated(scale * double(span.endMs)) - origin, frameMs));
}

std::vector<double> maskOf(const std::vector<Span>& spans, qint64 originS, int frames, int frameMs,
                           double scale) {
    std::vector<double> mask;
    drawMask(spans, originS, frames, frameMs, scale, mask);
    return mask;
}

// The buffers of one measurement's matches, reused from scale to scale: a measurement makes up to 17
// matches over vectors of 6000 and more values.
struct Scratch {
    std::vector<double> mask, dots, prefix, steps, r, lags, kept, keptLags, order;
};

bool anyAbove0(const std::vector<double>& values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return v > 0; });
}

bool isBinary(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return v == 0.0 || v == 1.0; });
}

// Σ a[k + p] × b[p] for a signal of 0s and 1s, from the edges of its runs of 1s: a run [s, e) adds
// P(e − k) − P(s − k) to offset k, where P is the running sum of b held at its ends. Each edge touches
// at most |b| + 1 offsets, and a template of whole numbers gives exact sums.
void correlateBinary(const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& out,
                     Scratch& scratch) {
    const qint64 n = qint64(a.size());
    const qint64 m = qint64(b.size());
    const qint64 offsets = n - m + 1;
    std::vector<double>& prefix = scratch.prefix;
    prefix.assign(size_t(m + 1), 0.0);
    for (qint64 i = 0; i < m; ++i)
        prefix[size_t(i + 1)] = prefix[size_t(i)] + b[size_t(i)];
    const double whole = prefix[size_t(m)];

    out.assign(size_t(offsets), 0.0);
    std::vector<double>& steps = scratch.steps; // the constant P(m) part, as a difference array
    steps.assign(size_t(offsets + 1), 0.0);
    double* o = out.data();
    const double* p = prefix.data();
    auto edge = [&](qint64 x, bool rising) {
        // Offsets k ≤ x − m see the whole template after (or at) the edge.
        const qint64 lastWhole = std::min(x - m, offsets - 1);
        if (lastWhole >= 0) {
            steps[0] += rising ? -whole : whole;
            steps[size_t(lastWhole + 1)] -= rising ? -whole : whole;
        }
        const qint64 from = std::max<qint64>(0, x - m + 1);
        const qint64 to = std::min(x, offsets - 1);
        if (rising) {
            for (qint64 k = from; k <= to; ++k)
                o[k] -= p[x - k];
        } else {
            for (qint64 k = from; k <= to; ++k)
                o[k] += p[x - k];
        }
    };
    qint64 i = 0;
    while (i < n) {
        if (a[size_t(i)] == 0.0) {
            ++i;
            continue;
        }
        const qint64 runStart = i;
        while (i < n && a[size_t(i)] != 0.0)
            ++i;
        edge(runStart, true);
        edge(i, false);
    }
    double level = 0;
    for (qint64 k = 0; k < offsets; ++k) {
        level += steps[size_t(k)];
        o[k] += level;
    }
}

// The same for any signal, offset by offset in one pass per template value, so the inner loop is a
// plain multiply-add over all offsets.
void correlateDirect(const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& out) {
    const size_t offsets = a.size() - b.size() + 1;
    out.assign(offsets, 0.0);
    double* __restrict o = out.data();
    for (size_t p = 0; p < b.size(); ++p) {
        const double weight = b[p];
        const double* __restrict from = a.data() + p;
        for (size_t k = 0; k < offsets; ++k)
            o[k] += from[k] * weight;
    }
}

void correlateInto(const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& out,
                   Scratch& scratch) {
    out.clear();
    if (b.size() > a.size()) return;
    if (isBinary(a))
        correlateBinary(a, b, out, scratch);
    else
        correlateDirect(a, b, out);
}

Match matchInto(const std::vector<double>& templ, const std::vector<double>& signal, int base,
                std::optional<double> prior, int frameMs, double radius, Scratch& scratch) {
    const size_t m = templ.size();
    const size_t n = signal.size();
    if (m < 20 || n < m || frameMs <= 0) return {};
    const double perSecond = 1000.0 / frameMs;
    double mean = 0;
    for (double v : templ)
        mean += v;
    mean /= double(m);
    double et = 0;
    for (double v : templ)
        et += (v - mean) * (v - mean);
    if (et <= 0) return {};
    const double rootEt = std::sqrt(et);

    // Σ signal × (template − mean) = Σ signal × template − mean × Σ signal: the products come from one
    // correlation, the signal's sums over each stretch from running totals.
    std::vector<double>& dots = scratch.dots;
    correlateInto(signal, templ, dots, scratch);
    const size_t offsets = dots.size();
    std::vector<double>& r = scratch.r;
    std::vector<double>& lags = scratch.lags;
    r.resize(offsets);
    lags.resize(offsets);
    double sum = 0, squares = 0;
    for (size_t p = 0; p < m; ++p) {
        sum += signal[p];
        squares += signal[p] * signal[p];
    }
    for (size_t k = 0; k < offsets; ++k) {
        if (k > 0) {
            const double in = signal[k + m - 1], out = signal[k - 1];
            sum += in - out;
            squares += in * in - out * out;
        }
        const double es = std::max(0.0, squares - sum * sum / double(m));
        const double denominator = rootEt * std::sqrt(es);
        r[k] = denominator <= 0 ? 0.0 : (dots[k] - mean * sum) / denominator;
        lags[k] = double(base) - double(k) / perSecond;
    }

    const std::vector<double>* keptR = &r;
    const std::vector<double>* keptLags = &lags;
    if (prior) {
        scratch.kept.clear();
        scratch.keptLags.clear();
        for (size_t k = 0; k < offsets; ++k) {
            if (std::abs(lags[k] - *prior) > radius) continue;
            scratch.kept.push_back(r[k]);
            scratch.keptLags.push_back(lags[k]);
        }
        if (scratch.kept.size() >= 3) {
            keptR = &scratch.kept;
            keptLags = &scratch.keptLags;
        }
    }
    const qsizetype best = pickPeak(*keptR, *keptLags, prior);
    const double bestR = (*keptR)[size_t(best)];
    const double bestLag = (*keptLags)[size_t(best)];
    scratch.order.assign(keptR->begin(), keptR->end());
    return Match{bestR, bestLag, bestR - Levels::medianInPlace(scratch.order)};
}

Shot refineScale(const std::vector<double>& track, const std::vector<Span>& spans, qint64 originS, int frames,
                 int pad, Shot shot, Scratch& scratch) {
    for (double delta : {-0.005, -0.0025, 0.0025, 0.005}) {
        const double scale = Levels::roundTo(shot.sc + delta, 5);
        drawMask(spans, originS, frames, kFrameMs, scale, scratch.mask);
        if (!anyAbove0(scratch.mask)) continue;
        const Match m = matchInto(track, scratch.mask, pad, shot.lag, kFrameMs, 5, scratch);
        if (m.r > shot.r) shot = Shot{m.r, m.lag, m.margin, scale};
    }
    return shot;
}

struct Line {
    double slope = 0;
    double intercept = 0;
};

Line fitLine(const std::vector<std::pair<qint64, qint64>>& points) {
    const double n = double(points.size());
    double sx = 0, sy = 0;
    for (const auto& [x, y] : points) {
        sx += double(x);
        sy += double(y);
    }
    const double mx = sx / n, my = sy / n;
    double sxy = 0, sxx = 0;
    for (const auto& [x, y] : points) {
        sxy += (double(x) - mx) * (double(y) - my);
        sxx += (double(x) - mx) * (double(x) - mx);
    }
    const double slope = sxx == 0 ? 0 : sxy / sxx;
    return {slope, my - slope * mx};
}

std::vector<double> residuals(const std::vector<std::pair<qint64, qint64>>& points, const Line& line) {
    std::vector<double> out;
    out.reserve(points.size());
    for (const auto& [x, y] : points)
        out.push_back(std::abs(double(y) - (line.slope * double(x) + line.intercept)));
    return out;
}

bool plausible(double scale) {
    return scale >= 0.94 && scale <= 1.06;
}

QString implausible(double scale) {
    return QStringLiteral("implausible scale %1").arg(scale, 0, 'f', 4);
}

} // namespace

bool isSpoken(const QString& text) {
    return !isNonSpeechCue(text) && !text.contains(u'\u266A') && !text.contains(u'\u266B');
}

std::vector<double> cueMask(const QList<EngineCue>& cues, qint64 originS, int frames, int frameMs,
                            double scale) {
    return maskOf(spokenSpans(cues), originS, frames, frameMs, scale);
}

std::vector<double> segmentMask(const std::vector<std::pair<double, double>>& spans, double originS,
                                int frames, int frameMs) {
    std::vector<double> mask(size_t(std::max(frames, 0)), 0.0);
    if (mask.empty() || frameMs <= 0) return mask;
    for (const auto& [start, end] : spans)
        cover(mask, floorDiv(Levels::truncated((start - originS) * 1000), frameMs),
              floorDiv(Levels::truncated((end - originS) * 1000), frameMs));
    return mask;
}

int risingEdges(const std::vector<double>& values) {
    int edges = 0;
    bool before = false;
    for (double v : values) {
        const bool above = v > 0;
        edges += above && !before;
        before = above;
    }
    return edges;
}

std::vector<double> binarize(const std::vector<double>& values) {
    if (values.size() < 10) return values;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const double lo = Levels::percentile(sorted, 20);
    const double hi = Levels::percentile(sorted, 80);
    if (hi - lo < 0.000001) return values;
    const double middle = (lo + hi) / 2;
    std::vector<double> out(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        out[i] = values[i] < middle ? 0.0 : 1.0;
    return out;
}

std::vector<double> upsample(const std::vector<double>& values, int factor) {
    if (factor < 2) return values;
    std::vector<double> out;
    out.reserve(values.size() * size_t(factor));
    for (double v : values)
        out.insert(out.end(), size_t(factor), v);
    return out;
}

std::optional<std::vector<double>> speechTrack(const EngineWindow& window) {
    const int n = window.durS;
    const int fine = 10 * n + 1;
    std::vector<std::pair<double, double>> spans;
    spans.reserve(window.segments.size());
    for (const auto& s : window.segments)
        spans.emplace_back(s.startS, s.endS);

    const std::vector<double> segMask = segmentMask(spans, 0, n + 1, 1000);
    const std::vector<double> envBin = binarize(window.env);
    if (anyAbove0(segMask) && qint64(envBin.size()) >= qint64(n) - 2) {
        const std::vector<double> head(
            envBin.begin(), envBin.begin() + std::ptrdiff_t(std::min(envBin.size(), size_t(n + 1))));
        const CrossMatch cc = crossCorrelate(segMask, head, 60);
        // The segments' times agree with where the audio is loud: they are the sharper picture.
        if (cc.r >= 0.4 && std::abs(cc.lag) <= 6) return segmentMask(spans, 0, fine, 100);
    }
    std::vector<double> track = window.envFine.empty() ? upsample(envBin, 10) : binarize(window.envFine);
    if (qint64(track.size()) >= qint64(fine) - 20) return track;
    return std::nullopt;
}

std::vector<double> correlate(const std::vector<double>& a, const std::vector<double>& b) {
    Scratch scratch;
    std::vector<double> out;
    correlateInto(a, b, out, scratch);
    return out;
}

CrossMatch crossCorrelate(const std::vector<double>& a, const std::vector<double>& b, int maxLag) {
    const int n = int(std::min(a.size(), b.size()));
    if (n < 20) return {};
    std::vector<double> ca(a.begin(), a.begin() + n), cb(b.begin(), b.begin() + n);
    double ma = 0, mb = 0;
    for (int i = 0; i < n; ++i) {
        ma += ca[size_t(i)];
        mb += cb[size_t(i)];
    }
    ma /= n;
    mb /= n;
    double ea = 0, eb = 0;
    for (int i = 0; i < n; ++i) {
        ca[size_t(i)] -= ma;
        cb[size_t(i)] -= mb;
        ea += ca[size_t(i)] * ca[size_t(i)];
        eb += cb[size_t(i)] * cb[size_t(i)];
    }
    if (ea * eb <= 0) return {};
    const double norm = std::sqrt(ea * eb);
    const int reach = std::min(std::max(maxLag, 0), n - 1);
    std::vector<double> rs;
    rs.reserve(size_t(2 * reach + 1));
    CrossMatch best{-reach, -std::numeric_limits<double>::infinity(), 0};
    for (int lag = -reach; lag <= reach; ++lag) {
        double sum = 0;
        for (int p = std::max(0, -lag); p < std::min(n, n - lag); ++p)
            sum += ca[size_t(p + lag)] * cb[size_t(p)];
        const double r = sum / norm;
        rs.push_back(r);
        if (r > best.r) best = CrossMatch{lag, r, 0};
    }
    best.margin = best.r - Levels::median(std::move(rs));
    return best;
}

Match templateMatch(const std::vector<double>& templ, const std::vector<double>& signal, int base,
                    std::optional<double> prior, int frameMs, double radius) {
    Scratch scratch;
    return matchInto(templ, signal, base, prior, frameMs, radius, scratch);
}

qsizetype pickPeak(const std::vector<double>& scores, const std::vector<double>& lags,
                   std::optional<double> prior) {
    if (scores.empty()) return 0;
    const auto top = std::max_element(scores.begin(), scores.end()); // the first of the highest
    const double highest = *top;
    if (!(highest > 0)) return top - scores.begin();

    // Peaks within 92 % of the highest; candidates at most 30 apart are one peak, held by its highest.
    std::vector<size_t> representatives;
    const double floor = 0.92 * highest;
    qint64 last = -1000;
    for (size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] < floor) continue;
        if (representatives.empty() || qint64(i) - last > 30)
            representatives.push_back(i);
        else if (scores[i] > scores[representatives.back()])
            representatives.back() = i;
        last = qint64(i);
    }
    const double target = prior.value_or(0.0);
    size_t chosen = representatives.front();
    for (size_t i : representatives) {
        const double d = std::abs(lags[i] - target);
        const double dChosen = std::abs(lags[chosen] - target);
        if (d < dChosen || (d == dChosen && scores[i] > scores[chosen])) chosen = i;
    }
    return qsizetype(chosen);
}

std::vector<double> scaleCandidates(std::optional<double> priorScale) {
    std::vector<double> scales;
    if (priorScale) {
        for (double d : {-0.01, 0.0, 0.01})
            scales.push_back(Levels::roundTo(*priorScale + d, 4));
        return scales;
    }
    for (int i = 0; i <= 12; ++i)
        scales.push_back(Levels::roundTo(0.94 + 0.01 * i, 4));
    return scales;
}

std::optional<Shot> pickShot(const std::vector<Shot>& shots) {
    if (shots.empty()) return std::nullopt;
    double highest = shots.front().r;
    for (const auto& s : shots)
        highest = std::max(highest, s.r);
    std::optional<Shot> chosen;
    for (const auto& s : shots) {
        if (s.r < highest - 0.02) continue;
        if (!chosen) {
            chosen = s;
            continue;
        }
        const double d = std::abs(s.sc - 1), dChosen = std::abs(chosen->sc - 1);
        if (d < dChosen || (d == dChosen && s.r > chosen->r)) chosen = s;
    }
    return chosen;
}

int searchPad(double startS) {
    const qint64 start = Levels::truncated(startS);
    return start < 0 ? 60 : int(std::min(60.0 + 0.06 * double(start), 300.0));
}

PhysicsMeasurement measure(const QList<EngineCue>& cues, const EngineWindow& window,
                           std::optional<int> givenPad, std::optional<double> priorLag,
                           std::optional<double> priorScale) {
    const qint64 start = Levels::truncated(window.startS);
    const int dur = window.durS;
    const int pad = givenPad ? *givenPad : searchPad(window.startS);
    const qint64 originS = start - pad;
    const int frames = 10 * dur + 1 + 20 * pad;

    auto track = speechTrack(window);
    if (!track) return {};
    track->resize(std::min(track->size(), size_t(10 * dur + 1)));
    if (risingEdges(*track) < 6) return {};
    const double mid = double(start) + dur / 2.0;

    const std::vector<Span> spans = spokenSpans(cues);
    Scratch scratch;
    std::vector<Shot> shots;
    for (double sc : scaleCandidates(priorScale)) {
        std::optional<double> prior;
        if (priorLag) prior = mid - (mid - *priorLag) * sc;
        drawMask(spans, originS, frames, kFrameMs, sc, scratch.mask);
        if (!anyAbove0(scratch.mask)) continue;
        const Match m = matchInto(*track, scratch.mask, pad, prior, kFrameMs, 30, scratch);
        shots.push_back(Shot{m.r, m.lag, m.margin, sc});
    }
    auto picked = pickShot(shots);
    if (!picked) return {};
    Shot best = priorScale ? *picked : refineScale(*track, spans, originS, frames, pad, *picked, scratch);

    // Pull the lag onto the window's speech onsets: twice, coarse then fine, while enough cues land on one.
    double acc = 0;
    if (window.onsets.size() >= 6) {
        for (double tolerance : {1.5, 0.4}) {
            std::vector<double> shifts;
            for (const auto& span : spans) {
                const double t = best.sc * double(span.startMs) / 1000.0 + best.lag + acc - double(start);
                if (t < 0 || t > dur) continue;
                const double* nearest = &window.onsets.front();
                for (const double& onset : window.onsets)
                    if (std::abs(onset - t) < std::abs(*nearest - t)) nearest = &onset;
                if (std::abs(*nearest - t) <= tolerance) shifts.push_back(*nearest - t);
            }
            if (shifts.size() < 6) break;
            acc += Levels::median(std::move(shifts));
        }
    }
    const double lagF = best.lag + acc;

    // How many separate lines the matched stretch of the subtitle holds.
    drawMask(spans, originS, frames, kFrameMs, best.sc, scratch.mask);
    const std::vector<double>& mask = scratch.mask;
    const qint64 k0 =
        std::min<qint64>(std::max<qint64>(0, qint64(std::round((pad - best.lag) * 10))), qint64(mask.size()));
    const qint64 k1 = std::min<qint64>(k0 + qint64(track->size()), qint64(mask.size()));
    const int lines = risingEdges(std::vector<double>(mask.begin() + k0, mask.begin() + k1));

    // The lag is measured where the matched lines are spoken, and said there: a window that is half music
    // pins its scale loosely, and carried to the window's middle that scale's error becomes the lag's.
    double spokenSum = 0;
    int spoken = 0;
    for (const auto& span : spans) {
        const double t = best.sc * double(span.startMs) / 1000.0 + lagF - double(start);
        if (t < 0 || t > dur) continue;
        spokenSum += t;
        ++spoken;
    }
    const double at = spoken > 0 ? double(start) + spokenSum / spoken : mid;
    const double anchor = (at - lagF) / best.sc;
    PhysicsMeasurement result;
    result.usable = best.r >= 0.4 && best.margin >= 0.15 && lines >= 6;
    result.lagS = Levels::roundTo(at - anchor, 2);
    result.r = Levels::roundTo(best.r, 3);
    result.anchorCueMs = Levels::truncated(anchor * 1000);
    return result;
}

LineFit fitLag(const std::vector<std::pair<qint64, qint64>>& points) {
    const size_t count = points.size();
    if (count < 2) return {std::nullopt, QStringLiteral("only %1 physics points").arg(count)};
    if (count == 2) {
        const auto [x1, y1] = points[0];
        const auto [x2, y2] = points[1];
        if (x1 == x2) return {std::nullopt, QStringLiteral("only 2 physics points at same time")};
        const qint64 dy = y2 - y1;
        const double slope = double(dy) / double(x2 - x1);
        const double scale = 1 + slope;
        // Two windows far apart differ by seconds at a plausible rate (a file stretched for another frame
        // rate is 4 % off: 15 s over 370 s): that is a line, however provisional, not scatter.
        if (!plausible(scale)) {
            if (std::abs(dy) > 2000)
                return {std::nullopt,
                        QStringLiteral("provisional scatter \u00B1%1 ms over 2 pts").arg(std::abs(dy))};
            return {std::nullopt, implausible(scale)};
        }
        return {
            LagFit{Levels::roundTo(scale, 6), Levels::truncated(double(y1) - slope * double(x1)), 0, 2, true},
            QStringLiteral("provisional over 2 pts")};
    }
    Line line = fitLine(points);
    std::vector<double> res = residuals(points, line);
    const double tolerance = std::max(6 * Levels::median(res), 1000.0);
    std::vector<std::pair<qint64, qint64>> inliers;
    for (size_t i = 0; i < count; ++i)
        if (res[i] <= tolerance) inliers.push_back(points[i]);
    const qint64 nIn = qint64(inliers.size());
    const qint64 minIn = qint64(0.6 * double(count));
    if (nIn >= std::max<qint64>(3, minIn) && nIn < qint64(count)) {
        line = fitLine(inliers);
        res = residuals(points, line);
    }
    const double scale = 1 + line.slope;
    if (!plausible(scale)) return {std::nullopt, implausible(scale)};
    // The worst residual is over every point, the dropped ones too: it says how far the file strays.
    const double worst = std::max(0.0, *std::max_element(res.begin(), res.end()));
    const qint64 residMs = Levels::truncated(worst);
    return {LagFit{Levels::roundTo(scale, 6), Levels::truncated(line.intercept), residMs, nIn, false},
            QStringLiteral("\u00B1%1 ms over %2 pts").arg(residMs).arg(nIn)};
}

std::optional<Bound> lineBound(const std::vector<std::pair<qint64, qint64>>& points, const LagFit& fit,
                               double loMs, double hiMs) {
    const Line line{fit.scale - 1, double(fit.offsetMs)};
    const std::vector<double> res = residuals(points, line);
    if (res.empty()) return std::nullopt;
    const double tolerance = std::max(6 * Levels::median(res), 1000.0);
    std::vector<double> xs, kept;
    for (size_t i = 0; i < points.size(); ++i) {
        if (res[i] > tolerance) continue;
        xs.push_back(double(points[i].first));
        kept.push_back(res[i]);
    }
    const double n = double(xs.size());
    if (n < 3) return std::nullopt;
    const double mx = std::accumulate(xs.begin(), xs.end(), 0.0) / n;
    double sxx = 0;
    for (double x : xs)
        sxx += (x - mx) * (x - mx);
    if (sxx <= 0) return std::nullopt;
    // How far a point may lie from the truth: as far as the line through the others passes from it (its
    // residual over one less its leverage), so that a line no better than its points never claims to be;
    // never less than a frame.
    double worstErr = kFrameMs;
    for (size_t i = 0; i < xs.size(); ++i) {
        const double leverage = 1 / n + (xs[i] - mx) * (xs[i] - mx) / sxx;
        worstErr = std::max(worstErr, kept[i] / std::max(1 - leverage, 1e-9));
    }
    // The line at x0 is a weighted sum of the points; with each point that far off at worst, the line is
    // off by at most that much times the sum of the weights' sizes: one within the points' span, growing
    // beyond it as the line is carried further than they reach.
    const auto reach = [&](double x0) {
        double sum = 0;
        for (double x : xs)
            sum += std::abs(1 / n + (x0 - mx) * (x - mx) / sxx);
        return sum;
    };
    const double worse = reach(hiMs) <= reach(loMs) ? loMs : hiMs;
    return Bound{Levels::truncated(worstErr * reach(worse)), Levels::truncated(worse)};
}

} // namespace qm::Phys
