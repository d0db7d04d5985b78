/*
 * Lays the facts of a candidate's row over the release information parsed from its file name,
 * joining the language lists of both through mergedLanguages.
 */
#include "release/StreamCandidate.h"

#include "release/ReleaseParser.h"

namespace qm {

QStringList mergedLanguages(const QStringList& a, const QStringList& b) {
    const QString multi = QStringLiteral("MULTI"), dual = QStringLiteral("DUAL");
    if (a.contains(multi) || b.contains(multi)) return {multi};
    QStringList out;
    if (a.contains(dual) || b.contains(dual)) out << dual;
    // Walking the table fixes the order and drops codes it has no label for; the test on `out`
    // keeps a repeated label single.
    for (const ReleaseParser::LabelRow& row : ReleaseParser::languageCodePatterns())
        if (!out.contains(row.label) && (a.contains(row.label) || b.contains(row.label))) out << row.label;
    return out;
}

ReleaseInfo releaseInfo(const StreamCandidate& candidate) {
    ReleaseInfo info = ReleaseParser::parse(candidate.filename);
    const ReleaseFacts& facts = candidate.facts;
    // A recording named by the file itself keeps its own source.
    if (facts.recordingSource && !info.isRecording()) {
        info.source = facts.recordingSource;
        info.isRemux = false;
    }
    if (!facts.languages.isEmpty()) info.languages = mergedLanguages(info.languages, facts.languages);
    info.dubbed = info.dubbed || facts.dubbed;
    return info;
}

} // namespace qm
