#include "subtitles/sources/Cues.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace qm {

namespace {

// The patterns are written for a Unicode-aware engine: \s, \d and \b cover every script.
QRegularExpression compiled(const QString& pattern) {
    QRegularExpression re(pattern, QRegularExpression::UseUnicodePropertiesOption);
    Q_ASSERT(re.isValid());
    re.optimize();
    return re;
}

const QRegularExpression& blockSeparator() {
    static const QRegularExpression re = compiled(QStringLiteral("\\n\\s*\\n"));
    return re;
}

const QRegularExpression& timingLine() {
    static const QRegularExpression re =
        compiled(QStringLiteral("(\\d{1,6}):(\\d{2}):(\\d{2})[,.](\\d{1,3})\\s*-->\\s*"
                                "(\\d{1,6}):(\\d{2}):(\\d{2})[,.](\\d{1,3})"));
    return re;
}

const QRegularExpression& markup() {
    static const QRegularExpression re = compiled(QStringLiteral("<[^>]+>|\\{\\\\[^}]*\\}"));
    return re;
}

// A run of ASCII digits as a number; none for any other digit (a Unicode \d of another script).
std::optional<qint64> asciiNumber(QStringView digits) {
    qint64 value = 0;
    for (QChar c : digits) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

// Groups first..first+3 of the timing line: hours, minutes, seconds, fraction padded to milliseconds.
std::optional<qint64> timeAt(const QRegularExpressionMatch& m, int first) {
    const auto h = asciiNumber(m.capturedView(first));
    const auto min = asciiNumber(m.capturedView(first + 1));
    const auto s = asciiNumber(m.capturedView(first + 2));
    QString fraction = m.captured(first + 3);
    const auto ms = asciiNumber(fraction.leftJustified(3, u'0'));
    if (!h || !min || !s || !ms) return std::nullopt;
    return ((*h * 3600 + *min * 60 + *s) * 1000) + *ms;
}

bool isBlankLine(QStringView line) {
    return std::all_of(line.begin(), line.end(), [](QChar c) { return c.isSpace(); });
}

qint64 saturatingAdd(qint64 a, qint64 b) {
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

// max(0, trunc(scale × t) + offset), without overflow for any scale or offset.
qint64 shifted(qint64 t, qint64 offsetMs, double scale) {
    const double scaled = std::trunc(scale * double(t));
    qint64 base = 0;
    if (std::isnan(scaled))
        base = 0;
    else if (scaled >= 9223372036854775807.0)
        base = std::numeric_limits<qint64>::max();
    else if (scaled <= -9223372036854775807.0)
        base = std::numeric_limits<qint64>::min();
    else
        base = qint64(scaled);
    return std::max<qint64>(0, saturatingAdd(base, offsetMs));
}

// Where a word marks a cue nobody says.
enum class Marks {
    Anywhere,  // a site's name or address, as a word of its own anywhere: nobody says it
    Heads,     // a credit's word ('*' ends a stem): only where a line begins, before a colon, or before
               // "by" (par, por, da, von …) and a name
    HeadsBare, // the same, in a script whose credits write the name straight after it: a short line it begins
    Within,    // a credit's word in a script written without spaces: anywhere in a line with no sentence
};

struct Marker {
    QString words;
    Marks marks;
    // Counted by the junk share as well, as a substring (inside a word too): the share's ceiling was set on
    // these, counted so.
    bool watermark = false;
};

// The one list of the words credits, sites and watermarks are written with, in the languages subtitles are
// most often made in.
const std::vector<Marker>& markers() {
    static const std::vector<Marker> list = [] {
        std::vector<Marker> l;
        const auto add = [&](Marks marks, bool watermark, std::initializer_list<const char16_t*> words) {
            for (const char16_t* w : words)
                l.push_back({QString::fromUtf16(w), marks, watermark});
        };
        using enum Marks;
        // Sites, their addresses and the watermarks of release groups.
        add(Anywhere, true,
            {u"opensubtitles", u"subscene", u"addic7ed", u"yify", u"yts", u"memory on smoking",
             u"hosszupuska", u"vod"});
        add(Anywhere, false, {u"www.", u"http://", u"https://"});
        // Credits in Arabic, Chinese and Korean.
        add(HeadsBare, true,
            {u"\u0627\u0641\u0644\u0627\u0645", u"\u062A\u0631\u062C\u0645\u0629",
             u"\u062A\u0631\u062C\u0645"});
        add(Within, true,
            {u"\u5B57\u5E55\u7EC4", u"\u5B57\u5E55", u"\uC790\uB9C9 \uC81C\uC791",
             u"\uC790\uB9C9\uC81C\uC791"});
        // Credits' words in English, French, Spanish and Portuguese, Italian, German, Dutch, Polish, Russian
        // and Turkish.
        add(Heads, true, {u"synced by", u"subtitle by", u"subtitles by"});
        add(Heads, false,
            {u"subtit*", u"subs", u"caption*", u"translat*", u"transcri*", u"sync*", u"resync*"});
        add(Heads, false, {u"correction*", u"corrected", u"proofread*", u"ripped", u"encoded", u"adapt*"});
        add(Heads, false, {u"sous-tit*", u"soustit*", u"tradu*", u"relecture", u"corrig*"});
        add(Heads, false, {u"subt\u00EDtul*", u"sincroni*", u"correcci*", u"revisi*", u"legenda*"});
        add(Heads, false, {u"sottotitol*", u"tradott*"});
        add(Heads, false, {u"untertitel*", u"\u00FCbersetz*", u"korrektur*"});
        add(Heads, false, {u"ondertitel*", u"vertaal*", u"vertaling*"});
        add(Heads, false, {u"napisy", u"t\u0142umacz*", u"korekta"});
        add(Heads, false,
            {u"\u043F\u0435\u0440\u0435\u0432\u043E\u0434*", u"\u0441\u0443\u0431\u0442\u0438\u0442\u0440*"});
        add(Heads, false, {u"\u00E7eviri*", u"altyaz\u0131*"});
        return l;
    }();
    return list;
}

bool inRange(char32_t c, char32_t lo, char32_t hi) {
    return c >= lo && c <= hi;
}

} // namespace

QList<EngineCue> parseSRT(const QString& input) {
    QString text = input;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');

    QList<EngineCue> cues;
    for (const QString& block : text.split(blockSeparator())) {
        const QRegularExpressionMatch m = timingLine().match(block);
        if (!m.hasMatch()) continue;
        const auto start = timeAt(m, 1);
        const auto end = timeAt(m, 5);
        if (!start || !end) continue;

        // The text starts right after the timing (anything after it on that line included).
        QStringView rest = QStringView(block).mid(m.capturedEnd());
        while (rest.startsWith(u'\n'))
            rest = rest.mid(1);
        while (rest.endsWith(u'\n'))
            rest.chop(1);
        QStringList kept;
        for (QStringView line : rest.split(u'\n'))
            if (!isBlankLine(line)) kept.append(line.toString());
        QString body = kept.join(u'\n');
        body.remove(markup());
        body = body.trimmed();

        if (body.isEmpty() || *start >= *end) continue;
        cues.append(EngineCue{cues.size() + 1, *start, *end, body});
    }
    return cues;
}

QString srtTimestamp(qint64 ms) {
    const qint64 t = std::max<qint64>(ms, 0);
    return QString::asprintf("%02lld:%02lld:%02lld,%03lld", static_cast<long long>(t / 3600000),
                             static_cast<long long>((t / 60000) % 60),
                             static_cast<long long>((t / 1000) % 60), static_cast<long long>(t % 1000));
}

QList<EngineCue> retime(const QList<EngineCue>& cues, qint64 offsetMs, double scale) {
    if (offsetMs == 0 && scale == 1.0) return cues;
    QList<EngineCue> out;
    out.reserve(cues.size());
    for (const EngineCue& cue : cues)
        out.append(EngineCue{cue.n, shifted(cue.startMs, offsetMs, scale),
                             shifted(cue.endMs, offsetMs, scale), cue.text});
    return out;
}

double junkRate(const QList<EngineCue>& cues, qsizetype first) {
    if (cues.isEmpty()) return 0.0;
    const qsizetype taken = std::clamp<qsizetype>(first, 1, cues.size());
    qsizetype junk = 0;
    for (qsizetype i = 0; i < taken; ++i) {
        const QString lower = cues.at(i).text.toLower();
        if (std::any_of(markers().begin(), markers().end(),
                        [&](const Marker& m) { return m.watermark && lower.contains(m.words); }))
            ++junk;
    }
    return std::round(double(junk) / double(taken) * 10000.0) / 10000.0;
}

const QRegularExpression& nonSpeechCuePattern() {
    static const QRegularExpression re =
        compiled(QStringLiteral("^\\s*[\\[\\(].*[\\]\\)]\\s*$|^\\s*[A-Z][A-Z '\\-]{2,}:"));
    return re;
}

bool isNonSpeechCue(const QString& text) {
    return nonSpeechCuePattern()
        .match(text, 0, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption)
        .hasMatch();
}

namespace {

const QRegularExpression& sentenceMarks() {
    static const QRegularExpression re = compiled(QStringLiteral("[.!?\u2026\u00BF\u00A1\"]|^\\s*-"));
    return re;
}

const QRegularExpression& blanks() {
    static const QRegularExpression re = compiled(QStringLiteral("\\s+"));
    return re;
}

// A line that says something: a question, an exclamation, a trailing-off, or a speaker's dash.
bool saysSomething(QStringView line) {
    static const QRegularExpression re = compiled(
        QStringLiteral("[!?\u2026\u00BF\u00A1\u061F\u3002\uFF01\uFF1F]|\\.\\.\\.|^\\s*[-\u2013\u2014]"));
    return re.match(line).hasMatch();
}

// A site's name or address anywhere, a word of its own ("vod" in "vodka" is not one).
bool namesASite(const QString& lower) {
    static const QRegularExpression re = [] {
        QStringList names;
        for (const Marker& m : markers())
            if (m.marks == Marks::Anywhere)
                names.append(QRegularExpression::escape(m.words) + (m.words.back().isLetterOrNumber()
                                                                        ? QStringLiteral("(?![\\p{L}\\p{N}])")
                                                                        : QString()));
        // A bare address: a name, a dot and a domain no word of a sentence run together with the next one
        // ends with.
        names.append(QStringLiteral("[\\p{L}\\p{N}-]{2,}\\.(?:com|org|net|info|tv|fr|pl|nl|hu|ro|ru|br|pt|cz|"
                                    "gr|dk)(?![\\p{L}\\p{N}])"));
        return compiled(QStringLiteral("(?<![\\p{L}\\p{N}])(?:") + names.join(u'|') + u')');
    }();
    return re.match(lower).hasMatch();
}

struct Word {
    QString lower;      // without the punctuation about it
    bool named = false; // begins with a capital or a digit, or is a handle: a name may begin with it
    bool colon = false; // a colon follows it
};

std::vector<Word> wordsOf(QStringView line) {
    std::vector<Word> words;
    for (QStringView token : line.split(blanks(), Qt::SkipEmptyParts)) {
        if (token.startsWith(u':') && !words.empty()) words.back().colon = true;
        const bool colon = token.endsWith(u':');
        qsizetype from = 0, to = token.size();
        while (from < to && !token[from].isLetterOrNumber())
            ++from;
        while (to > from && !token[to - 1].isLetterOrNumber())
            --to;
        if (from == to) continue;
        const QChar first = token[from];
        words.push_back({token.mid(from, to - from).toString().toLower(),
                         first.isUpper() || first.isDigit() || (from > 0 && token[from - 1] == u'@'), colon});
    }
    return words;
}

bool wordMatches(const QString& word, QStringView pattern) {
    if (pattern.endsWith(u'*')) return word.startsWith(pattern.chopped(1));
    return word == pattern;
}

// Where the marker's words run from `at` on, the word after them; none if they do not.
std::optional<size_t> headEnd(const std::vector<Word>& words, size_t at, const Marker& m) {
    size_t i = at;
    for (QStringView part : QStringView(m.words).split(u' ')) {
        if (i >= words.size() || !wordMatches(words[i].lower, part)) return std::nullopt;
        ++i;
    }
    return i;
}

std::optional<size_t> creditAt(const std::vector<Word>& words, size_t at, Marks marks) {
    for (const Marker& m : markers())
        if (m.marks == marks)
            if (const auto end = headEnd(words, at, m)) return end;
    return std::nullopt;
}

bool joins(const QString& word) {
    static const QString words[] = {QStringLiteral("and"), QStringLiteral("et"),  QStringLiteral("y"),
                                    QStringLiteral("e"),   QStringLiteral("und"), QStringLiteral("en"),
                                    QStringLiteral("i")};
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

bool says(const QString& word) {
    static const QString words[] = {QStringLiteral("by"),   QStringLiteral("par"), QStringLiteral("por"),
                                    QStringLiteral("da"),   QStringLiteral("von"), QStringLiteral("door"),
                                    QStringLiteral("przez")};
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// A credit's line: a credit's word where it begins (after one word at most: "English subtitles"), then a
// colon after it (and the words joined to it: "Synchro et corrections :") and a name, or "by" and a name
// within a few words ("Captioning sponsored by …").
bool creditLine(QStringView line) {
    const QString lower = line.toString().toLower();
    if (namesASite(lower)) return true;
    if (saysSomething(line)) return false;
    for (const Marker& m : markers())
        if (m.marks == Marks::Within && lower.contains(m.words)) return true;
    const std::vector<Word> words = wordsOf(line);
    if (!words.empty() && words.size() <= 6 && creditAt(words, 0, Marks::HeadsBare)) return true;
    for (size_t at = 0; at < std::min<size_t>(2, words.size()); ++at) {
        const std::optional<size_t> head = creditAt(words, at, Marks::Heads);
        if (!head) continue;
        for (size_t i = *head;;) {
            if (words[i - 1].colon) return i < words.size();
            if (i == words.size()) break;
            if (joins(words[i].lower))
                ++i;
            else if (const auto next = creditAt(words, i, Marks::Heads))
                i = *next;
            else
                break;
        }
        for (size_t by = at + 1; by < std::min(*head + 4, words.size()); ++by)
            if (says(words[by].lower) && by + 1 < words.size() &&
                (words[by + 1].named || by + 2 == words.size()))
                return true;
    }
    return false;
}

// A sign or a caption in capitals: a few words, every letter a capital, no sentence.
bool inCapitals(const QString& text) {
    const qsizetype words = text.split(blanks(), Qt::SkipEmptyParts).size();
    if (words < 2 || words > 6 || sentenceMarks().match(text).hasMatch()) return false;
    qsizetype letters = 0;
    for (QChar c : text) {
        if (!c.isLetter()) continue;
        if (!c.isUpper()) return false;
        ++letters;
    }
    return letters >= 4;
}

// A year alone, or a place and a date set apart by a comma ("Harbourtown, autumn 1921", "Hill Valley,
// California, 1985"): a part of names (capitalised, small words between them: "Rio de Janeiro") and a part
// holding a year, with at most two words beside it. A year in a few words of a sentence ("Back in 1985",
// "It's 2045") is said.
bool placeAndYear(const QString& text) {
    static const QRegularExpression year =
        compiled(QStringLiteral("(^|[^0-9])(1[5-9][0-9]{2}|20[0-9]{2})([^0-9]|$)"));
    static const QRegularExpression apart =
        compiled(QStringLiteral("\\s*(?:,|\\n|\\s[-\u2013\u2014]\\s)\\s*"));
    if (!year.match(text).hasMatch() || sentenceMarks().match(text).hasMatch() ||
        text.split(blanks(), Qt::SkipEmptyParts).size() > 6)
        return false;
    const QStringList parts = text.split(apart, Qt::SkipEmptyParts);
    if (parts.size() == 1 && year.match(parts[0]).captured(0).trimmed() == parts[0].trimmed()) return true;
    if (parts.size() < 2) return false;
    bool named = false, dated = false;
    for (const QString& part : parts) {
        const QStringList words = part.split(blanks(), Qt::SkipEmptyParts);
        if (year.match(part).hasMatch()) {
            dated = words.size() <= 3 && std::all_of(words.begin(), words.end(), [](const QString& w) {
                        return w.front().isDigit() || w.size() >= 3;
                    });
            if (!dated) return false;
            continue;
        }
        for (qsizetype i = 0; i < words.size(); ++i) {
            const QChar first = words[i].front();
            const bool small = first.isLower() && words[i].size() <= 3 && i > 0 && i + 1 < words.size() &&
                               words[i + 1].front().isUpper();
            if (!first.isUpper() && !small) return false;
        }
        named = true;
    }
    return named && dated;
}

} // namespace

namespace {

bool creditOrCaption(const QString& text, bool capitalsAreCaptions) {
    for (QStringView line : QStringView(text).split(u'\n', Qt::SkipEmptyParts))
        if (creditLine(line)) return true;
    return (capitalsAreCaptions && inCapitals(text)) || placeAndYear(text);
}

} // namespace

bool isCreditOrCaption(const QString& text) {
    return creditOrCaption(text, true);
}

QList<EngineCue> withoutCreditsAndCaptions(const QList<EngineCue>& cues) {
    qsizetype lettered = 0, capitals = 0;
    for (const EngineCue& cue : cues) {
        const bool letters = std::any_of(cue.text.begin(), cue.text.end(), [](QChar c) { return c.isLetter(); });
        if (!letters) continue;
        ++lettered;
        capitals += std::none_of(cue.text.begin(), cue.text.end(), [](QChar c) { return c.isLower(); });
    }
    const bool capitalsAreCaptions = 2 * capitals <= lettered;
    QList<EngineCue> said = cues;
    said.removeIf([&](const EngineCue& cue) { return creditOrCaption(cue.text, capitalsAreCaptions); });
    return said;
}

namespace Cues {

std::optional<ScriptTest> scriptTest(const QString& language) {
    static const QHash<QString, ScriptTest> tests = [] {
        const ScriptTest hangul = [](char32_t c) { return inRange(c, 0xAC00, 0xD7AF); };
        const ScriptTest kana = [](char32_t c) { return inRange(c, 0x3040, 0x30FF); };
        const ScriptTest han = [](char32_t c) { return inRange(c, 0x4E00, 0x9FFF); };
        const ScriptTest cyrillic = [](char32_t c) { return inRange(c, 0x0400, 0x04FF); };
        const ScriptTest arabic = [](char32_t c) { return inRange(c, 0x0600, 0x06FF); };
        const ScriptTest greek = [](char32_t c) { return inRange(c, 0x0370, 0x03FF); };
        const ScriptTest hebrew = [](char32_t c) { return inRange(c, 0x0590, 0x05FF); };
        const ScriptTest thai = [](char32_t c) { return inRange(c, 0x0E00, 0x0E7F); };
        const ScriptTest vietnamese = [](char32_t c) {
            static constexpr char32_t letters[] = {0x0103, 0x00E2, 0x0111, 0x00EA, 0x00F4, 0x01A1, 0x01B0,
                                                   0x0102, 0x00C2, 0x0110, 0x00CA, 0x00D4, 0x01A0, 0x01AF};
            return std::find(std::begin(letters), std::end(letters), c) != std::end(letters);
        };
        QHash<QString, ScriptTest> t;
        t.insert(QStringLiteral("kor"), hangul);
        t.insert(QStringLiteral("korean"), hangul);
        t.insert(QStringLiteral("jpn"), kana);
        for (const char* code : {"zho", "cmn", "chi"})
            t.insert(QString::fromLatin1(code), han);
        t.insert(QStringLiteral("rus"), cyrillic);
        t.insert(QStringLiteral("ukr"), cyrillic);
        t.insert(QStringLiteral("ara"), arabic);
        t.insert(QStringLiteral("fas"), arabic);
        t.insert(QStringLiteral("ell"), greek);
        t.insert(QStringLiteral("heb"), hebrew);
        t.insert(QStringLiteral("tha"), thai);
        t.insert(QStringLiteral("vie"), vietnamese);
        return t;
    }();
    const auto it = tests.constFind(language.toLower());
    if (it == tests.constEnd()) return std::nullopt;
    return *it;
}

bool hasScriptLetter(const QString& text, ScriptTest test) {
    for (char32_t c : text.toUcs4())
        if (test(c)) return true;
    return false;
}

} // namespace Cues

} // namespace qm
