#include "release/ReleaseParser.h"

#include <QCache>

#include <mutex>

namespace qm {

// The block lies in the basic plane, so no half of a surrogate pair falls in it.
bool containsCyrillic(QStringView s) {
    for (QChar c : s)
        if (c.unicode() >= 0x0400 && c.unicode() <= 0x04FF) return true;
    return false;
}

namespace ReleaseParser {

namespace {

std::optional<QString> firstLabel(const LabelTable& table, const PreparedText& text) {
    for (const LabelRow& r : table)
        if (r.pattern.matches(text)) return r.label;
    return std::nullopt;
}

// Subtitle languages ("SUBS ENG ITA", "ENGLISH SUBS") are not audio languages.
PreparedText strippingSubtitleMentions(const PreparedText& text) {
    PreparedText out = text;
    for (const ReleasePattern* p : {&subtitleMentionPattern(), &languageSubsPattern()}) {
        if (!p->mayMatch(out)) continue;
        QString replaced = p->replacedWithSpace(out);
        if (replaced != out.text()) out = PreparedText(std::move(replaced));
    }
    return out;
}

bool isSeparator(char16_t c) {
    return c == u'.' || c == u'_' || c == u'-' || c == u'(' || c == u')' || c == u'[' || c == u']';
}

// Every run of separators (dots, underscores, hyphens, parentheses, square brackets) becomes one space.
QString separatorsToSpaces(const QString& s) {
    QString out(s.size(), Qt::Uninitialized);
    char16_t* o = reinterpret_cast<char16_t*>(out.data());
    const char16_t* in = reinterpret_cast<const char16_t*>(s.constData());
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (!isSeparator(in[i])) {
            o[n++] = in[i];
        } else if (i == 0 || !isSeparator(in[i - 1])) {
            o[n++] = u' ';
        }
    }
    out.truncate(n);
    return out;
}

// Names are nearly always ASCII, for which upper case is one subtraction; anything else takes Qt's full
// case mapping (which may lengthen the text: "ß" becomes "SS").
QString upperCased(QString s) {
    char16_t* d = reinterpret_cast<char16_t*>(s.data());
    for (qsizetype i = 0; i < s.size(); ++i)
        if (d[i] >= 0x80) return std::move(s).toUpper();
    for (qsizetype i = 0; i < s.size(); ++i)
        if (d[i] >= u'a' && d[i] <= u'z') d[i] = char16_t(d[i] - (u'a' - u'A'));
    return s;
}

// Combining marks start at U+0300, and text below it is already composed.
bool holdsNothingAbove(const QString& s, char16_t limit) {
    const char16_t* d = reinterpret_cast<const char16_t*>(s.constData());
    return std::all_of(d, d + s.size(), [&](char16_t c) { return c < limit; });
}

// A site's suffix is a whole run of two to six ASCII letters right after a dot; most names hold none that
// is a site suffix, and then there is no site to look for.
bool holdsASiteSuffix(const QString& name) {
    auto isAsciiLetter = [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    for (qsizetype dot = name.indexOf(QLatin1Char('.')); dot >= 0;
         dot = name.indexOf(QLatin1Char('.'), dot + 1)) {
        qsizetype end = dot + 1;
        while (end < name.size() && end - dot <= 7 && isAsciiLetter(name.at(end)))
            ++end;
        const qsizetype length = end - dot - 1;
        if (length >= 2 && length <= 6 && siteSuffixes().contains(name.mid(dot + 1, length).toLower()))
            return true;
    }
    return false;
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

// Records live in a process-wide cache keyed by the text the parse reads (a name's first line, cut); a
// dropped entry is simply parsed again.
struct ReleaseInfoCache {
    std::mutex mutex;
    QCache<QString, ReleaseInfo> records{500};
};

ReleaseInfoCache& releaseInfoCache() {
    static ReleaseInfoCache cache;
    return cache;
}

// A year or a season mark: what a title ends at, so a word before it is the title's ("JOHNNY ENGLISH 2003").
bool endsATitle(QStringView token) {
    auto digits = [](QStringView s) {
        return !s.isEmpty() &&
               std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    };
    if (token.size() == 4 && digits(token) && (token.startsWith(u"19") || token.startsWith(u"20")))
        return true;
    return token.startsWith(u'S') && token.size() >= 2 && token.at(1).isDigit();
}

// Where the tail of a normalised text starts: at its first technical token, or at the word right before
// it when that word names a language and the token is no year or season ("FILM FRENCH DVDRIP": a
// release without a year names its language just before the source).
qsizetype tailStart(const QString& text, const QRegularExpressionMatch& token) {
    const qsizetype start = token.capturedStart();
    if (start < 2 || text.at(start - 1) != u' ' || endsATitle(token.capturedView())) return start;
    const qsizetype wordStart = text.lastIndexOf(QLatin1Char(' '), start - 2) + 1;
    const PreparedText word(text.mid(wordStart, start - 1 - wordStart));
    for (const LabelRow& r : languageNamePatterns())
        if (r.pattern.matches(word)) return wordStart;
    return start;
}

// Whether a text holds a technical mark other than a year or a season: a resolution, a source, a codec or
// an audio format.
bool marksARelease(const QString& text) {
    auto it = technicalTokenPattern().regex().globalMatch(text);
    while (it.hasNext())
        if (!endsATitle(it.next().capturedView())) return true;
    return false;
}

// The text seasons are read from: the normalised text, less the uploader's tags that look like a season
// ("DD5.1-S56", "[E-AC3-S78]"): a season mark glued by a hyphen to a mark before it, ending the name or a
// bracketed tag, after a mark of the release. A name with none before it ("Show-S01") keeps its season.
PreparedText seasonText(const QString& base, const PreparedText& text) {
    if (!base.contains(u'-')) return text;
    QString cleaned;
    qsizetype copied = 0;
    auto it = trailingTagPattern().regex().globalMatch(base);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (!marksARelease(normalized(base.left(m.capturedStart())))) continue;
        cleaned.append(QStringView(base).sliced(copied, m.capturedStart() - copied));
        cleaned.append(u' ');
        copied = m.capturedEnd();
    }
    if (copied == 0) return text;
    cleaned.append(QStringView(base).sliced(copied));
    return PreparedText(normalized(cleaned));
}

} // namespace

QString cutToNameLength(const QString& name) {
    if (name.size() <= kMaxNameLength) return name;
    // Never half of a surrogate pair at the end.
    const qsizetype length =
        name.at(kMaxNameLength - 1).isHighSurrogate() ? kMaxNameLength - 1 : kMaxNameLength;
    return name.left(length);
}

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
    QString text = upperCased(separatorsToSpaces(wellFormed(name)));
    if (holdsNothingAbove(text, 0x300)) return text;
    return text.normalized(QString::NormalizationForm_C).remove(leftoverMarkPattern().regex());
}

bool isTechnicalText(const PreparedText& text) {
    for (const ReleasePattern& re : technicalPatterns())
        if (re.matches(text)) return true;
    return technicalWordPattern().matches(text);
}

bool isTechnical(const QString& text) {
    return isTechnicalText(normalized(text));
}

// A site has a site suffix and a name written like one (letters with a lower-case one or a digit among
// them) that is no technical mark itself ("x264.cz" is a Czech release); it does not follow a hyphen
// (a group with its language: "-Grp.CZ"), and it starts with "www.", stands in brackets or ends the
// name, so that title words ("Movie.Tel.Hin") stay words. One pass: each match is judged by what lies
// right around it, and the name is copied once with the sites left out.
QString withoutSites(const QString& name) {
    if (!holdsASiteSuffix(name)) return name;
    // Whether only white space and closing brackets follow `from` to the end of the name. The scan stops
    // at the first other character, before the next match can start, so the scans together read the name
    // once.
    auto onlyClosingAfter = [&name](qsizetype from) {
        for (qsizetype i = from; i < name.size(); ++i) {
            const char16_t c = name.at(i).unicode();
            const bool closing = c == u' ' || (c >= u'\t' && c <= u'\r') || c == u']' || c == u')';
            if (!closing) return false;
        }
        return true;
    };
    QString out;
    qsizetype copied = 0;
    auto it = sitePattern().regex().globalMatch(name);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (!siteSuffixes().contains(m.captured(3).toLower())) continue;
        const QString site = m.captured(2);
        const bool writtenAsSite =
            std::any_of(site.begin(), site.end(), [](QChar c) { return c.isLetter(); }) &&
            std::any_of(site.begin(), site.end(), [](QChar c) { return c.isLower() || c.isDigit(); });
        if (!writtenAsSite) continue;
        // A bracket may stand a space away ("[ Torrent9.cz ]").
        qsizetype at = m.capturedStart();
        while (at > 0 && name.at(at - 1) == u' ')
            --at;
        const QChar before = at > 0 ? name.at(at - 1) : QChar();
        const bool placedAsSite =
            m.hasCaptured(1) || before == u'[' || before == u'(' || onlyClosingAfter(m.capturedEnd());
        if (!placedAsSite || isTechnical(site)) continue;
        if (out.isNull()) out.reserve(name.size());
        out.append(QStringView(name).sliced(copied, m.capturedStart() - copied));
        out.append(QLatin1Char(' '));
        copied = m.capturedEnd();
    }
    if (out.isNull()) return name;
    out.append(QStringView(name).sliced(copied));
    return out;
}

namespace {

// What the parse reads of a name: its first non-empty line (addon titles carry the file name there, and
// sizes, seeders and flags below it), or the whole name when it has none, cut to kMaxNameLength units. Found
// without reading further than that into the name.
QString parsedLine(const QString& name) {
    qsizetype start = 0;
    while (start < name.size() && name.at(start) == u'\n')
        ++start;
    if (start == name.size()) return cutToNameLength(name);
    const qsizetype limit = std::min(name.size(), start + kMaxNameLength);
    qsizetype end = start;
    while (end < limit && name.at(end) != u'\n')
        ++end;
    if (start == 0 && end == name.size()) return name;
    return cutToNameLength(name.mid(start, end - start));
}

} // namespace

ReleaseInfo parse(const QString& name) {
    // Keyed by what is read, not the whole name: a key shares the caller's text, so a megabyte-long
    // name would otherwise stay in memory as long as its record.
    const QString line = parsedLine(name);
    ReleaseInfoCache& cache = releaseInfoCache();
    {
        std::lock_guard lock(cache.mutex);
        if (const ReleaseInfo* hit = cache.records.object(line)) return *hit;
    }
    ReleaseInfo info = parseName(line);
    {
        std::lock_guard lock(cache.mutex);
        cache.records.insert(line, new ReleaseInfo(info));
    }
    return info;
}

qsizetype cachedKeyUnits() {
    ReleaseInfoCache& cache = releaseInfoCache();
    std::lock_guard lock(cache.mutex);
    qsizetype units = 0;
    for (const QString& key : cache.records.keys())
        units += key.size();
    return units;
}

ReleaseInfo parseName(const QString& name) {
    const QString line = wellFormed(cutToNameLength(name));
    ReleaseInfo info;
    info.container = containerExtension(line);
    const QString base = info.container ? line.left(line.size() - info.container->size() - 1) : line;
    // One normalised text for every pattern; the language marks read it without web sites, which is
    // the same text for the many names that name none.
    const PreparedText text(normalized(base));

    info.resolution = firstLabel(resolutionPatterns(), text);
    if (!info.resolution) info.resolution = resolutionFromDimensions(text);
    info.codec = firstLabel(codecPatterns(), text);
    if (remuxPattern().matches(text)) {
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
    const QString siteless = withoutSites(base);
    const PreparedText languageText = siteless == base ? text : PreparedText(normalized(siteless));
    const QRegularExpressionMatch token = technicalTokenPattern().match(languageText);
    const PreparedText tail = token.hasMatch() && token.capturedStart() > 0
                                  ? PreparedText(languageText.text().mid(tailStart(languageText, token)))
                                  : languageText;
    info.languages =
        detectLanguages(strippingSubtitleMentions(languageText), strippingSubtitleMentions(tail));

    info.cyrillic = containsCyrillic(base);
    if (tenBitPattern().matches(text))
        info.bitDepth = 10;
    else if (eightBitPattern().matches(text))
        info.bitDepth = 8;

    info.proper = properPattern().matches(text);
    info.repack = repackPattern().matches(text);
    info.extended = extendedPattern().matches(text);
    info.directorsCut = directorsCutPattern().matches(text);
    info.remastered = remasteredPattern().matches(text);
    info.upscaled = upscaledPattern().matches(text);
    info.notTheFilm = notTheFilmPattern().matches(text);
    // A 3D among the marks, a [3D] tag, or over-under beside a 3D; a bare 3D before the marks is a title's.
    info.stereo3D = stereo3DPattern().matches(text) || bare3DPattern().matches(tail) ||
                    bracketed3DPattern().matches(base) ||
                    (overUnderPattern().matches(text) && bare3DPattern().matches(text));
    info.burnedSubs = burnedSubsPattern().matches(text);
    info.dolbyVisionOnly = hdrPatterns()[0].pattern.matches(text) && !anyHDRPattern().matches(text);
    info.dubbed = dubbedPattern().matches(text);

    const SeasonEpisode se = parseSeasonEpisode(seasonText(base, text));
    info.season = se.season;
    info.episode = se.episode;
    info.isComplete = completePattern().matches(text) || (se.season && !se.episode);

    info.group = extractGroup(base, text);
    return info;
}

std::optional<QString> sourceOf(const QString& line) {
    const PreparedText text(normalized(cutToNameLength(line)));
    if (remuxPattern().matches(text)) return QStringLiteral("REMUX");
    return firstLabel(sourcePatterns(), text);
}

std::optional<QString> resolutionOf(const QString& name) {
    const QString line = wellFormed(parsedLine(name));
    const std::optional<QString> container = containerExtension(line);
    const PreparedText text(normalized(container ? line.left(line.size() - container->size() - 1) : line));
    if (std::optional<QString> resolution = firstLabel(resolutionPatterns(), text)) return resolution;
    return resolutionFromDimensions(text);
}

std::optional<QString> resolutionFromDimensions(const PreparedText& text) {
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

QStringList detectLanguages(const PreparedText& text, const PreparedText& tail) {
    if (multiPattern().matches(text)) return {QStringLiteral("MULTI")};
    QSet<QString> named;
    for (const LabelRow& r : languageNamePatterns())
        if (r.pattern.matches(tail)) named.insert(r.label);
    if (shortCodeRunPattern().mayMatch(tail)) {
        auto runs = shortCodeRunPattern().regex().globalMatch(tail.text());
        while (runs.hasNext())
            for (const QString& code : runs.next().captured().split(QLatin1Char(' ')))
                if (const auto it = shortLanguageCodes().constFind(code); it != shortLanguageCodes().cend())
                    named.insert(*it);
    }
    QStringList codes;
    if (dualPattern().matches(text)) codes.append(QStringLiteral("DUAL"));
    for (const LabelRow& r : languageCodePatterns())
        if ((named.contains(r.label) || r.pattern.matches(text)) && !codes.contains(r.label))
            codes.append(r.label);
    return codes;
}

SeasonEpisode parseSeasonEpisode(const PreparedText& text) {
    for (const ReleasePattern* re : {&episodePattern(), &crossEpisodePattern()}) {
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
