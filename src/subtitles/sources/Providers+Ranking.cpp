// Ranking candidates by how well they fit the video, and screening a downloaded file's shape.
#include "subtitles/sources/Providers.h"

#include <QLocale>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace qm::Providers {

namespace {

// Exactly 50 cues is enough; shape() refuses 49.
constexpr qsizetype kFewestCues = 50;
// Leaves 2% past the film's end for lengths that differ slightly: with a 6000 s film the last cue
// may end as late as 6120 s.
constexpr double kHighestCoverage = 1.02;
constexpr qsizetype kJunkCuesInspected = 300;
constexpr double kHighestJunkShare = 0.01;

// The set is built on the first call and shared afterwards. Entries have to be lower-case and free
// of punctuation, because they are intersected with the output of releaseWords(): "WEB-DL" arrives
// there as "web" and "dl" and counts through "web", while an entry written "web-dl" could not
// match.
const QSet<QString>& releaseVocabulary() {
    static const QSet<QString> words = [] {
        QSet<QString> set;
        for (const char* w :
             {"2160p",   "1080p",      "720p",      "480p",     "4k",    "uhd",      "bluray",
              "blu",     "bdrip",      "brrip",     "bdremux",  "remux", "webdl",    "web",
              "webrip",  "hdtv",       "dvdrip",    "hddvd",    "hdrip", "x264",     "x265",
              "h264",    "h265",       "hevc",      "xvid",     "avc",   "divx",     "dv",
              "hdr",     "hdr10",      "hdr10p",    "sdr",      "dolby", "vision",   "10bit",
              "dts",     "ac3",        "aac",       "truehd",   "atmos", "ddp",      "eac3",
              "flac",    "dc",         "directors", "director", "cut",   "extended", "theatrical",
              "unrated", "remastered", "upscaled",  "upscale",  "imax",  "proper",   "repack"})
            set.insert(QString::fromLatin1(w));
        return set;
    }();
    return words;
}

double roundTo4(double value) {
    return std::round(value * 10000.0) / 10000.0;
}

// The shortest decimal text that reads back as the same number, with a digit after the point: 0.75,
// 1.0333, 2.0.
QString shortestDecimal(double value) {
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // A whole number such as 1 becomes "1.0". Text with an exponent is left alone, and so are
    // "nan" and "inf", which the tests for n and i catch.
    if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(u'n') && !text.contains(u'i'))
        text += QStringLiteral(".0");
    return text;
}

QSet<QString> wordSet(const QString& name) {
    const QStringList words = releaseWords(name);
    return QSet<QString>(words.cbegin(), words.cend());
}

// Size of the intersection over size of the union. Two empty sets give 0, not 0/0, so names
// without any vocabulary word gain nothing from that part of the score.
double share(const QSet<QString>& a, const QSet<QString>& b) {
    const qsizetype together = (a | b).size();
    return together == 0 ? 0.0 : double((a & b).size()) / double(together);
}

} // namespace

QStringList releaseWords(const QString& name) {
    static const QRegularExpression separators(QStringLiteral("[^a-z0-9]+"));
    // Lower-casing has to come before the split, since the pattern treats capitals as separators.
    // Letters outside a-z separate too: "Café.2019" gives "caf" and "2019".
    QString lower = name.toLower();
    lower.replace(separators, QStringLiteral(" "));
    return lower.split(u' ', Qt::SkipEmptyParts);
}

// For "Film.2019.1080p.BluRay.x264" against "Film.2019.720p.BluRay.x264" the vocabulary shares 2
// of 4 words (0.5) and the full names 4 of 6 (0.6667), so the score is 0.35 + 0.2 = 0.55. Names
// that share no vocabulary word reach 0.3 at most.
double releaseScore(const QString& a, const QString& b) {
    const QSet<QString> wordsA = wordSet(a);
    const QSet<QString> wordsB = wordSet(b);
    if (wordsA.isEmpty() || wordsB.isEmpty()) return 0.0;
    const QSet<QString> vocabA = wordsA & releaseVocabulary();
    const QSet<QString> vocabB = wordsB & releaseVocabulary();
    return roundTo4(0.7 * share(vocabA, vocabB) + 0.3 * share(wordsA, wordsB));
}

const QRegularExpression& partPattern() {
    // "0*([2-9]|[1-9]\d)": a zero-padded first part ("CD01", "Part 01") is not a later part.
    static const QRegularExpression re = [] {
        QRegularExpression r(QStringLiteral("\\b(part|cd)\\s*0*([2-9]|[1-9]\\d)\\b"),
                             QRegularExpression::CaseInsensitiveOption |
                                 QRegularExpression::UseUnicodePropertiesOption);
        r.optimize();
        return r;
    }();
    return re;
}

QList<Candidate> ranked(QList<Candidate> candidates) {
    // Each key decides only when the ones before it are equal, so a hash match stays ahead of any
    // better-named file. The sort must be stable for full ties to keep their input order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.hashMatch != b.hashMatch) return a.hashMatch;
        if (a.isPart != b.isPart) return !a.isPart;
        if (a.hearingImpaired != b.hearingImpaired) return !a.hearingImpaired;
        if (a.relScore != b.relScore) return a.relScore > b.relScore;
        return a.downloads > b.downloads;
    });
    // Ranks are written after the sort, over any earlier value, so they hold only for this list
    // and order.
    for (qsizetype i = 0; i < candidates.size(); ++i)
        candidates[i].rank = i + 1;
    return candidates;
}

// With n = 3, ten candidates that nothing tells apart give 5, and four give 4, the size of the
// list.
qsizetype freeRankCount(const QList<Candidate>& candidates, qsizetype n) {
    const qsizetype count = candidates.size();
    if (n >= count) return count;
    // One candidate with a hash match, a score or a download count is enough. Being a part or
    // hearing-impaired does not count here, although ranked() sorts by both.
    const bool told = std::any_of(candidates.cbegin(), candidates.cend(), [](const Candidate& c) {
        return c.hashMatch || c.relScore != 0 || c.downloads != 0;
    });
    if (told) return n;
    return std::min(n + 2, count);
}

Shape shape(const QList<EngineCue>& cues, double durationS) {
    // This check comes first and also guarantees that cues.last() below has a cue to return.
    if (cues.size() < kFewestCues) return {QStringLiteral("only %1 cues (forced track?)").arg(cues.size())};
    // Worked out ahead of the coverage check because endsEarly depends on it: a short file that
    // also carries too much junk is not reported as merely ending early.
    const double junk = junkRate(cues, kJunkCuesInspected);
    const bool clean = junk <= kHighestJunkShare;
    // A length of zero or less means there is nothing to measure against, so the coverage check is
    // skipped and only the cue count and junk share decide.
    if (durationS > 0) {
        // Milliseconds over milliseconds: a last cue ending at 4,488,000 ms in a 7200 s film gives
        // 0.6233.
        const double coverage = double(cues.last().endMs) / (durationS * 1000.0);
        if (coverage < kLowestCoverage || coverage > kHighestCoverage)
            return {coverageText(coverage) + QStringLiteral(" (partial or wrong film)"),
                    coverage < kLowestCoverage && clean};
    }
    if (!clean) return {QStringLiteral("junk watermark rate ") + shortestDecimal(junk)};
    return {};
}

std::optional<QString> shapeGate(const QList<EngineCue>& cues, double durationS) {
    return shape(cues, durationS).why;
}

// Rounding is for the text only; shape() compares the unrounded share, so 0.79996 is refused and
// still reads "coverage 0.8".
QString coverageText(double coverage) {
    return QStringLiteral("coverage ") + shortestDecimal(roundTo4(coverage));
}

} // namespace qm::Providers
