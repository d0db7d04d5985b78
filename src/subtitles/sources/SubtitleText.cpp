/*
 * Turns raw subtitle bytes into readable text in two independent stages. decodeSubtitleText()
 * tries strict UTF-8, then a ladder of legacy code pages chosen by language, and accepts a page
 * only if it decodes without errors and passes the language's script test, where there is one.
 * cleanSubtitleText() then works on the decoded text, undoing UTF-8 that was misread as
 * Windows-1252 and removing replacement characters. The lookup tables and the regular expression
 * are built once, on first use, and only read afterwards.
 */
#include "subtitles/sources/SubtitleText.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <utility>

#include "subtitles/sources/Cues.h"

namespace qm {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// The code pages tried per language, before the common fall-backs "cp1252" and "latin-1".
const QHash<QString, QStringList>& codePagesByLanguage() {
    static const QHash<QString, QStringList> table = [] {
        const QStringList korean{QStringLiteral("cp949"), QStringLiteral("euc-kr")};
        const QStringList chinese{QStringLiteral("gb18030"), QStringLiteral("big5")};
        const QStringList cyrillic{QStringLiteral("cp1251")};
        const QStringList arabic{QStringLiteral("cp1256")};
        const QStringList central{QStringLiteral("cp1250")};
        return QHash<QString, QStringList>{
            {QStringLiteral("kor"), korean},
            {QStringLiteral("korean"), korean},
            {QStringLiteral("zho"), chinese},
            {QStringLiteral("cmn"), chinese},
            {QStringLiteral("chi"), {QStringLiteral("gb18030")}},
            {QStringLiteral("jpn"), {QStringLiteral("shift_jis"), QStringLiteral("euc-jp")}},
            {QStringLiteral("rus"), {QStringLiteral("cp1251"), QStringLiteral("koi8-r")}},
            {QStringLiteral("ukr"), cyrillic},
            {QStringLiteral("vie"), {QStringLiteral("cp1258")}},
            {QStringLiteral("ara"), arabic},
            {QStringLiteral("fas"), arabic},
            {QStringLiteral("ell"), {QStringLiteral("cp1253")}},
            {QStringLiteral("heb"), {QStringLiteral("cp1255")}},
            {QStringLiteral("tha"), {QStringLiteral("cp874")}},
            {QStringLiteral("tur"), {QStringLiteral("cp1254")}},
            {QStringLiteral("pol"), central},
            {QStringLiteral("ces"), central},
            {QStringLiteral("hun"), central},
            {QStringLiteral("ron"), central},
        };
    }();
    return table;
}

// Code page names to the decoder names Qt (through ICU) knows them by.
const QHash<QString, const char*>& decoderNames() {
    static const QHash<QString, const char*> table{
        {QStringLiteral("cp949"), "windows-949"},   {QStringLiteral("euc-kr"), "EUC-KR"},
        {QStringLiteral("gb18030"), "GB18030"},     {QStringLiteral("big5"), "Big5"},
        {QStringLiteral("shift_jis"), "Shift_JIS"}, {QStringLiteral("euc-jp"), "EUC-JP"},
        {QStringLiteral("cp1251"), "windows-1251"}, {QStringLiteral("koi8-r"), "KOI8-R"},
        {QStringLiteral("cp1258"), "windows-1258"}, {QStringLiteral("cp1256"), "windows-1256"},
        {QStringLiteral("cp1253"), "windows-1253"}, {QStringLiteral("cp1255"), "windows-1255"},
        {QStringLiteral("cp874"), "windows-874"},   {QStringLiteral("cp1254"), "windows-1254"},
        {QStringLiteral("cp1250"), "windows-1250"}, {QStringLiteral("cp1252"), "windows-1252"},
        {QStringLiteral("latin-1"), "ISO-8859-1"},
    };
    return table;
}

// Detects a decode that went wrong without the decoder reporting it: a replacement character, or a
// control in U+0080 to U+009F.
bool holdsReplacementOrC1(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        const char16_t u = c.unicode();
        return u == kReplacement || (u >= 0x80 && u <= 0x9F);
    });
}

std::optional<QString> decodeUtf8Strictly(QByteArrayView bytes) {
    // Stateless makes a sequence cut off at the end of the input an error; otherwise the decoder
    // would hold it back and wait for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    // A file that already contains U+FFFD is refused although it is valid UTF-8. If the ladder
    // then reaches Windows-1252, its bytes EF BF BD come out as "ï¿½", the form that
    // brokenApostrophe() and brokenReplacement() look for.
    if (decoder.hasError() || text.contains(QChar(kReplacement))) return std::nullopt;
    return text;
}

// The bytes in one code page, or none when a byte (or sequence) is not defined there. The converters
// map some undefined single bytes to C1 controls rather than failing (Windows-1252's 0x81, 0x8D, …); no
// Windows or East Asian code page defines a C1 control, so one in the result fails the step as well.
// Latin-1 defines every byte.
std::optional<QString> decodeStrictly(const QByteArray& bytes, const QString& page) {
    // Returns ahead of the C1 test below, which would reject Latin-1 text holding bytes 0x80 to
    // 0x9F, since Latin-1 maps those to C1 controls.
    if (page == QLatin1String("latin-1")) return QString::fromLatin1(bytes);
    const char* name = decoderNames().value(page);
    if (!name) return std::nullopt;
    QStringDecoder decoder(name, QStringDecoder::Flag::Stateless);
    // Which converters exist depends on how Qt was built; a page without one is skipped and the
    // ladder goes on.
    if (!decoder.isValid()) return std::nullopt;
    QString text = decoder.decode(bytes);
    if (decoder.hasError() || holdsReplacementOrC1(text)) return std::nullopt;
    return text;
}

QString scalars(std::initializer_list<char16_t> units) {
    QString out;
    for (char16_t u : units)
        out.append(QChar(u));
    return out;
}

struct Repair {
    QString wrong;
    QString right;
};

// UTF-8 letters and punctuation read as Windows-1252, longest wrong text first so that "â€™" wins over
// its two-scalar start "â€".
const QList<Repair>& repairs() {
    static const QList<Repair> table = [] {
        QList<Repair> t;
        // Pairs of the second misread character and the letter meant. UTF-8 writes U+00E9 as C3
        // A9, which Windows-1252 shows as U+00C3 U+00A9, so the second value is always the letter
        // minus 0x40: 0xE9 - 0x40 = 0xA9.
        const std::pair<char16_t, char16_t> afterA3[] = {
            {0x00A9, 0x00E9}, {0x00A8, 0x00E8}, {0x00AA, 0x00EA}, {0x00A7, 0x00E7},
            {0x00B1, 0x00F1}, {0x00B3, 0x00F3}, {0x00BA, 0x00FA}, {0x00A1, 0x00E1},
            {0x00AD, 0x00ED}, {0x00B2, 0x00F2}, {0x00B9, 0x00F9}, {0x00B6, 0x00F6},
            {0x00A4, 0x00E4}, {0x00BC, 0x00FC}, {0x00A3, 0x00E3}, {0x00A2, 0x00E2}};
        for (auto [second, right] : afterA3)
            t.append({scalars({0x00C3, second}), scalars({right})});
        const QString euro = scalars({0x00E2, 0x20AC});
        // These marks start with the bytes E2 80, read as "â€"; the third byte tells them apart.
        // U+2019 is E2 80 99, and Windows-1252 shows 0x99 as U+2122.
        const std::pair<char16_t, char16_t> afterEuro[] = {{0x2122, 0x2019}, {0x02DC, 0x2018},
                                                           {0x0153, 0x201C}, {0x00A6, 0x2026},
                                                           {0x201C, 0x2013}, {0x201D, 0x2014}};
        for (auto [third, right] : afterEuro)
            t.append({euro + QChar(third), scalars({right})});
        // U+201D ends in byte 0x9D, which Windows-1252 leaves undefined, so its misread form may
        // be just the two-character start. It has to be tried after the three-character forms, or
        // it would eat their beginning.
        t.append({euro, scalars({0x201D})});
        std::stable_sort(t.begin(), t.end(),
                         [](const Repair& a, const Repair& b) { return a.wrong.size() > b.wrong.size(); });
        return t;
    }();
    return table;
}

// U+FFFD's UTF-8 bytes read as Windows-1252.
const QString& brokenReplacement() {
    static const QString text = scalars({0x00EF, 0x00BF, 0x00BD});
    return text;
}

// Matches the broken sequence with a word character on at least one side, so "donï¿½t" gives
// "don't" and a trailing one, as in "dogsï¿½", also becomes an apostrophe. One between two spaces
// does not match.
const QRegularExpression& brokenApostrophe() {
    static const QRegularExpression re = [] {
        const QString broken = QRegularExpression::escape(brokenReplacement());
        QRegularExpression r(QStringLiteral("(?<=[\\w\u00C0-\u00FF])") + broken + u'|' + broken +
                                 QStringLiteral("(?=[\\w\u00C0-\u00FF])"),
                             QRegularExpression::UseUnicodePropertiesOption);
        r.optimize();
        return r;
    }();
    return re;
}

} // namespace

QString decodeSubtitleText(const QByteArray& bytes, const std::optional<QString>& language) {
    static const QByteArray bom("\xEF\xBB\xBF");
    // The mark is cut off before decoding. When the rest is not strict UTF-8, control falls
    // through to the steps below with all the bytes, mark included.
    if (bytes.startsWith(bom))
        if (auto text = decodeUtf8Strictly(QByteArrayView(bytes).sliced(bom.size()))) return *text;
    if (auto text = decodeUtf8Strictly(bytes)) return *text;

    const QString key = language ? language->toLower() : QString();
    const auto test = Cues::scriptTest(key);
    // value() returns a copy, so adding the fall-backs does not alter the shared table; a language
    // without an entry starts with an empty list.
    QStringList pages = codePagesByLanguage().value(key);
    pages << QStringLiteral("cp1252") << QStringLiteral("latin-1");
    // Order decides, because most single-byte pages accept almost any input. The bytes E4 E0 are
    // not UTF-8; under "rus" cp1251 reads them as "да", while with no language cp1252 reads them
    // as "äà". Without a script test the loop always returns, at the latest with Latin-1.
    for (const QString& page : pages) {
        auto text = decodeStrictly(bytes, page);
        if (!text) continue;
        if (!test || Cues::hasScriptLetter(*text, *test)) return *text;
    }
    // Reached only when a script test exists and no page, Latin-1 included, gave a letter that
    // passes it.
    return QString::fromUtf8(bytes);
}

QString cleanSubtitleText(const QString& input) {
    QString text = input;
    for (const Repair& r : repairs())
        if (text.contains(r.wrong)) text.replace(r.wrong, r.right);
    // Has to run before the removals below, which would delete the sequence and turn "donï¿½t"
    // into "dont". A real U+FFFD is not matched here and is simply dropped.
    text.replace(brokenApostrophe(), QStringLiteral("'"));
    text.remove(brokenReplacement());
    text.remove(QChar(kReplacement));
    return text;
}

} // namespace qm
