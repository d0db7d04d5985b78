/*
 * Answers questions about language codes from tables that are filled on first use. twoLetterCodes
 * is derived from threeLetterCodes, so the two cannot drift apart. namedLanguage reduces a code to
 * two letters through asrLanguageCodes and then otherLanguageCodes, and sameLanguageAmong compares
 * spellings by that result. iso3 and asrLanguage read one table each and fall back to the code
 * itself and to "auto".
 */
#include "subtitles/sources/LanguageCodes.h"

#include <algorithm>

namespace qm::ASR {

namespace {

// Rows are inserted in order, so a key listed twice keeps its last value.
QHash<QString, QString> table(std::initializer_list<std::pair<const char*, const char*>> rows) {
    QHash<QString, QString> out;
    for (const auto& [key, value] : rows)
        out.insert(QString::fromLatin1(key), QString::fromLatin1(value));
    return out;
}

// Spaces of any script and tabs; line breaks are not trimmed.
bool isTrimmed(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

// A local static is initialised once even when several threads make the first call together.
const QHash<QString, QString>& threeLetterCodes() {
    static const QHash<QString, QString> t = table({
        {"en", "eng"}, {"vi", "vie"}, {"ko", "kor"}, {"ja", "jpn"}, {"fr", "fra"},
        {"es", "spa"}, {"de", "deu"}, {"it", "ita"}, {"pt", "por"}, {"ru", "rus"},
        {"zh", "zho"}, {"th", "tha"}, {"id", "ind"}, {"hi", "hin"}, {"ar", "ara"},
        {"nl", "nld"}, {"sv", "swe"}, {"pl", "pol"}, {"tr", "tur"},
    });
    return t;
}

// The inversion relies on no three-letter value occurring twice in the source table; a repeated
// value would lose one of its keys.
const QHash<QString, QString>& twoLetterCodes() {
    static const QHash<QString, QString> t = [] {
        QHash<QString, QString> out;
        for (auto it = threeLetterCodes().cbegin(); it != threeLetterCodes().cend(); ++it)
            out.insert(it.value(), it.key());
        return out;
    }();
    return t;
}

const QHash<QString, QString>& languageNames() {
    static const QHash<QString, QString> t = table({
        {"eng", "English"},    {"vie", "Vietnamese"}, {"kor", "Korean"},  {"jpn", "Japanese"},
        {"fra", "French"},     {"spa", "Spanish"},    {"deu", "German"},  {"rus", "Russian"},
        {"zho", "Chinese"},    {"cmn", "Chinese"},    {"tha", "Thai"},    {"ind", "Indonesian"},
        {"hin", "Hindi"},      {"ita", "Italian"},    {"ara", "Arabic"},  {"nld", "Dutch"},
        {"swe", "Swedish"},    {"pol", "Polish"},     {"tur", "Turkish"}, {"und", "unknown"},
        {"por", "Portuguese"},
    });
    return t;
}

// Several keys share a value, so this table cannot be inverted. "yue" is the one value longer than
// two letters.
const QHash<QString, QString>& asrLanguageCodes() {
    static const QHash<QString, QString> t = table({
        {"eng", "en"}, {"vie", "vi"},  {"kor", "ko"}, {"jpn", "ja"}, {"fra", "fr"}, {"fre", "fr"},
        {"spa", "es"}, {"deu", "de"},  {"ger", "de"}, {"por", "pt"}, {"zho", "zh"}, {"chi", "zh"},
        {"cmn", "zh"}, {"yue", "yue"}, {"tha", "th"}, {"ind", "id"}, {"hin", "hi"}, {"ara", "ar"},
        {"nld", "nl"}, {"ita", "it"},  {"rus", "ru"}, {"msa", "ms"}, {"dut", "nl"}, {"swe", "sv"},
        {"pol", "pl"}, {"tur", "tr"},  {"ces", "cs"}, {"cze", "cs"}, {"dan", "da"}, {"ell", "el"},
        {"gre", "el"}, {"fin", "fi"},  {"may", "ms"}, {"heb", "he"}, {"hun", "hu"}, {"nor", "no"},
        {"ron", "ro"}, {"rum", "ro"},  {"ukr", "uk"}, {"fas", "fa"}, {"per", "fa"}, {"tam", "ta"},
        {"tel", "te"}, {"cat", "ca"},
    });
    return t;
}

// asrLanguage does not read this table: "pob" gives "pt" through namedLanguage but "auto" there.
const QHash<QString, QString>& otherLanguageCodes() {
    static const QHash<QString, QString> t = table({
        {"alb", "sq"}, {"sqi", "sq"}, {"arm", "hy"}, {"hye", "hy"}, {"baq", "eu"}, {"eus", "eu"},
        {"bur", "my"}, {"mya", "my"}, {"geo", "ka"}, {"kat", "ka"}, {"ice", "is"}, {"isl", "is"},
        {"mac", "mk"}, {"mkd", "mk"}, {"mao", "mi"}, {"mri", "mi"}, {"slo", "sk"}, {"slk", "sk"},
        {"tib", "bo"}, {"bod", "bo"}, {"wel", "cy"}, {"cym", "cy"},
        // OpenSubtitles' variants: Portuguese of Brazil and of Mozambique, traditional and bilingual
        // Chinese, European and Latin American Spanish.
        {"pob", "pt"}, {"pom", "pt"}, {"zht", "zh"}, {"zhe", "zh"}, {"spn", "es"}, {"spl", "es"},
    });
    return t;
}

std::optional<QString> namedLanguage(const QString& code) {
    const QString s = code.toLower();
    const auto letters = [&s] {
        return std::all_of(s.cbegin(), s.cend(), [](QChar c) { return c >= u'a' && c <= u'z'; });
    };
    if (s.size() == 2 && letters()) return s;
    if (s.size() != 3) return std::nullopt;
    // The speech-to-text table names Cantonese "yue", a code of its own, not a two-letter one.
    const QString spoken = asrLanguageCodes().value(s);
    // The size test turns away both "yue" and the empty value of a missing key; either then goes
    // on to the second table.
    if (spoken.size() == 2) return spoken;
    const auto other = otherLanguageCodes().constFind(s);
    if (other == otherLanguageCodes().cend()) return std::nullopt;
    return *other;
}

std::optional<QString> sameLanguageAmong(const QString& code, const QStringList& codes) {
    const QString s = code.toLower();
    // The exact match comes first, so a code that names no language, such as "pt-br", can still be
    // found.
    if (codes.contains(s)) return s;
    const std::optional<QString> named = namedLanguage(s);
    if (!named) return std::nullopt;
    // With "fre" against "eng" and "fra", named is "fr": "eng" gives "en" and is passed over,
    // "fra" gives "fr" and is returned in the list's own spelling. A listed code that names
    // nothing cannot equal named.
    for (const QString& listed : codes)
        if (namedLanguage(listed) == named) return listed;
    return std::nullopt;
}

QString iso3(const std::optional<QString>& code) {
    const QString s = code ? code->toLower() : QString();
    if (s.size() == 3) return s;
    // The second argument is the fallback, so "en" gives "eng" while "pt-br" and "" come back as
    // they are.
    return threeLetterCodes().value(s, s);
}

QString asrLanguage(const std::optional<QString>& code) {
    QString s = code ? code->toLower() : QString();
    qsizetype from = 0;
    qsizetype to = s.size();
    // Both loops stop where the ends meet, so a string of blanks becomes empty and gives "auto"
    // below.
    while (from < to && isTrimmed(s.at(from)))
        ++from;
    while (to > from && isTrimmed(s.at(to - 1)))
        --to;
    s = s.mid(from, to - from);
    if (s.isEmpty() || s == QLatin1String("und") || s == QLatin1String("auto") ||
        s == QLatin1String("unknown"))
        return QStringLiteral("auto");
    if (s.size() == 2) return s;
    // Only bare codes are keys, so a form with a region such as "en-us" ends as "auto".
    return asrLanguageCodes().value(s, QStringLiteral("auto"));
}

} // namespace qm::ASR
