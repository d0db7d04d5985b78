/*
 * Filters and orders a title's streams by adding up points for what each release name and size
 * says. A ranking first drops the streams that may not be offered, then scores the rest and sorts
 * them by score. Size feeds two separate judgements: the size text becomes bytes, bytes and
 * runtime become a bit rate, and that rate decides both whether a stream is over the cap and how
 * many efficiency points it earns. The explanatory lines are worked out apart from the score but
 * reuse its efficiency and group checks, so a change to those shifts both.
 */
#include "release/StreamRanker.h"

#include "release/ReleaseParser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace qm {

namespace {

constexpr double kGigabyte = 1'000'000'000.0;

// Both group tables are keyed in upper case, so every lookup goes through this form; the spelling
// in the name is kept for display.
std::optional<QString> upperGroup(const ReleaseInfo& info) {
    if (!info.group) return std::nullopt;
    return info.group->toUpper();
}

} // namespace

double sizeBytesFromText(const std::optional<QString>& sizeText) {
    if (!sizeText) return 0;
    std::string digits;
    digits.reserve(sizeText->size());
    // All but ASCII digits and points is dropped wherever it stands, so "1,234.5 MB" gives 1234.5
    // and then 1,234,500,000 bytes.
    for (const QChar ch : *sizeText) {
        const char16_t u = ch.unicode();
        if ((u >= u'0' && u <= u'9') || u == u'.') digits.push_back(static_cast<char>(u));
    }
    if (digits.empty() || std::count(digits.begin(), digits.end(), '.') > 1 || digits == ".") return 0;
    // from_chars, not strtod: the application takes the desktop's locale, and where that writes decimals
    // with a comma strtod would stop at the point and read "2.1 GB" as 2 GB.
    double number = 0;
    const char* const end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, number);
    if (error == std::errc::result_out_of_range) {
        // Only digits and a point: out of range is either far too large (hundreds of digits before the
        // point), which reads as infinity and the callers keep finite where it matters, or a vanishing
        // fraction, which is no size.
        const bool large = std::any_of(digits.begin(), std::find(digits.begin(), digits.end(), '.'),
                                       [](char c) { return c != '0'; });
        return large ? std::numeric_limits<double>::infinity() : 0;
    }
    if (error != std::errc() || stop != end) return 0;
    if (sizeText->contains(QLatin1String("GB"))) return number * kGigabyte;
    if (sizeText->contains(QLatin1String("MB"))) return number * 1'000'000.0;
    // Addon titles also state sizes in terabytes ("1.2 TB").
    if (sizeText->contains(QLatin1String("TB"))) return number * 1'000'000'000'000.0;
    return number;
}

// The floor of one minute keeps a zero or negative runtime from reaching the division in mbps.
double StreamRanker::playingSeconds(std::optional<int> runtimeMinutes) {
    if (!runtimeMinutes) return 6600.0;
    return std::max(1, *runtimeMinutes) * 60.0;
}

// For example, 2.1 GB over 120 minutes is 16,800 megabits in 7,200 seconds, about 2.3 Mbps.
double StreamRanker::mbps(double bytes, std::optional<int> runtimeMinutes) {
    return bytes * 8.0 / playingSeconds(runtimeMinutes) / 1'000'000.0;
}

const QSet<QString>& StreamRanker::knownGroups() {
    static const QSet<QString> groups = [] {
        QSet<QString> set;
        for (const char* name :
             {"RARBG",   "FRAMESTOR", "SPARKS",  "FLUX",    "NTB",     "NTG",   "CAKES",   "EDITH",
              "SURCODE", "TERMINAL",  "AMIABLE", "GECKOS",  "DEFLATE", "BYNDR", "PLAYWEB", "HONE",
              "TIGOLE",  "QXR",       "DON",     "SWTYBLZ", "KOGI",    "MZABI", "TOMBDOC"})
            set.insert(QLatin1String(name));
        return set;
    }();
    return groups;
}

// A missing or unlisted resolution falls through to the lowest pair, and a missing codec takes the
// higher figure of its pair.
double StreamRanker::referenceMbps(const std::optional<QString>& resolution,
                                   const std::optional<QString>& codec) {
    const bool efficient = codec && (*codec == QLatin1String("H.265") || *codec == QLatin1String("AV1"));
    const QString res = resolution.value_or(QString());
    if (res == QLatin1String("4K")) return efficient ? 12.0 : 16.0;
    if (res == QLatin1String("1080p")) return efficient ? 4.0 : 7.0;
    if (res == QLatin1String("720p")) return efficient ? 2.5 : 4.0;
    return efficient ? 2.0 : 3.0;
}

// A 4K H.265 remux comes to 12 x 1.5 x 4 = 72 Mbps, a plain 1080p H.264 release to 7.
double StreamRanker::expectedMbps(const ReleaseInfo& info) {
    // 4K releases carry HDR grades, 10 bits and more audio, and even lean ones run well above the
    // reference; a remux keeps the whole disc.
    const double resolution = info.resolution == QLatin1String("4K") ? 1.5 : 1.0;
    const double source = info.isRemux ? 4.0 : 1.0;
    return referenceMbps(info.resolution, info.codec) * resolution * source;
}

bool StreamRanker::overCap(const StreamCandidate& candidate, const ReleaseInfo& info,
                           std::optional<int> runtimeMinutes) const {
    if (!preference.maxMbps) return false;
    const double bytes = sizeBytes(candidate);
    // A rate exactly at the cap still passes. An infinite size gives an infinite rate, which
    // exceeds any finite cap.
    if (bytes > 0) return mbps(bytes, runtimeMinutes) > *preference.maxMbps;
    // Its size unknown (a pack's, or none given), a stream is judged by what its name says.
    return expectedMbps(info) > *preference.maxMbps;
}

int StreamRanker::efficiencyScore(const StreamCandidate& candidate, const ReleaseInfo& info,
                                  std::optional<int> runtimeMinutes) {
    const double bytes = sizeBytes(candidate);
    if (!(bytes > 0)) return kNeutralEfficiency;
    const double rate = mbps(bytes, runtimeMinutes);
    // An unreadably large size gives an infinite rate: no sensible efficiency, so none.
    if (!(rate > 0) || !std::isfinite(rate)) return 0;
    // Distance is counted in doublings, and falling short costs twice as much as overshooting.
    // Against a reference of 7 Mbps, 14 is one doubling over and scores 50, while 3.5 is one
    // under, has a penalty of 200 and scores 0.
    double d = std::log2(rate / referenceMbps(info.resolution, info.codec));
    if (d < 0) d = -2.0 * d;
    const double penalty = d * 100.0;
    // Returning here keeps a huge penalty away from the conversion to int, which is undefined for
    // values out of range.
    if (!(penalty < 150.0)) return 0;
    return std::max(0, 150 - static_cast<int>(penalty));
}

// One seeder gives 10 points, 15 give 40, and from 255 on the score stays at 80.
int StreamRanker::popularityScore(std::optional<int> seeders) {
    if (!seeders || *seeders < 1) return 0;
    // In floating point so that the largest count cannot overflow when one is added.
    const double points = 10.0 * std::log2(static_cast<double>(*seeders) + 1.0);
    return std::min(80, static_cast<int>(std::min(points, 80.0)));
}

// Resolution dominates: all the bonuses together reach at most 685, less than one step of 1000.
// The upscaled penalty outweighs one step and the burned-in subtitles penalty two. Being cached
// earns nothing here.
int StreamRanker::score(const StreamCandidate& candidate, std::optional<int> runtimeMinutes) const {
    const ReleaseInfo info = releaseInfo(candidate);
    int total = 0;

    if (info.resolution) {
        const auto& order = preference.resolutionOrder;
        const qsizetype i = order.indexOf(*info.resolution);
        // With three resolutions in the order, the first earns 3000, the second 2000 and the third
        // 1000; one not listed earns nothing.
        if (i >= 0) total += static_cast<int>(order.size() - i) * 1000;
    }
    if (info.dolbyVisionOnly)
        total -= 50;
    else if (preference.allowHDR && info.hdr)
        total += 100;
    if (preference.preferH264 && info.codec == QLatin1String("H.264")) total += 50;
    if (info.codec == QLatin1String("AV1") || info.codec == QLatin1String("VP9")) total -= 300;
    if (info.repack) total += 20;
    if (info.proper) total += 15;
    if (info.upscaled) total -= 1500;
    if (info.burnedSubs) total -= 2500;
    if (!info.group) total -= 150;
    total += efficiencyScore(candidate, info, runtimeMinutes);
    if (info.bitDepth == 10) total += 20;
    if (const auto group = upperGroup(info)) {
        if (knownGroups().contains(*group)) total += 100;
        const auto chosen = chosenGroups.constFind(*group);
        // Three earlier picks add 90; from five on the bonus stays at 150, so habit cannot outgrow
        // a resolution step.
        if (chosen != chosenGroups.cend()) total += 30 * std::min(*chosen, 5);
    }
    total += popularityScore(candidate.seeders);
    return total;
}

QList<StreamCandidate> StreamRanker::rank(const QList<StreamCandidate>& candidates,
                                          std::optional<int> runtimeMinutes, bool allowUncached) const {
    struct Scored {
        const StreamCandidate* candidate;
        int score;
    };
    // Entries point into the caller's list, which must stay unchanged until the ranked copies are
    // made below.
    std::vector<Scored> kept;
    kept.reserve(static_cast<size_t>(candidates.size()));
    for (const StreamCandidate& candidate : candidates) {
        if (!allowUncached && !candidate.isCached) continue;
        const ReleaseInfo info = releaseInfo(candidate);
        if (info.notTheFilm || info.stereo3D) continue;
        if (overCap(candidate, info, runtimeMinutes)) continue;
        kept.push_back({&candidate, 0});
    }
    for (Scored& entry : kept)
        entry.score = score(*entry.candidate, runtimeMinutes);
    // Stable, so streams with equal scores keep the order in which they were passed in.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });

    QList<StreamCandidate> ranked;
    ranked.reserve(static_cast<qsizetype>(kept.size()));
    for (const Scored& entry : kept)
        ranked.append(*entry.candidate);
    return ranked;
}

QStringList StreamRanker::reasons(const StreamCandidate& candidate, std::optional<int> runtimeMinutes,
                                  const QHash<QString, int>& chosenGroups) {
    const ReleaseInfo info = releaseInfo(candidate);
    QStringList lines;
    // The size check is needed because an unknown size scores a neutral 100, which would pass the
    // threshold and earn praise without evidence. For a 7 Mbps reference the line appears from
    // roughly 5.9 to 10 Mbps.
    if (sizeBytes(candidate) > 0 && efficiencyScore(candidate, info, runtimeMinutes) >= 100)
        lines << QStringLiteral("An efficient encode: good picture for its size");
    if (const auto group = upperGroup(info)) {
        if (knownGroups().contains(*group))
            lines << *info.group + QStringLiteral(" releases are known for consistent encodes");
        const int n = chosenGroups.value(*group, 0);
        if (n >= 1)
            lines << QStringLiteral("A group you've chosen %1 time%2")
                         .arg(n)
                         .arg(n == 1 ? QString() : QStringLiteral("s"));
    }
    if (candidate.seeders && *candidate.seeders >= 50)
        lines << QStringLiteral("Popular: %1 people share it").arg(*candidate.seeders);
    if (info.upscaled) lines << QStringLiteral("Upscaled from a lower resolution, so it ranks last");
    if (info.burnedSubs)
        lines << QStringLiteral("Subtitles are burned into the picture, so it ranks below clean releases");
    return lines;
}

} // namespace qm
