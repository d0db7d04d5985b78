#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// Language codes as the subtitle machinery spells them: three-letter codes to compare and search
// subtitle languages, and the form the speech-to-text service takes. The tables are built once and
// read-only afterwards.
namespace qm::ASR {

// Two-letter code to three-letter code (19 rows: "en" → "eng", "fr" → "fra", …).
const QHash<QString, QString>& threeLetterCodes();
// The same pairs the other way round ("eng" → "en").
const QHash<QString, QString>& twoLetterCodes();
// Three-letter code to English name ("eng" → "English", "und" → "unknown").
const QHash<QString, QString>& languageNames();
// Three-letter code, terminology and bibliographic forms, to the speech-to-text code ("ger" → "de").
const QHash<QString, QString>& asrLanguageCodes();

// Three-letter codes the speech-to-text table does not hold, to the two-letter code of the language each
// names: the other ISO 639-2 languages whose bibliographic and terminology forms differ ("alb", "sqi" →
// "sq"), and OpenSubtitles' own ids for a variant of a language ("pob", Brazilian Portuguese → "pt").
const QHash<QString, QString>& otherLanguageCodes();

// The two-letter code of the language a code names, lower-cased first: a two-letter code as it is, a
// three-letter code of either table (so "fra" and "fre" both give "fr"). None for any other code ("und",
// "pt-br", an id no table holds).
std::optional<QString> namedLanguage(const QString& code);

// The code of `codes` that names the same language as `code` (compared lower-cased): `code` itself where
// it is listed, else the first listed code of the language it names. None when no code of `codes` names
// that language, or `code` names none (it is then only ever found as it is).
std::optional<QString> sameLanguageAmong(const QString& code, const QStringList& codes);

// Lower-cased; a three-character code stays as it is; a two-letter code of the table becomes its
// three-letter form; anything else stays lower-cased. Absent gives "".
QString iso3(const std::optional<QString>& code);

// Lower-cased and trimmed of spaces and tabs; "", "und", "auto" and "unknown" give "auto"; a
// two-character code stays; a three-letter code of the table becomes its speech-to-text code; anything
// else gives "auto".
QString asrLanguage(const std::optional<QString>& code);

} // namespace qm::ASR
