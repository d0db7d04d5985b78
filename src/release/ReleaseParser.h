#pragma once

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <vector>

#include "release/ReleaseInfo.h"
#include "release/ReleasePattern.h"

namespace qm {

// Reads release names ("Some.Film.2019.1080p.WEB-DL.DDP5.1.H.264-GROUP.mkv") into ReleaseInfo records.
//
// The vocabulary is a set of fixed tables, built once on first use (thread-safe) and read-only after.
// Patterns are written in upper case because names are upper-cased before matching; they are compiled
// with Unicode properties so that \b, \d and \s work on Cyrillic and accented names. In a label table
// the first row that matches anywhere in the text wins: row order decides between two marks of one
// kind, not where they stand in the name.
//
// Every pattern carries a literal prefilter (ReleasePattern): a name is prepared once per working text
// (PreparedText), and a pattern whose required literals the text cannot hold is skipped without asking
// the regular-expression engine. The answers are the engine's either way.
//
// Everything here may be called from any thread.
namespace ReleaseParser {

struct LabelRow {
    ReleasePattern pattern;
    QString label;
};
using LabelTable = std::vector<LabelRow>;
using PatternList = std::vector<ReleasePattern>;

// Label tables.
const LabelTable& resolutionPatterns();
const LabelTable& codecPatterns();
const LabelTable& sourcePatterns();
const LabelTable& servicePatterns();
const LabelTable& audioPatterns();
const LabelTable& hdrPatterns();
const LabelTable& languageCodePatterns(); // row order is the order of codes in ReleaseInfo::languages
const LabelTable& languageNamePatterns(); // full language names, counted only from the first technical token

// Single patterns.
const ReleasePattern& remuxPattern();
const ReleasePattern& multiPattern();
const ReleasePattern& dualPattern();
const ReleasePattern& tenBitPattern();
const ReleasePattern& eightBitPattern();
const ReleasePattern& properPattern();
const ReleasePattern& repackPattern();
const ReleasePattern& extendedPattern();
const ReleasePattern& directorsCutPattern();
const ReleasePattern& remasteredPattern();
const ReleasePattern& upscaledPattern();
const ReleasePattern& notTheFilmPattern();
const ReleasePattern& stereo3DPattern();
const ReleasePattern& bare3DPattern();       // read in the tail, and beside OU
const ReleasePattern& overUnderPattern();    // a layout only beside a 3D mark
const ReleasePattern& bracketed3DPattern();  // applied to the name as written
const ReleasePattern& shortCodeRunPattern(); // two or more two-letter language codes in a row
const ReleasePattern& burnedSubsPattern();
const ReleasePattern& dubbedPattern();
const ReleasePattern& anyHDRPattern();
const ReleasePattern& episodePattern();
const ReleasePattern& crossEpisodePattern();
const ReleasePattern& seasonPattern();
const ReleasePattern& completePattern();
const ReleasePattern& separatorPattern();    // applied before upper-casing
const ReleasePattern& leftoverMarkPattern(); // combining marks left after composition
const ReleasePattern& sitePattern();         // applied to the name as written
const ReleasePattern& trailingTagPattern();  // applied to the name as written
const ReleasePattern& dimensionsPattern();
const ReleasePattern& technicalTokenPattern();
const ReleasePattern& subtitleMentionPattern();
const ReleasePattern& languageSubsPattern();
const ReleasePattern& dashGroupPattern();  // applied to the name as written
const ReleasePattern& bracketTagPattern(); // applied to the name as written
const ReleasePattern& technicalWordPattern();
const ReleasePattern& numericTokenPattern();

// Two-letter language codes of a run (shortCodeRunPattern) to their codes; codes of languages the
// vocabulary does not name (NL, SV…) are absent.
const QHash<QString, QString>& shortLanguageCodes();

// The 74 patterns that the group filter and the unrecognised-word log treat as technical.
const PatternList& technicalPatterns();

// Word sets (exact, case-sensitive membership).
const QSet<QString>& containerExtensions(); // lower case
const QSet<QString>& junkExtensions();      // lower case: files that are never a video
const QSet<QString>& groupJunkWords();      // upper case
const QSet<QString>& titleJunkWords();      // upper case
const QSet<QString>& domainSuffixes();      // lower case
// Bracketed tags of trackers that re-post releases ("[rartv]"), upper case: never a group.
const QSet<QString>& trackerTags();
// The domain suffixes and further country suffixes, lower case: "Torrent9.cz" and "[eztv.re]" are web
// sites, whose last part names neither a language nor a group.
const QSet<QString>& siteSuffixes();
// Extensions of files that come with a video (subtitles) or of video containers the program does not
// play, lower case: "Film-Grp.srt" has the group Grp.
const QSet<QString>& otherFileExtensions();

// Release names are well under this many characters (UTF-16 units); an addon reply may carry megabytes
// in one, and every reading of a name looks only at its first kMaxNameLength units.
inline constexpr qsizetype kMaxNameLength = 1024;
// The name cut to kMaxNameLength units (never inside a surrogate pair).
QString cutToNameLength(const QString& name);

// The cached parse: the entry point of every caller. Parses the first non-empty line of `name`; the
// cache (500 records) is keyed by what the parse reads of it, that line's first kMaxNameLength units, so
// a megabyte of name costs the cache no more than a real one. Never fails.
ReleaseInfo parse(const QString& name);
// UTF-16 units the cache's keys hold now, for tests and benchmarks.
qsizetype cachedKeyUnits();
// The uncached parse of one line.
ReleaseInfo parseName(const QString& line);
// The source label of one line of text as the parse reads it (the remux mark first), without the rest of
// the parse: what an addon's other lines (a torrent's name, a quality line) say of the source.
std::optional<QString> sourceOf(const QString& line);
// parse(name).resolution without the rest of the parse (nor the cache): the library reads it of every
// kept companion at each load.
std::optional<QString> resolutionOf(const QString& name);

// Steps of the parse, exposed for the ranking side and for tests.
struct SeasonEpisode {
    std::optional<int> season;
    std::optional<int> episode;
};
std::optional<QString> resolutionFromDimensions(const PreparedText& text);
QStringList detectLanguages(const PreparedText& text, const PreparedText& tail);
SeasonEpisode parseSeasonEpisode(const PreparedText& text);
std::optional<int> captureInt(const QRegularExpressionMatch& match, int group);
std::optional<QString> extractGroup(const QString& baseName);
// The same, given the base name's normalised text as the parse already made it.
std::optional<QString> extractGroup(const QString& baseName, const PreparedText& baseText);
std::optional<QString> cleanGroup(const QString& candidate);

// The lower-cased container extension of a name, when it has one (what follows the last dot of its
// last path component).
std::optional<QString> containerExtension(const QString& name);
// The name with its container extension removed (unchanged when it has none).
QString removingContainerExtension(const QString& name);
// Separator runs to single spaces, then upper case (composed form): the text every pattern is matched
// against.
QString normalized(const QString& name);
// The name with the web sites it names ("www.Torrent9.cz") taken out, for the language marks.
QString withoutSites(const QString& name);
// Whether a text, once normalised, is read as technical by any pattern of technicalPatterns().
bool isTechnical(const QString& text);
// The same for a text already normalised.
bool isTechnicalText(const PreparedText& normalizedText);

// The words of a name that no table explains, in order, repeats kept.
QStringList unrecognizedWords(const QString& name);

// The number of user-perceived characters (grapheme clusters) of `s`: the length the group filter and
// the word log compare against.
qsizetype graphemeCount(const QString& s);

} // namespace ReleaseParser

// True when some character of `s` lies in the Cyrillic block U+0400...U+04FF.
bool containsCyrillic(QStringView s);

} // namespace qm
