#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Turning downloaded subtitle bytes into clean text. Both functions are pure and never fail.
namespace qm {

// The bytes as text: UTF-8 (with or without a byte-order mark) when they are valid UTF-8 without a
// replacement character; else the first legacy code page of the language's ladder ("kor": CP949, then
// EUC-KR; every language ends in Windows-1252 and Latin-1) that decodes every byte and, for a language
// with a script of its own, yields at least one of its letters; else UTF-8 with replacement characters.
// `language` is the candidate's code (compared lower-cased); none tries only the fall-backs.
QString decodeSubtitleText(const QByteArray& bytes, const std::optional<QString>& language);

// Repairs UTF-8 letters and punctuation that were once read as Windows-1252 ("Ã©" → "é", "â€™" → "’"),
// turns a broken apostrophe between letters into "'", and drops the remaining replacement characters.
QString cleanSubtitleText(const QString& text);

} // namespace qm
