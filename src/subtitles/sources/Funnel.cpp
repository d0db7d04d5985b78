/*
 * Makes the choices around judging subtitle candidates as plain computations that keep no state
 * between calls: the languages to ask for, the winner among judged candidates, the spots near a
 * film's ends to listen at, and the text of keys. pickWinner scans its list once and leaves each
 * comparison to isBetter, whose last tie-break is the list position. translationKey extends a key
 * such as assetKey builds.
 */
#include "subtitles/sources/Funnel.h"

#include <algorithm>
#include <cmath>

#include "subtitles/sources/LanguageCodes.h"

namespace qm::Funnel {

QStringList wantedLanguages(const std::optional<QString>& guess, const std::optional<QString>& first,
                            const std::optional<QString>& second) {
    QStringList codes;
    // English is put forward whatever the arguments are. Duplicates are dropped after conversion,
    // and the sort makes the result independent of the order in which the languages came.
    for (const auto& code : {guess, std::optional<QString>(QStringLiteral("eng")), first, second}) {
        if (!code) continue;
        const QString three = ASR::iso3(code);
        if (three.isEmpty() || three == QLatin1String("und") || three == QLatin1String("auto")) continue;
        if (!codes.contains(three)) codes.append(three);
    }
    std::sort(codes.begin(), codes.end());
    return codes;
}

// An unknown verdict ranks 0, below even "no-match".
int verdictRank(const QString& verdict) {
    if (verdict == QLatin1String("match")) return 5;
    if (verdict == QLatin1String("rate-mismatch")) return 4;
    if (verdict == QLatin1String("different-cut")) return 3;
    if (verdict == QLatin1String("no-match")) return 1;
    return 0;
}

// The first criterion on which the two differ decides, so the order of the tests is the policy: a
// hash match outweighs language, and language outweighs every measured quality.
bool isBetter(const Judged& a, const Judged& b, const std::optional<QString>& audioLang) {
    const auto& ca = a.candidate;
    const auto& cb = b.candidate;
    if (ca.hashMatch != cb.hashMatch) return ca.hashMatch;
    if (audioLang) {
        // `audioLang` has to be in the form asrLanguage returns, or neither side counts as spoken.
        const bool aSpoken = ASR::asrLanguage(ca.lang) == *audioLang;
        const bool bSpoken = ASR::asrLanguage(cb.lang) == *audioLang;
        if (aSpoken != bSpoken) return aSpoken;
    }
    const bool aEnglish = ca.lang == QLatin1String("eng");
    const bool bEnglish = cb.lang == QLatin1String("eng");
    if (aEnglish != bEnglish) return aEnglish;
    const auto& va = a.verdict;
    const auto& vb = b.verdict;
    if (va.settled != vb.settled) return va.settled;
    // Compared only when both sides have a value; otherwise the matched count decides next.
    if (va.residMs && vb.residMs && *va.residMs != *vb.residMs) return *va.residMs < *vb.residMs;
    if (va.matched != vb.matched) return va.matched > vb.matched;
    if (va.meanScore != vb.meanScore) return va.meanScore > vb.meanScore;
    return a.position < b.position;
}

std::optional<JudgedPair> pickWinner(const QList<JudgedPair>& judged,
                                     const std::optional<QString>& audioLang) {
    if (judged.isEmpty()) return std::nullopt;
    qsizetype best = 0;
    for (qsizetype i = 1; i < judged.size(); ++i) {
        const Judged later{i, judged.at(i).first, judged.at(i).second};
        const Judged current{best, judged.at(best).first, judged.at(best).second};
        // The verdict's name is not looked at, so even a list of one "no-match" has a winner.
        if (isBetter(later, current, audioLang)) best = i;
    }
    return judged.at(best);
}

QList<qint64> edgeSpots(const QSet<qint64>& heard, double duration, int windowS, int freeGapS) {
    // A duration that is not a finite, representable number of seconds has no ends to listen at.
    if (!std::isfinite(duration) || std::abs(duration) >= 1e15) return {};
    QList<qint64> spots;
    for (const double share : {0.05, 0.95}) {
        // The window ends within the film: a window cut short by the film's end cannot be measured.
        const qint64 spot = std::min(qint64(std::trunc(duration * share)), qint64(duration) - windowS);
        // With a duration of 600 and a window of 60, the early spot is 30 and is dropped; the late
        // one is 570, pulled back to 540, and stays.
        if (spot < 31 || !(double(spot) < duration - 30)) continue;
        const bool clear = std::all_of(heard.cbegin(), heard.cend(), [spot, freeGapS](qint64 start) {
            // A spot exactly `freeGapS` away from a heard start still counts as taken.
            return std::abs(spot - start) > freeGapS;
        });
        if (clear) spots.append(spot);
    }
    return spots;
}

QString assetKey(const QString& kind, const QString& imdb, qint64 sizeBytes,
                 const std::optional<QString>& movieHash) {
    return kind + u'|' + imdb + u'|' + QString::number(sizeBytes) + u'|' +
           movieHash.value_or(QStringLiteral("nohash"));
}

QString translationKey(const QString& assetKey, const QString& fileId, const QString& target) {
    // Converting the target lets spellings with the same three-letter code share one key.
    return assetKey + u'|' + fileId + u'|' + ASR::iso3(target);
}

} // namespace qm::Funnel
