// The fixed rules that explain a stream in the source picker: foreign-audio tags, audio notes, the
// notes of a choice, version headlines and size bands.
#include "release/StreamPickerProcessor.h"

#include "release/StreamRanker.h"

#include <cmath>

namespace qm::StreamPickerProcessor {

namespace {

// Keeps the order of the remaining codes, which headline() depends on when it compares two lists.
QStringList withoutEnglish(const QStringList& languages) {
    QStringList out;
    for (const QString& code : languages)
        if (code != QLatin1String("ENG")) out << code;
    return out;
}

} // namespace

// Built once, on first use, so the reference stays valid afterwards. MULTI and DUAL have no entry;
// audioNote() handles them apart from the table.
const QHash<QString, QString>& languageNames() {
    static const QHash<QString, QString> names = [] {
        QHash<QString, QString> table;
        const std::pair<const char*, const char*> rows[] = {{"ITA", "Italian"},
                                                            {"ENG", "English"},
                                                            {"FRE", "French"},
                                                            {"SPA", "Spanish"},
                                                            {"GER", "German"},
                                                            {"POR", "Portuguese"},
                                                            {"LAT", "Latin American Spanish"},
                                                            {"CZE", "Czech"},
                                                            {"RUS", "Russian"},
                                                            {"UKR", "Ukrainian"},
                                                            {"DAN", "Danish"},
                                                            {"POL", "Polish"},
                                                            {"HUN", "Hungarian"},
                                                            {"TUR", "Turkish"},
                                                            {"HIN", "Hindi"},
                                                            {"TAM", "Tamil"},
                                                            {"TEL", "Telugu"},
                                                            {"JPN", "Japanese"},
                                                            {"KOR", "Korean"}};
        for (const auto& [code, name] : rows)
            table.insert(QLatin1String(code), QLatin1String(name));
        return table;
    }();
    return names;
}

// An empty tag means there is no foreign audio to point out. The tests run from the most specific
// to the most general, so their order decides the answer. Without an original language, the
// release information alone decides.
QString foreignAudioTag(const ReleaseInfo& info, const std::optional<QString>& originalLanguage) {
    const QStringList& languages = info.languages;
    if (languages.isEmpty() && info.cyrillic)
        return originalLanguage == QLatin1String("RUS") ? QString() : QStringLiteral("RUS");
    if (originalLanguage && languages.contains(*originalLanguage)) return {};
    // Applies only when the original language is given, so versionKey(), which passes none, does
    // not set dubbed releases apart by this mark.
    if (originalLanguage && info.dubbed && languages.isEmpty()) return QStringLiteral("DUB");
    if (languages.isEmpty()) return {};
    if (languages.contains(QLatin1String("ENG")) || languages.contains(QLatin1String("MULTI")) ||
        languages.contains(QLatin1String("DUAL")))
        return {};
    // Italian and French become "ITA+FRE"; headline() splits the tag at the same plus sign.
    return languages.join(QLatin1Char('+'));
}

QHash<QString, QList<ReleaseInfo>> groupByAudioTag(const QList<ReleaseInfo>& infos,
                                                   const std::optional<QString>& originalLanguage) {
    QHash<QString, QList<ReleaseInfo>> groups;
    for (const ReleaseInfo& info : infos)
        groups[foreignAudioTag(info, originalLanguage)].append(info);
    return groups;
}

// No value means that no release was counted, while an empty string means that releases without a
// foreign tag lead. Callers must keep the two apart.
std::optional<QString> dominantAudioTag(const QList<ReleaseInfo>& infos,
                                        const std::optional<QString>& originalLanguage) {
    QList<ReleaseInfo> counted;
    for (const ReleaseInfo& info : infos)
        if (!info.notTheFilm && !info.stereo3D) counted.append(info);
    const auto groups = groupByAudioTag(counted, originalLanguage);

    std::optional<QString> best;
    qsizetype bestCount = 0;
    // The hash is walked in no fixed order, so the tie rule has to settle every equal count. With
    // two releases tagged "ITA" and two with an empty tag, the empty tag wins whichever comes
    // first.
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        const QString& tag = it.key();
        const qsizetype count = it.value().size();
        bool better = false;
        if (!best || count > bestCount) {
            better = true;
        } else if (count == bestCount && !best->isEmpty()) {
            // Ties: original audio wins; among foreign tags the first in code-point order.
            better = tag.isEmpty() || tag < *best;
        }
        if (better) {
            best = tag;
            bestCount = count;
        }
    }
    return best;
}

QString audioNote(const QStringList& languages) {
    if (languages.contains(QLatin1String("MULTI"))) return QStringLiteral("Several audio languages");
    QStringList names;
    for (const QString& code : languages) {
        const auto name = languageNames().constFind(code);
        if (name != languageNames().cend()) names << *name;
    }
    // DUAL alone leaves no names and so ends here, as does an empty list. ITA with FRE goes on to
    // give "Italian and French audio".
    if (names.isEmpty()) return QStringLiteral("Two audio languages");
    return names.join(QLatin1String(" and ")) + QStringLiteral(" audio");
}

// The start or bandwidth note comes first, then the origin, then the codec; makeChoice() may put a
// comparison with the pick before them all.
QStringList notes(const StreamCandidate& candidate, const ReleaseInfo& info,
                  std::optional<int> runtimeMinutes, std::optional<double> linkMbps) {
    QStringList out;
    const double bytes = sizeBytes(candidate);
    if (!candidate.isCached) {
        // A cached stream whose size or link speed is unknown gets neither the pausing note nor
        // its opposite.
        out << QStringLiteral("Takes a few minutes to start");
    } else if (linkMbps && bytes > 0) {
        const double rate = StreamRanker::mbps(bytes, runtimeMinutes);
        // A fifth of the link is kept in reserve: at 50 Mbps a stream of up to 40 Mbps counts as
        // playing without pausing. The `slow` mark in makeChoice() uses the same share, so both
        // must change together.
        if (rate <= 0.8 * *linkMbps)
            out << QStringLiteral("Plays without pausing");
        else
            out << QStringLiteral("May pause at %1 Mbps").arg(static_cast<qint64>(std::llround(*linkMbps)));
    }
    if (!info.source && !info.group) out << QStringLiteral("The name doesn't say where it's from");
    if (info.codec == QLatin1String("H.264"))
        out << QStringLiteral("Plays directly on most TVs");
    else if (info.codec == QLatin1String("H.265") || info.codec == QLatin1String("AV1"))
        out << QStringLiteral("Some TVs need Plex to convert it");
    return out;
}

// Names only what sets the version apart from the pick, first the cut and then the audio.
QString headline(const ReleaseInfo& version, const ReleaseInfo& pick) {
    QStringList parts;
    if (version.extended && !pick.extended) parts << QStringLiteral("Extended cut");
    if (version.directorsCut && !pick.directorsCut) parts << QStringLiteral("Director's cut");
    if (!version.extended && !version.directorsCut && (pick.extended || pick.directorsCut))
        parts << QStringLiteral("Theatrical cut");

    // English is left out of the comparison, so a difference in English alone is judged by the
    // tags. With ENG and ITA against a pick with ITA, the version's tag is empty and the note
    // becomes "Two audio languages"; the other way round it is "Italian audio".
    if (withoutEnglish(version.languages) == withoutEnglish(pick.languages)) {
        const QString versionTag = foreignAudioTag(version, std::nullopt);
        if (versionTag != foreignAudioTag(pick, std::nullopt))
            parts << audioNote(versionTag.split(QLatin1Char('+'), Qt::SkipEmptyParts));
    } else {
        parts << (version.languages.isEmpty() ? QStringLiteral("Original audio")
                                              : audioNote(version.languages));
    }

    // Reached, for example, when the pick is an extended director's cut and the version a
    // director's cut with the same audio: no test above adds a part.
    if (parts.isEmpty()) return QStringLiteral("Another version");
    return parts.join(QStringLiteral(" \u00B7 "));
}

std::optional<int> sizeBand(double bytes) {
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // sizes.
    if (!(bytes > 0) || !std::isfinite(bytes)) return std::nullopt;
    // Decimal gigabytes, with each limit belonging to the band above it: exactly 8,000,000,000
    // bytes is band 2. The grid in process() counts on the bands being 0 to 3.
    const double gb = bytes / 1'000'000'000.0;
    if (gb < 3) return 0;
    if (gb < 8) return 1;
    if (gb < 20) return 2;
    return 3;
}

} // namespace qm::StreamPickerProcessor
