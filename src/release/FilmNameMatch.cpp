#include "release/FilmNameMatch.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cstdlib>

#include "release/ReleaseParser.h"

namespace qm {

namespace {

const QHash<QString, QString>& numberWords() {
    static const QHash<QString, QString> table{
        {QStringLiteral("one"), QStringLiteral("1")},   {QStringLiteral("two"), QStringLiteral("2")},
        {QStringLiteral("three"), QStringLiteral("3")}, {QStringLiteral("four"), QStringLiteral("4")},
        {QStringLiteral("five"), QStringLiteral("5")},  {QStringLiteral("six"), QStringLiteral("6")},
        {QStringLiteral("seven"), QStringLiteral("7")}, {QStringLiteral("eight"), QStringLiteral("8")},
        {QStringLiteral("nine"), QStringLiteral("9")},  {QStringLiteral("ten"), QStringLiteral("10")},
        {QStringLiteral("i"), QStringLiteral("1")},     {QStringLiteral("ii"), QStringLiteral("2")},
        {QStringLiteral("iii"), QStringLiteral("3")},   {QStringLiteral("iv"), QStringLiteral("4")},
        {QStringLiteral("v"), QStringLiteral("5")},     {QStringLiteral("vi"), QStringLiteral("6")},
        {QStringLiteral("vii"), QStringLiteral("7")},   {QStringLiteral("viii"), QStringLiteral("8")},
        {QStringLiteral("ix"), QStringLiteral("9")},    {QStringLiteral("x"), QStringLiteral("10")},
    };
    return table;
}

const QSet<QString>& fillerWords() {
    static const QSet<QString> words{QStringLiteral("the"), QStringLiteral("a"), QStringLiteral("an"),
                                     QStringLiteral("and")};
    return words;
}

bool isApostrophe(QChar c) {
    const char16_t u = c.unicode();
    return u == u'\'' || u == u'`' || u == 0x00B4 || u == 0x2018 || u == 0x2019 || u == 0x02BC;
}

// Whether `needle` appears in `hay` in order, other words between allowed.
bool inOrder(const QStringList& needle, const QStringList& hay) {
    qsizetype at = 0;
    for (const QString& word : needle) {
        while (at < hay.size() && hay.at(at) != word)
            ++at;
        if (at == hay.size()) return false;
        ++at;
    }
    return true;
}

// Whether `words`, run together, hold `joined` from the start of one word to the end of another: what
// a name writes as "D.Amelie" or "Spiderman", a title writes as "d'Amélie" or "Spider-Man".
bool runTogetherWithin(const QString& joined, const QStringList& words) {
    for (qsizetype first = 0; first < words.size(); ++first) {
        QString run;
        for (qsizetype last = first; last < words.size() && run.size() < joined.size(); ++last)
            run += words.at(last);
        if (run == joined) return true;
    }
    return false;
}

// Whether a name's words carry a title's: in order, other words between allowed, or run together.
bool carries(const QStringList& title, const QStringList& words) {
    return inOrder(title, words) || runTogetherWithin(title.join(QString()), words);
}

// The title before its subtitle: up to the first ":" or dash that stands between words.
QString mainPart(const QString& title) {
    for (qsizetype i = 0; i < title.size(); ++i) {
        const char16_t c = title.at(i).unicode();
        const bool dash = c == u'-' && i > 0 && title.at(i - 1).isSpace();
        if (c == u':' || c == 0x2013 || c == 0x2014 || dash) return title.left(i);
    }
    return title;
}

bool isNumberWord(const QString& word) {
    return !word.isEmpty() && std::all_of(word.begin(), word.end(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
}

bool isYearWord(const QString& word) {
    return word.size() == 4 && isNumberWord(word);
}

// Whether a name's title words are the title's and no more: word for word, or run together
// ("Spiderman"), a collection's order number before them aside.
bool isExactly(const QStringList& words, const QStringList& title) {
    const auto same = [&title](const QStringList& w) {
        return w == title || (!w.isEmpty() && w.join(QString()) == title.join(QString()));
    };
    if (same(words)) return true;
    return words.size() > 1 && words.first().size() <= 3 && isNumberWord(words.first()) && same(words.mid(1));
}

// Whether the name's title part is the title and no more. The part may end at the start of any mark of a
// release, or at the end of the name: a mark that the title's own words make ("The French Dispatch")
// only offers a shorter part, which is not the title.
bool namesExactly(const QString& name, const QStringList& title) {
    static const QRegularExpression leadingTags(
        QStringLiteral("^\\s*(?:\\[[^\\]]*\\]\\s*|\\([^)]*\\)\\s*)+"));
    QString base = ReleaseParser::withoutSites(name);
    base.remove(leadingTags);
    const ReleaseParser::PreparedText text(ReleaseParser::normalized(base));
    QList<qsizetype> ends{text.text().size()};
    const auto addStarts = [&](const ReleaseParser::ReleasePattern& pattern) {
        if (!pattern.mayMatch(text)) return;
        auto it = pattern.regex().globalMatch(text.text());
        while (it.hasNext())
            ends << it.next().capturedStart();
    };
    addStarts(ReleaseParser::technicalTokenPattern());
    addStarts(ReleaseParser::technicalWordPattern());
    for (const ReleaseParser::ReleasePattern& pattern : ReleaseParser::technicalPatterns())
        addStarts(pattern);
    for (const ReleaseParser::LabelRow& row : ReleaseParser::languageNamePatterns())
        addStarts(row.pattern);
    return std::any_of(ends.begin(), ends.end(),
                       [&](qsizetype end) { return isExactly(titleWords(text.text().left(end)), title); });
}

} // namespace

QStringList titleWords(const QString& text) {
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString folded;
    folded.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.isMark() || isApostrophe(c)) continue;
        if (c == QLatin1Char('&'))
            folded += QStringLiteral(" and ");
        else
            folded += c.isLetterOrNumber() ? c : QChar(u' ');
    }
    QStringList words;
    for (const QString& word : folded.toCaseFolded().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (fillerWords().contains(word)) continue;
        words << numberWords().value(word, word);
    }
    return words;
}

std::optional<FilmNameMatch> filmNameMatch(const QString& fileName, const QString& title,
                                           const QString& year) {
    bool ok = false;
    const int filmYear = year.left(4).toInt(&ok);
    if (!ok) return std::nullopt;
    const QStringList full = titleWords(title);
    if (full.isEmpty()) return std::nullopt;
    const QStringList main = titleWords(mainPart(title));

    const QStringList words = titleWords(ReleaseParser::cutToNameLength(fileName));
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (!isYearWord(words.at(i))) continue;
        const int offBy = std::abs(words.at(i).toInt() - filmYear);
        if (offBy > 1) continue;
        const QStringList before = words.first(i);
        FilmNameMatch match;
        match.exactYear = offBy == 0;
        const QString together = before.join(QString());
        const bool exactMain = !main.isEmpty() && together == main.join(QString());
        match.exactTitle = together == full.join(QString()) || exactMain;
        const bool whole = together == full.join(QString()) || carries(full, before);
        const bool part = exactMain || (main.size() >= 2 && main != full && carries(main, before));
        if (whole && (match.exactTitle || match.exactYear)) return match;
        if (part && match.exactYear) return match;
    }
    return std::nullopt;
}

WholeTitleMark wholeTitleIn(const QString& fileName, const QString& title) {
    WholeTitleMark mark;
    const QStringList full = titleWords(title);
    if (full.isEmpty()) return mark;
    const QString text = ReleaseParser::normalized(
        ReleaseParser::removingContainerExtension(ReleaseParser::cutToNameLength(fileName)));
    // The title part ends at the first technical mark, but a year that is a word of the title ("1917",
    // "2001: A Space Odyssey") is the title's own.
    QString named = text;
    auto technical = ReleaseParser::technicalTokenPattern().regex().globalMatch(text);
    while (technical.hasNext()) {
        const QRegularExpressionMatch m = technical.next();
        const QString word = m.captured().trimmed().toLower();
        if (isYearWord(word) && full.contains(word)) continue;
        named = text.left(m.capturedStart());
        break;
    }
    mark.carried = carries(full, titleWords(named));
    mark.exact =
        mark.carried &&
        namesExactly(ReleaseParser::removingContainerExtension(ReleaseParser::cutToNameLength(fileName)),
                     full);
    for (const QString& word : titleWords(text))
        if (isYearWord(word) && word.toInt() >= 1900 && word.toInt() <= 2099 && !full.contains(word))
            mark.year = true;
    return mark;
}

} // namespace qm
