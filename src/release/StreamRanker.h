#pragma once

#include "release/QualityLevel.h"
#include "release/ReleaseInfo.h"
#include "release/StreamCandidate.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace qm {

// Orders the streams offered for one title, best first, by what their release names say. A plain
// value built by its caller from the user's preference and the counts of release groups the user
// picked before; every operation is a pure computation.
struct StreamRanker {
    StreamPreference preference;
    // Upper-case release group -> how often the user picked a release of it.
    QHash<QString, int> chosenGroups;

    // Kept candidates, best first. Drops uncached streams unless allowUncached, streams that are not
    // the film or are 3D, and streams over the preference's cap (overCap).
    QList<StreamCandidate> rank(const QList<StreamCandidate>& candidates, std::optional<int> runtimeMinutes,
                                bool allowUncached) const;
    int score(const StreamCandidate& candidate, std::optional<int> runtimeMinutes) const;

    // The short "why" lines shown beside a stream. Uses neither field: the counts are passed in.
    static QStringList reasons(const StreamCandidate& candidate, std::optional<int> runtimeMinutes,
                               const QHash<QString, int>& chosenGroups);
    // Whether a stream exceeds the preference's cap: by its average bit rate when its size is known, else
    // by the rate files of its kind have at least (expectedMbps). False without a cap.
    bool overCap(const StreamCandidate& candidate, const ReleaseInfo& info,
                 std::optional<int> runtimeMinutes) const;
    // The bit rate, in Mbps, that even a lean file of a release's resolution, codec and source has: the
    // reference, half as much again for 4K, four times for a remux.
    static double expectedMbps(const ReleaseInfo& info);

    // What a stream of unknown size scores for efficiency: that of a typical fitting release (within
    // about 1.4 times of its reference), neither rewarded nor punished for what it does not say.
    static constexpr int kNeutralEfficiency = 100;
    // 0 to 150: how close the stream's bit rate is to the reference for its resolution and codec;
    // kNeutralEfficiency when its size is unknown.
    static int efficiencyScore(const StreamCandidate& candidate, const ReleaseInfo& info,
                               std::optional<int> runtimeMinutes);
    // 0 to 80, growing with the logarithm of the seeder count.
    static int popularityScore(std::optional<int> seeders);
    static double referenceMbps(const std::optional<QString>& resolution,
                                const std::optional<QString>& codec);
    // Upper-case names of release groups known for consistent encodes.
    static const QSet<QString>& knownGroups();

    // Seconds a stream plays for: max(1, runtime) minutes, or 110 minutes when the runtime is unknown.
    static double playingSeconds(std::optional<int> runtimeMinutes);
    // Average bit rate in Mbps of a file of `bytes` playing for the title's runtime.
    static double mbps(double bytes, std::optional<int> runtimeMinutes);
};

// Bytes named by a size text such as "2.1 GB", "812.4 MB" or "1.2 TB" (decimal units, exact case);
// a number without a known unit is taken as it is; 0 when no number can be read.
double sizeBytesFromText(const std::optional<QString>& sizeText);
// The candidate's size in bytes, read from its display text; 0 when it cannot be read, and 0 for a pack's
// size, which tells nothing of the file's bit rate, unless the pack's name counts its episodes and the
// size is surely theirs: then one episode's share.
inline double sizeBytes(const StreamCandidate& candidate) {
    if (!candidate.packSize) return sizeBytesFromText(candidate.size);
    if (candidate.packEpisodes && *candidate.packEpisodes > 0 && !candidate.fileSizeUnsure)
        return sizeBytesFromText(candidate.size) / *candidate.packEpisodes;
    return 0;
}

} // namespace qm
