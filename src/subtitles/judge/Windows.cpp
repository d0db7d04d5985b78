/*
 * Turns subtitle cues into 5 s bins of dialogue, groups files whose dialogue runs alike, and picks
 * the stretches of film to listen to. Grouping compares the binned files pairwise, joins the
 * linked ones and averages each group on its first file's timing. Picking smooths one profile and
 * takes its dense places with a gap between them; later picks work around the starts already
 * heard. Both picking steps derive window length, gaps and limits from the film's duration, so
 * they need the same duration to agree. No state is kept between calls.
 */
#include "subtitles/judge/Windows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "subtitles/judge/Levels.h"
#include "subtitles/judge/Physics.h"
#include "subtitles/judge/Text.h"

namespace qm::Windows {

namespace {

constexpr int kBinS = 5;
constexpr int kLinkLagS = 300;
constexpr int kWindowS = 120;
constexpr int kFirstGapS = 720;
constexpr int kFreeGapS = 150;
constexpr double kHeadShare = 0.08, kTailShare = 0.92;

// The lag is measured again against the group's first file, because a member may have been linked
// only through a third one. The group must not be empty.
Cut makeCut(const std::vector<int>& group, const std::vector<std::vector<double>>& profiles,
            const QList<ClusterInput>& inputs) {
    const std::vector<double>& anchor = profiles[size_t(group.front())];
    std::vector<double> sum(anchor.size(), 0.0);
    Cut cut;
    for (int member : group) {
        const std::vector<double>& p = profiles[size_t(member)];
        // A positive lag means the anchor's dialogue comes later: 10 s gives a shift of 2 bins, so
        // the sum's bin 7 receives the member's bin 5.
        const int shift = member == group.front() ? 0 : similarity(anchor, p, kLinkLagS).lagS / kBinS;
        const qint64 length = qint64(p.size());
        const size_t common = std::min(sum.size(), p.size());
        for (size_t i = 0; i < common; ++i) {
            // Bin i of the shifted profile holds bin (i − shift) of the member's, wrapping round.
            const qint64 from = shift == 0 ? qint64(i) : ((qint64(i) - shift) % length + length) % length;
            sum[i] += p[size_t(from)];
        }
        cut.members.append(Cut::Member{inputs.at(member).fileId});
    }
    cut.size = qsizetype(group.size());
    for (double& v : sum)
        v /= double(group.size());
    cut.profile = std::move(sum);
    return cut;
}

// The remaining spots taken one by one: the densest first, then each time the one that best combines
// distance from the spots taken, separate lines of dialogue and density.
QList<Spot> orderSpots(QList<Spot> spots, double durationS) {
    // Starting from 1 keeps the division by maxEdges valid when no spot has a run of dialogue.
    int maxEdges = 1;
    for (const auto& s : spots)
        maxEdges = std::max(maxEdges, s.edges.value_or(0));
    const double d = std::max(durationS, 1.0);
    qsizetype first = 0;
    for (qsizetype i = 1; i < spots.size(); ++i)
        if (spots[i].density.value_or(0) > spots[first].density.value_or(0)) first = i;
    // Needs at least one spot; scoreSpots calls this with two or more. Equal densities leave the
    // earlier spot first.
    QList<Spot> chosen{spots.takeAt(first)};
    while (!spots.isEmpty()) {
        qsizetype best = 0;
        double bestScore = -std::numeric_limits<double>::infinity();
        for (qsizetype i = 0; i < spots.size(); ++i) {
            double nearest = std::numeric_limits<double>::infinity();
            for (const auto& c : chosen)
                nearest = std::min(nearest, double(std::abs(spots[i].startS - c.startS)));
            // In a 6000 s film, a spot 2000 s from the nearest chosen one, with 10 of at most 20
            // runs and density 0.8, scores 0.5 + 0.5 + 0.4 = 1.4.
            const double score = 1.5 * nearest / d + double(spots[i].edges.value_or(0)) / maxEdges +
                                 0.5 * spots[i].density.value_or(0);
            if (score > bestScore) {
                bestScore = score;
                best = i;
            }
        }
        chosen.append(spots.takeAt(best));
    }
    return chosen;
}

} // namespace

Geometry geometry(double durationS) {
    // The returned defaults leave lastStartS, fromS and toS at 0, so starts computed from them all
    // fall on 0.
    Geometry g;
    // A length that is no number of seconds (the probe found none) is listened to as a feature.
    if (!std::isfinite(durationS) || durationS <= 0 || durationS >= 1e9) return g;
    const qint64 whole = qint64(durationS);
    // A 200 s film gets windows of 100 s; the floor of 1 s keeps the length from becoming zero.
    if (durationS < 2.0 * kWindowS) g.windowS = std::max(1, int(durationS / 2));
    // Five first spots fit between the film's first and last 8 %.
    const int room = int((kTailShare - kHeadShare) * durationS / 5);
    // A 3000 s film has room for 504 s, which becomes the first gap while the free gap stays 150
    // s. A 120 s film gets 20 s for both. The lower bound of one bin keeps the gap above zero.
    g.firstGapS = std::clamp(room, kBinS, kFirstGapS);
    g.freeGapS = std::min(kFreeGapS, g.firstGapS);
    g.lastStartS = std::max<qint64>(0, whole - g.windowS);
    // Centres a window on a share of the film: at 7200 s with 120 s windows, 8 % is second 576 and
    // the start is 516; 92 % gives 6564.
    const auto place = [&](double share) {
        return std::clamp<qint64>(qint64(durationS * share) - g.windowS / 2, 0, g.lastStartS);
    };
    g.fromS = place(kHeadShare);
    g.toS = place(kTailShare);
    return g;
}

std::vector<double> profile(const QList<EngineCue>& cues, double durationS) {
    // The extra bin holds the part of the film after the last full 5 s.
    const double bins = std::isfinite(durationS) ? std::floor(std::max(durationS, 0.0) / kBinS) + 1 : 1;
    // A film is hours long; a duration beyond a few days is a broken probe, not a film.
    constexpr double kMaxBins = 7.0 * 24 * 3600 / kBinS;
    const qint64 count = qint64(std::clamp(bins, 1.0, kMaxBins));
    std::vector<double> out(size_t(count), 0.0);
    for (const auto& cue : cues) {
        if (!Phys::isSpoken(cue.text)) continue;
        // Cues before the film's start count in the first bin and cues past its end in the last. A
        // cue that ends before it starts still fills one bin, so the share below never divides by
        // zero.
        const qint64 first = std::clamp<qint64>(cue.startMs / (kBinS * 1000), 0, count - 1);
        const qint64 last = std::min(std::max<qint64>(cue.endMs / (kBinS * 1000), first), count - 1);
        // A cue's characters are split evenly over the bins it touches: 30 characters from 4 s to
        // 11 s touch bins 0 to 2 and add 10 to each.
        const double share = double(perceivedLength(cue.text)) / double(last - first + 1);
        for (qint64 b = first; b <= last; ++b)
            out[size_t(b)] += share;
    }
    return out;
}

Similarity similarity(const std::vector<double>& a, const std::vector<double>& b, int maxLagS) {
    const qint64 n = qint64(std::min(a.size(), b.size()));
    // Fewer than 40 common bins, under 200 s, count as no likeness at all, so files of a very
    // short film each stay in a cut of their own.
    if (n < 40) return {};
    double ma = 0, mb = 0;
    for (qint64 j = 0; j < n; ++j) {
        ma += a[size_t(j)];
        mb += b[size_t(j)];
    }
    ma /= double(n);
    mb /= double(n);
    std::vector<double> ca(static_cast<size_t>(n)), cb(static_cast<size_t>(n));
    double ea = 0, eb = 0;
    for (qint64 j = 0; j < n; ++j) {
        ca[size_t(j)] = a[size_t(j)] - ma;
        cb[size_t(j)] = b[size_t(j)] - mb;
        ea += ca[size_t(j)] * ca[size_t(j)];
        eb += cb[size_t(j)] * cb[size_t(j)];
    }
    // A flat profile, such as one without spoken cues, has no variation to correlate and would
    // divide by zero.
    if (ea * eb <= 0) return {};
    const double norm = std::sqrt(ea * eb);
    const qint64 maxLag = maxLagS > 4 ? maxLagS / kBinS : 1;
    double best = -std::numeric_limits<double>::infinity();
    qint64 bestLag = 0;
    for (qint64 lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0;
        // Pairs a's bin j + lag with b's bin j, which makes the lag positive when a runs later.
        // The norm covers all n bins and not just the overlap, so long lags that leave little
        // overlap score lower.
        for (qint64 j = std::max<qint64>(0, -lag); j < std::min(n, n - lag); ++j)
            sum += ca[size_t(j + lag)] * cb[size_t(j)];
        const double c = sum / norm;
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    return {Levels::roundTo(best, 3), int(bestLag * kBinS)};
}

// Cuts are the connected groups of a graph whose links are pairs scoring at least 0.45. If A is
// like B and B like C, all three share a cut even when A and C are unlike.
QList<Cut> clusterCuts(const QList<ClusterInput>& inputs, double durationS) {
    const int n = int(inputs.size());
    std::vector<std::vector<double>> profiles;
    profiles.reserve(size_t(n));
    for (const auto& input : inputs)
        profiles.push_back(profile(input.cues, durationS));

    std::vector<std::vector<int>> links(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (similarity(profiles[size_t(i)], profiles[size_t(j)], kLinkLagS).score >= 0.45) {
                links[size_t(i)].push_back(j);
                links[size_t(j)].push_back(i);
            }

    QList<Cut> cuts;
    std::vector<char> placed(size_t(n), 0);
    for (int seed = 0; seed < n; ++seed) {
        if (placed[size_t(seed)]) continue;
        std::vector<int> group, stack{seed};
        placed[size_t(seed)] = 1;
        while (!stack.empty()) {
            const int at = stack.back();
            stack.pop_back();
            group.push_back(at);
            for (auto it = links[size_t(at)].rbegin(); it != links[size_t(at)].rend(); ++it) {
                if (placed[size_t(*it)]) continue;
                // Marked when pushed, not when popped, so a file reachable through several links
                // enters the stack once.
                placed[size_t(*it)] = 1;
                stack.push_back(*it);
            }
        }
        // Restores input order, which also makes the earliest file the anchor that makeCut lays
        // the others over.
        std::sort(group.begin(), group.end());
        cuts.append(makeCut(group, profiles, inputs));
    }
    // Being stable, the sort leaves cuts of equal size in the order of their first files.
    std::stable_sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.size > b.size; });
    return cuts;
}

QList<Spot> scoreSpots(const std::vector<double>& profileBins, const std::optional<QList<EngineCue>>& cues,
                       int count, double durationS) {
    const Geometry g = geometry(durationS);
    const qint64 nb = qint64(profileBins.size());
    // The dialogue of twice a window around each bin (240 s for a feature), always divided by the whole
    // width so the film's ends read as thinner.
    const qint64 width = std::max<qint64>(1, 2 * g.windowS / kBinS);
    std::vector<double> smoothed(static_cast<size_t>(nb));
    for (qint64 i = 0; i < nb; ++i) {
        double sum = 0;
        for (qint64 j = std::max<qint64>(0, i - width / 2); j < std::min(nb, i + width - width / 2); ++j)
            sum += profileBins[size_t(j)];
        smoothed[size_t(i)] = sum / double(width);
    }
    double peak = 0;
    for (double v : smoothed)
        peak = std::max(peak, v);
    if (peak == 0) peak = 1;

    // A window opens half a window before its dense stretch, and ends within the film.
    const auto startOf = [&](qint64 bin) {
        return std::clamp<qint64>(kBinS * bin - g.windowS / 2, 0, g.lastStartS);
    };
    std::vector<double> work = smoothed;
    const qint64 head = qint64(double(nb) * kHeadShare), tail = qint64(double(nb) * kTailShare);
    // Below every real density, so these bins cannot be picked while they still counted in the
    // smoothing above.
    for (qint64 i = 0; i < nb; ++i)
        if (i < head || i >= tail) work[size_t(i)] = -1;
    std::vector<qint64> kept;
    for (int pick = 0; pick < count && nb > 0; ++pick) {
        const qint64 bin = std::max_element(work.begin(), work.end()) - work.begin();
        // Stops when the rest is silent or ruled out, so fewer than count spots may come back.
        if (!(work[size_t(bin)] > 0)) break;
        kept.push_back(bin);
        const qint64 at = startOf(bin);
        // Distances are taken between window starts, not bins, so bins clamped to the same start
        // go together. With a 720 s gap, a start exactly 720 s later stays available while one 720
        // s earlier is ruled out.
        for (qint64 i = 0; i < nb; ++i)
            if (const qint64 d = startOf(i) - at; d >= -g.firstGapS && d < g.firstGapS) work[size_t(i)] = -1;
    }
    std::sort(kept.begin(), kept.end());

    QList<Spot> spots;
    for (qint64 bin : kept)
        spots.append(Spot{startOf(bin), Levels::roundTo(smoothed[size_t(bin)] / peak, 3), {}});
    if (!cues || spots.size() < 2) return spots;
    // Counts runs of dialogue in the window at 100 ms frames, 1201 of them for 120 s, taking cue
    // times as film time without lag or scale.
    for (auto& spot : spots)
        spot.edges = Phys::risingEdges(Phys::cueMask(*cues, spot.startS, 10 * g.windowS + 1, 100, 1.0));
    return orderSpots(spots, durationS);
}

QList<Spot> planSpots(const QSet<qint64>& heard, const std::optional<Focus>& focus, const QList<Spot>& spots,
                      int limit, double durationS, std::optional<int> freeGapS) {
    const Geometry g = geometry(durationS);
    const int gap = freeGapS.value_or(g.freeGapS);
    QList<Spot> chosen;
    // Sees the spots added during this call too, and a distance equal to the gap is not free: with
    // 150 s, a start heard at 600 blocks 450 to 750.
    const auto isFree = [&](qint64 s) {
        for (qint64 h : heard)
            if (std::abs(s - h) <= gap) return false;
        for (const auto& c : chosen)
            if (std::abs(s - c.startS) <= gap) return false;
        return true;
    };

    std::vector<double> targets;
    if (focus) {
        const double reference = double(focus->worstCueMs.value_or(focus->firstCueMs));
        std::vector<qint64> cueTimes{focus->firstCueMs, focus->lastCueMs};
        // The end nearer the least certain cue goes first, which decides the outcome when limit
        // leaves room for one spot. Without a worst cue the first cue keeps its place.
        if (std::abs(double(cueTimes[1]) - reference) < std::abs(double(cueTimes[0]) - reference))
            std::swap(cueTimes[0], cueTimes[1]);
        // Half a window before the cue's film time, so the window ends up around it.
        for (qint64 p : cueTimes)
            targets.push_back((focus->fit.scale * double(p) + double(focus->fit.offsetMs)) / 1000 -
                              double(g.windowS) / 2);
    }
    // A new spot keeps 30 s from either end of the film where the film allows it.
    const double lower = double(std::min<qint64>(30, g.lastStartS));
    const double upper = std::max(lower, double(g.lastStartS - 30));
    for (double target : targets) {
        if (chosen.size() >= limit) break;
        const Spot* nearest = nullptr;
        for (const auto& spot : spots)
            if (isFree(spot.startS) && (!nearest || std::abs(double(spot.startS) - target) <
                                                        std::abs(double(nearest->startS) - target)))
                nearest = &spot;
        // A planned spot within twice the geometry's gap, 300 s for a feature, is preferred to a
        // new start. A caller's own freeGapS does not change this reach.
        if (nearest && std::abs(double(nearest->startS) - target) <= 2.0 * g.freeGapS) {
            chosen.append(*nearest);
            continue;
        }
        const qint64 start = qint64(std::min(std::max(target, lower), upper));
        if (isFree(start)) chosen.append(Spot{start, {}, {}});
    }
    for (const auto& spot : spots) {
        if (chosen.size() >= limit) break;
        // Spots already taken for the focus are skipped here, as they lie at distance 0 from
        // themselves.
        if (isFree(spot.startS)) chosen.append(spot);
    }
    // The planned spots are spent: the middle of the widest stretch of the film not heard yet, while
    // one is free.
    while (chosen.size() < limit && g.toS >= g.fromS) {
        std::vector<qint64> taken(heard.cbegin(), heard.cend());
        for (const auto& c : chosen)
            taken.push_back(c.startS);
        std::sort(taken.begin(), taken.end());
        // The point farthest from all taken starts is either an end of the stretch or midway
        // between two neighbours. With 516 to 6564 open and 1000 and 4000 taken, the distances are
        // 484, 2564 and, at 2500, 1500, so 6564 is chosen and 2500 comes next.
        std::vector<qint64> candidates{g.fromS, g.toS};
        for (size_t i = 1; i < taken.size(); ++i)
            candidates.push_back(std::clamp((taken[i - 1] + taken[i]) / 2, g.fromS, g.toS));
        if (taken.empty()) candidates = {(g.fromS + g.toS) / 2};
        qint64 best = -1, bestDistance = -1;
        for (qint64 c : candidates) {
            qint64 distance = std::numeric_limits<qint64>::max();
            for (qint64 t : taken)
                distance = std::min(distance, std::abs(c - t));
            if (distance > bestDistance) {
                bestDistance = distance;
                best = c;
            }
        }
        // If even the farthest candidate is within the gap, no other start in the stretch is free,
        // and the list may stay shorter than limit.
        if (best < 0 || !isFree(best)) break;
        chosen.append(Spot{best, {}, {}});
    }
    return chosen;
}

} // namespace qm::Windows
