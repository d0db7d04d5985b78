#include "release/ReleaseParser.h"

#include <QCache>

#include <mutex>

namespace qm {

bool containsCyrillic(QStringView s) {
    for (char32_t c : s.toUcs4())
        if (c >= 0x0400 && c <= 0x04FF) return true;
    return false;
}

namespace ReleaseParser {

namespace {

bool matches(const QRegularExpression& re, const QString& text) {
    return re.match(text).hasMatch();
}

std::optional<QString> firstLabel(const LabelTable& table, const QString& text) {
    for (const LabelRow& r : table)
        if (matches(r.pattern, text)) return r.label;
    return std::nullopt;
}

QString replacingAll(QString text, const QRegularExpression& re) {
    return text.replace(re, QStringLiteral(" "));
}

// Subtitle languages ("SUBS ENG ITA", "ENGLISH SUBS") are not audio languages.
QString strippingSubtitleMentions(const QString& text) {
    return replacingAll(replacingAll(text, subtitleMentionPattern()), languageSubsPattern());
}

// A lone UTF-16 surrogate (a title cut in the middle of an emoji) makes the regular-expression engine
// refuse the whole string, so a name would lose its separators and its group. It becomes U+FFFD.
QString wellFormed(const QString& s) {
    if (s.isValidUtf16()) return s;
    QString out = s;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QChar c = out.at(i);
        if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            out[i] = QChar::ReplacementCharacter;
    }
    return out;
}

// Records live in a process-wide cache keyed by the whole name; a dropped entry is simply parsed again.
struct ReleaseInfoCache {
    std::mutex mutex;
    QCache<QString, ReleaseInfo> records{500};
};

ReleaseInfoCache& releaseInfoCache() {
    static ReleaseInfoCache cache;
    return cache;
}

} // namespace

std::optional<QString> containerExtension(const QString& name) {
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot that starts the last path component marks a hidden file, not an extension.
    if (dot <= slash + 1) return std::nullopt;
    const QString ext = name.mid(dot + 1).toLower();
    if (!containerExtensions().contains(ext)) return std::nullopt;
    return ext;
}

QString removingContainerExtension(const QString& name) {
    const std::optional<QString> ext = containerExtension(name);
    return ext ? name.left(name.size() - ext->size() - 1) : name;
}

// Composed (NFC) so that an accent written as a combining mark does not split a word: with "HO\u0302TEL"
// the engine would see a word boundary before TEL and read the Telugu language mark. A mark with no
// precomposed letter ("STO\u0331TS") would still split one, so the marks left after composing go.
QString normalized(const QString& name) {
    return replacingAll(wellFormed(name), separatorPattern())
        .toUpper()
        .normalized(QString::NormalizationForm_C)
        .remove(leftoverMarkPattern());
}

bool isTechnical(const QString& text) {
    const QString u = normalized(text);
    for (const QRegularExpression& re : technicalPatterns())
        if (matches(re, u)) return true;
    return matches(technicalWordPattern(), u);
}

// A site has a site suffix and a name written like one (letters with a lower-case one or a digit among
// them) that is no technical mark itself ("x264.cz" is a Czech release); it does not follow a hyphen
// (a group with its language: "-Grp.CZ"), and it starts with "www.", stands in brackets or ends the
// name, so that title words ("Movie.Tel.Hin") stay words.
QString withoutSites(const QString& name) {
    static const QRegularExpression closing(QStringLiteral("^[\\s\\])]*$"));
    QString out = name;
    auto it = sitePattern().globalMatch(name);
    QList<std::pair<qsizetype, qsizetype>> spans;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString site = m.captured(2);
        const bool writtenAsSite =
            std::any_of(site.begin(), site.end(), [](QChar c) { return c.isLetter(); }) &&
            std::any_of(site.begin(), site.end(), [](QChar c) { return c.isLower() || c.isDigit(); });
        const QChar before = m.capturedStart() > 0 ? name.at(m.capturedStart() - 1) : QChar();
        const bool placedAsSite = m.hasCaptured(1) || before == u'[' || before == u'(' ||
                                  closing.match(name.mid(m.capturedEnd())).hasMatch();
        if (siteSuffixes().contains(m.captured(3).toLower()) && writtenAsSite && placedAsSite &&
            !isTechnical(site))
            spans.append({m.capturedStart(), m.capturedLength()});
    }
    for (auto span = spans.crbegin(); span != spans.crend(); ++span)
        out.replace(span->first, span->second, QStringLiteral(" "));
    return out;
}

ReleaseInfo parse(const QString& name) {
    ReleaseInfoCache& cache = releaseInfoCache();
    {
        std::lock_guard lock(cache.mutex);
        if (const ReleaseInfo* hit = cache.records.object(name)) return *hit;
    }
    // Addon titles carry the file name on their first line and sizes, seeders and flags below it.
    QString line = name;
    for (const QString& piece : name.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        line = piece;
        break;
    }
    ReleaseInfo info = parseName(line);
    {
        std::lock_guard lock(cache.mutex);
        cache.records.insert(name, new ReleaseInfo(info));
    }
    return info;
}

ReleaseInfo parseName(const QString& name) {
    const QString line = wellFormed(name);
    ReleaseInfo info;
    info.container = containerExtension(line);
    const QString base = info.container ? line.left(line.size() - info.container->size() - 1) : line;
    const QString text = normalized(base);

    info.resolution = firstLabel(resolutionPatterns(), text);
    if (!info.resolution) info.resolution = resolutionFromDimensions(text);
    info.codec = firstLabel(codecPatterns(), text);
    if (matches(remuxPattern(), text)) {
        info.source = QStringLiteral("REMUX");
        info.isRemux = true;
    } else {
        info.source = firstLabel(sourcePatterns(), text);
    }
    info.service = firstLabel(servicePatterns(), text);
    info.audio = firstLabel(audioPatterns(), text);
    info.hdr = firstLabel(hdrPatterns(), text);

    // Full language names count only from the first technical token on, so a title word (The French
    // Dispatch) names no language. A web site's suffix ("Torrent9.cz") names none either.
    const QString languageText = normalized(withoutSites(base));
    const QRegularExpressionMatch token = technicalTokenPattern().match(languageText);
    const QString tail = token.hasMatch() ? languageText.mid(token.capturedStart()) : languageText;
    info.languages =
        detectLanguages(strippingSubtitleMentions(languageText), strippingSubtitleMentions(tail));

    info.cyrillic = containsCyrillic(base);
    if (matches(tenBitPattern(), text))
        info.bitDepth = 10;
    else if (matches(eightBitPattern(), text))
        info.bitDepth = 8;

    info.proper = matches(properPattern(), text);
    info.repack = matches(repackPattern(), text);
    info.extended = matches(extendedPattern(), text);
    info.directorsCut = matches(directorsCutPattern(), text);
    info.remastered = matches(remasteredPattern(), text);
    info.upscaled = matches(upscaledPattern(), text);
    info.notTheFilm = matches(notTheFilmPattern(), text);
    info.stereo3D = matches(stereo3DPattern(), text);
    info.burnedSubs = matches(burnedSubsPattern(), text);
    info.dolbyVisionOnly = matches(hdrPatterns()[0].pattern, text) && !matches(anyHDRPattern(), text);
    info.dubbed = matches(dubbedPattern(), text);

    const SeasonEpisode se = parseSeasonEpisode(text);
    info.season = se.season;
    info.episode = se.episode;
    info.isComplete = matches(completePattern(), text) || (se.season && !se.episode);

    info.group = extractGroup(base);
    return info;
}

std::optional<QString> resolutionFromDimensions(const QString& text) {
    const QRegularExpressionMatch m = dimensionsPattern().match(text);
    if (!m.hasMatch()) return std::nullopt;
    const std::optional<int> w = captureInt(m, 1);
    const std::optional<int> h = captureInt(m, 2);
    if (!w || !h) return std::nullopt;
    if (*w >= 3200) return QStringLiteral("4K");
    if (*w >= 1700 || *h >= 1000) return QStringLiteral("1080p");
    if (*h >= 700 || *w >= 1180) return QStringLiteral("720p");
    return QStringLiteral("480p");
}

QStringList detectLanguages(const QString& text, const QString& tail) {
    if (matches(multiPattern(), text)) return {QStringLiteral("MULTI")};
    QSet<QString> named;
    for (const LabelRow& r : languageNamePatterns())
        if (matches(r.pattern, tail)) named.insert(r.label);
    QStringList codes;
    if (matches(dualPattern(), text)) codes.append(QStringLiteral("DUAL"));
    for (const LabelRow& r : languageCodePatterns())
        if ((named.contains(r.label) || matches(r.pattern, text)) && !codes.contains(r.label))
            codes.append(r.label);
    return codes;
}

SeasonEpisode parseSeasonEpisode(const QString& text) {
    for (const QRegularExpression* re : {&episodePattern(), &crossEpisodePattern()}) {
        const QRegularExpressionMatch m = re->match(text);
        if (m.hasMatch() && m.hasCaptured(1) && m.hasCaptured(2)) {
            // \d also takes digits of other scripts, which do not read as numbers; an episode never
            // stands without its season.
            const std::optional<int> season = captureInt(m, 1);
            return {season, season ? captureInt(m, 2) : std::nullopt};
        }
    }
    const QRegularExpressionMatch m = seasonPattern().match(text);
    if (m.hasMatch()) return {captureInt(m, 1), std::nullopt};
    return {};
}

std::optional<int> captureInt(const QRegularExpressionMatch& match, int group) {
    const QString captured = match.captured(group);
    if (captured.isEmpty()) return std::nullopt;
    bool ok = false;
    const int value = captured.toInt(&ok, 10);
    if (!ok) return std::nullopt;
    return value;
}

} // namespace ReleaseParser
} // namespace qm
