#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace qm {

// The words a film's title and a release's name are compared by: accents folded, case folded,
// apostrophes dropped ("Ocean's" is "oceans"), "&" read as "and", every other mark a break between words,
// number words and Roman numerals as digits ("Part One", "Part I" and "Part 1" are "part 1"), and the
// words "the", "a", "an" and "and" left out, which names keep or drop at will.
QStringList titleWords(const QString& text);

// How a file name names a film.
struct FilmNameMatch {
    bool exactTitle = false; // the words before the year are the title's, or its main part's, and no more
    bool exactYear = false;  // the film's year itself rather than one either side
};

// Whether a file name carries the film's title and year: the name's words before a year within one of
// the film's (release dates differ between countries) hold the title's words in order, one of the two
// exact, else a sequel a year apart ("Scream VI" for "Scream") would pass. A name that carries only the
// main part of a title with a subtitle after ":" or a dash (two words or more, or all the name says before
// the year) needs the film's own year: the other films of a series share that part, a year either side.
// Nothing without a year.
std::optional<FilmNameMatch> filmNameMatch(const QString& fileName, const QString& title,
                                           const QString& year);

// What a file name says of a film's whole title: whether its words before its first technical mark (a
// year, a resolution, a source…; a year that is a word of the title, as in "1917", is the title's own)
// carry all of the title's, in order or run together; whether that title part is the title and no more;
// and whether it names a year the title does not hold. The title part ends where any mark of a release
// starts (a language, an edition, a resolution…); a leading bracketed tag, web site or collection's order
// number ("01 - ") is no part of it. A number, a numeral or another word
// before or after the title makes it another film's ("Frozen II", "Rise of the Planet of the Apes").
struct WholeTitleMark {
    bool carried = false;
    bool exact = false;
    bool year = false;
};
WholeTitleMark wholeTitleIn(const QString& fileName, const QString& title);

} // namespace qm
