#include "subtitles/sources/Cues.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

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

const std::array<QString, 18>& junkMarkers() {
    static const std::array<QString, 18> markers = {
        QStringLiteral("opensubtitles"),
        QStringLiteral("subscene"),
        QStringLiteral("addic7ed"),
        QStringLiteral("yify"),
        QStringLiteral("yts"),
        QStringLiteral("memory on smoking"),
        QString::fromUtf16(u"\u0627\u0641\u0644\u0627\u0645"),
        QString::fromUtf16(u"\u062A\u0631\u062C\u0645\u0629"),
        QString::fromUtf16(u"\u062A\u0631\u062C\u0645"),
        QString::fromUtf16(u"\u5B57\u5E55\u7EC4"),
        QString::fromUtf16(u"\u5B57\u5E55"),
        QString::fromUtf16(u"\uC790\uB9C9 \uC81C\uC791"),
        QString::fromUtf16(u"\uC790\uB9C9\uC81C\uC791"),
        QStringLiteral("synced by"),
        QStringLiteral("subtitle by"),
        QStringLiteral("subtitles by"),
        QStringLiteral("hosszupuska"),
        QStringLiteral("vod"),
    };
    return markers;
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
        const auto& markers = junkMarkers();
        if (std::any_of(markers.begin(), markers.end(), [&](const QString& m) { return lower.contains(m); }))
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

bool isCreditOrCaption(const QString& text) {
    // What a credit's words hold, lower-cased: subtitles, captions, translation and sync named in the
    // languages files are most often made in, and a site's address.
    static const QString credits[] = {
        QStringLiteral("subtit"),
        QStringLiteral("sous-tit"),
        QStringLiteral("soustit"),
        QString::fromUtf16(u"subt\u00EDtul"),
        QStringLiteral("sottotitol"),
        QStringLiteral("untertitel"),
        QStringLiteral("ondertitel"),
        QStringLiteral("legendas"),
        QStringLiteral("legendado"),
        QStringLiteral("napisy"),
        QStringLiteral("caption"),
        QStringLiteral("traduction"),
        QString::fromUtf16(u"traducci\u00F3n"),
        QString::fromUtf16(u"tradu\u00E7\u00E3o"),
        QStringLiteral("traduzione"),
        QString::fromUtf16(u"\u00FCbersetzung"),
        QStringLiteral("translated by"),
        QStringLiteral("translation"),
        QStringLiteral("synchro"),
        QStringLiteral("synced"),
        QStringLiteral("sync by"),
        QStringLiteral("sync:"),
        QStringLiteral("resync"),
        QStringLiteral("corrections"),
        QStringLiteral("opensubtitles"),
        QStringLiteral("addic7ed"),
        QStringLiteral("www."),
        QStringLiteral("http://"),
        QStringLiteral("https://"),
    };
    const QString lower = text.toLower();
    if (std::any_of(std::begin(credits), std::end(credits),
                    [&](const QString& m) { return lower.contains(m); }))
        return true;
    // A caption: a place and a year, or a time and a year, with no sentence around them.
    static const QRegularExpression year =
        compiled(QStringLiteral("(^|[^0-9])(1[5-9][0-9]{2}|20[0-9]{2})([^0-9]|$)"));
    static const QRegularExpression sentence = compiled(QStringLiteral("[.!?\u2026\u00BF\u00A1\"]|^\\s*-"));
    static const QRegularExpression blanks = compiled(QStringLiteral("\\s+"));
    return year.match(text).hasMatch() && !sentence.match(text).hasMatch() &&
           text.split(blanks, Qt::SkipEmptyParts).size() <= 6;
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
