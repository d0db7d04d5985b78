// The release group of a name: a bracketed tag, a trailing "-GROUP", or the last dotted word, each
// filtered so that technical marks, languages, sizes, web-site names and video ids are never taken.
#include "release/ReleaseParser.h"

#include <QTextBoundaryFinder>

namespace qm::ReleaseParser {

qsizetype graphemeCount(const QString& s) {
    // Below U+0300 nothing joins a character but a carriage return to its line feed, so each one is a
    // cluster of its own.
    const char16_t* d = reinterpret_cast<const char16_t*>(s.constData());
    if (std::all_of(d, d + s.size(), [](char16_t c) { return c < 0x300 && c != u'\r'; })) return s.size();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

namespace {

QString trimming(const QString& s, QStringView chars) {
    qsizetype start = 0, end = s.size();
    while (start < end && chars.contains(s.at(start)))
        ++start;
    while (end > start && chars.contains(s.at(end - 1)))
        --end;
    return s.mid(start, end - start);
}

template <typename Pred> bool anyCodePoint(const QString& s, Pred pred) {
    for (char32_t c : s.toUcs4())
        if (pred(c)) return true;
    return false;
}

bool isChecksum(const QString& s) {
    if (s.size() != 8) return false;
    for (QChar c : s)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return false;
    return true;
}

bool isBracketFiller(const QString& word) {
    const QString u = word.toUpper();
    return u == QLatin1String("THE") || u == QLatin1String("OF") || u == QLatin1String("AND");
}

// Splits at any of `separators`, dropping empty pieces.
QStringList splitting(const QString& s, QStringView separators) {
    QStringList pieces;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= s.size(); ++i) {
        if (i < s.size() && !separators.contains(s.at(i))) continue;
        if (i > start) pieces.append(s.mid(start, i - start));
        start = i + 1;
    }
    return pieces;
}

// Bracket tags, read from the last: "[Group] Show - 05 [1080p][ABCD1234]" gives Group.
std::optional<QString> groupFromBracketTags(const QString& s) {
    QStringList tags;
    auto it = bracketTagPattern().regex().globalMatch(s);
    while (it.hasNext())
        tags.append(it.next().captured(1));
    for (qsizetype i = tags.size() - 1; i >= 0; --i) {
        const QStringList words = splitting(tags[i], u" -_");
        const QString tag = tags[i].trimmed();
        if (words.size() >= 2 && words.size() <= 3 && graphemeCount(tag) <= 20 &&
            !tag.contains(QLatin1Char('.')) && std::all_of(words.begin(), words.end(), [](const QString& w) {
                return isBracketFiller(w) || cleanGroup(w).has_value();
            }))
            return tag;
        if (words.isEmpty()) continue;
        if (const std::optional<QString> g = cleanGroup(words.last())) {
            if (isChecksum(*g)) continue;
            return g;
        }
    }
    return std::nullopt;
}

// "Film-Grp.srt": the extension of a subtitle file (or a container not played) is not part of the group.
QString withoutOtherExtension(const QString& s) {
    const qsizetype dot = s.lastIndexOf(QLatin1Char('.'));
    if (dot <= s.lastIndexOf(QLatin1Char('/')) + 1) return s;
    if (!otherFileExtensions().contains(s.mid(dot + 1).toLower())) return s;
    return s.left(dot);
}

// "eztv.re", "www.site.com": a web site, written as one.
bool isSiteName(const QString& tag) {
    static const QRegularExpression site(
        QStringLiteral("^(?:[Ww]{3}\\.)?[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.([A-Za-z]{2,6})$"));
    const QRegularExpressionMatch m = site.match(tag);
    return m.hasMatch() && siteSuffixes().contains(m.captured(1).toLower());
}

// Bracketed tags at the end that a tracker or a web site added ("-KOGi[rartv]", "[eztv.re]") say nothing
// of the group; they go before the rules run. A site tag that names a group ("[YTS.MX]") stays.
QString withoutTrailingSiteTags(QString s) {
    while (s.endsWith(QLatin1Char(']')) || s.endsWith(QLatin1Char(')'))) {
        QRegularExpressionMatch last;
        auto it = bracketTagPattern().regex().globalMatch(s);
        while (it.hasNext())
            last = it.next();
        if (!last.hasMatch() || last.capturedEnd() != s.size()) break;
        const QString tag = last.captured(1).trimmed();
        if (!trackerTags().contains(tag.toUpper()) && !(isSiteName(tag) && !cleanGroup(tag))) break;
        s = s.left(last.capturedStart()).trimmed();
    }
    return s;
}

// Whether the hyphen before a group candidate sits inside a technical mark ("H-OU", "Half-SBS",
// "S-Print"): some pattern's match runs across it.
bool joinsATechnicalMark(const QString& before, const QString& candidate) {
    const QStringList words = splitting(before, u" ._-");
    if (words.isEmpty()) return false;
    const QString previous = normalized(words.last());
    const PreparedText joined(previous + QLatin1Char(' ') + normalized(candidate));
    for (const ReleasePattern& re : technicalPatterns()) {
        if (!re.mayMatch(joined)) continue;
        auto it = re.regex().globalMatch(joined.text());
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            if (m.capturedStart() < previous.size() && m.capturedEnd() > previous.size() + 1) return true;
        }
    }
    return false;
}

// `baseName` and `baseText` (its normalised text) spare a second normalisation when the check text is
// the parse's own.
std::optional<QString> groupFromLastWord(const QString& s, const QString& baseName,
                                         const PreparedText& baseText) {
    const QStringList pieces = splitting(s, u" _");
    if (pieces.isEmpty()) return std::nullopt;
    // A name without any technical word is a title, not a release name.
    const QString checked = removingContainerExtension(s);
    const bool technical = checked == baseName ? technicalWordPattern().matches(baseText)
                                               : technicalWordPattern().matches(normalized(checked));
    if (!technical) return std::nullopt;
    QStringList parts = pieces.last().split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (parts.size() >= 2 && domainSuffixes().contains(parts.last().toLower())) parts.removeLast();
    if (parts.isEmpty()) return std::nullopt;
    const QString& p = parts.last();
    if (technicalWordPattern().matches(p.toUpper())) return std::nullopt;
    return cleanGroup(p);
}

} // namespace

std::optional<QString> extractGroup(const QString& baseName) {
    return extractGroup(baseName, normalized(baseName));
}

std::optional<QString> extractGroup(const QString& baseName, const PreparedText& baseText) {
    const QString s = withoutTrailingSiteTags(withoutOtherExtension(baseName.trimmed()));
    if (s.endsWith(QLatin1Char(']')) || s.endsWith(QLatin1Char(')'))) {
        if (std::optional<QString> g = groupFromBracketTags(s)) return g;
    }
    const QRegularExpressionMatch dash = dashGroupPattern().match(s);
    if (dash.hasMatch()) {
        // Whether the hyphen joins a mark is asked only of a candidate the filter takes.
        std::optional<QString> g = cleanGroup(dash.captured(1));
        if (g && !joinsATechnicalMark(s.left(dash.capturedStart()), dash.captured(1))) return g;
    }
    return groupFromLastWord(s, baseName, baseText);
}

std::optional<QString> cleanGroup(const QString& candidate) {
    const QString t = trimming(candidate, u" .-_[]()");
    if (t.contains(QLatin1Char('.'))) {
        for (const QString& piece : t.toUpper().split(QLatin1Char('.'), Qt::SkipEmptyParts))
            if (piece == QLatin1String("YTS") || piece == QLatin1String("YIFY")) return QStringLiteral("YTS");
        return std::nullopt;
    }
    const QString t2 = trimming(candidate, u" .-[]()");
    if (t2.startsWith(QLatin1Char('_'))) return std::nullopt;
    // An 11-character mix of upper case, lower case and digits is a video id ("dQw4w9WgXcQ").
    if (graphemeCount(t2) == 11 && anyCodePoint(t2, [](char32_t c) { return QChar::isUpper(c); }) &&
        anyCodePoint(t2, [](char32_t c) { return QChar::isLower(c); }) &&
        anyCodePoint(t2, [](char32_t c) { return QChar::isDigit(c); }))
        return std::nullopt;
    const qsizetype length = graphemeCount(t);
    if (length < 2 || length > 20 || !anyCodePoint(t, [](char32_t c) { return QChar::isLetter(c); }))
        return std::nullopt;
    const QString upper = t.toUpper();
    if (groupJunkWords().contains(upper)) return std::nullopt;
    const PreparedText u(upper);
    for (const ReleasePattern& re : technicalPatterns())
        if (re.matches(u)) return std::nullopt;
    // Read with its hyphens as spaces too: "Half-OU" is a 3D mark, not a group. When that reading is the
    // same text, the loop above and the word test below have already asked everything it would.
    const QString spaced = normalized(t);
    if (spaced != upper && isTechnicalText(spaced)) return std::nullopt;
    for (const LabelRow& r : languageNamePatterns())
        if (r.pattern.matches(u)) return std::nullopt;
    if (technicalWordPattern().matches(u) || numericTokenPattern().matches(u)) return std::nullopt;
    return t;
}

} // namespace qm::ReleaseParser
