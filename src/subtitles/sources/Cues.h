#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>

#include <optional>

// Subtitle cues and the SRT text they come from. Pure functions: no files, network, clock or logging,
// safe from any thread; the patterns are compiled once and shared read-only.
namespace qm {

// One subtitle cue. `n` is the cue's 1-based position in the list parseSRT made (not the number written
// in the file); it survives retime and keys the cue's translations.
struct EngineCue {
    qint64 n = 0;
    qint64 startMs = 0;
    qint64 endMs = 0;
    QString text; // lines joined by LF, markup removed, trimmed

    friend bool operator==(const EngineCue&, const EngineCue&) = default;
};

// SRT text (already decoded and cleaned) to cues. Every cue has 0 <= startMs < endMs and a non-empty
// text, numbered 1, 2, 3 … Text without a usable block gives an empty list.
QList<EngineCue> parseSRT(const QString& text);

// "HH:MM:SS,mmm"; a negative time counts as 0, hours are not wrapped (100 h is "100:00:00,000").
QString srtTimestamp(qint64 ms);

// Each start and end becomes max(0, trunc(scale × time) + offsetMs); numbers, texts, length and order
// stay. Offset 0 with scale exactly 1.0 returns the cues untouched.
QList<EngineCue> retime(const QList<EngineCue>& cues, qint64 offsetMs, double scale);

// The share (four decimals) of the first `first` cues whose lower-cased text holds a watermark or
// release-credit marker (those of isCreditOrCaption's list marked so, as substrings, inside words too);
// 0.0 for no cues.
double junkRate(const QList<EngineCue>& cues, qsizetype first);

// A cue that is not speech: one bracketed or parenthesised description, or an upper-case speaker label
// ("JOHN:"). Match it anchored at the start of a cue's text, as isNonSpeechCue does.
const QRegularExpression& nonSpeechCuePattern();
bool isNonSpeechCue(const QString& text);

// A cue nobody says, known by the shape real ones have, from one list of words in the languages subtitles
// are most often made in: a line a credit's word begins ("Sous-titres :", "Traducido por Ana Ruiz",
// "English subtitles by …": before a colon, or before "by", "par", "por", "da", "von" … and a name), a
// site's name or address, the words the junk share counts; or a short caption with no sentence in it, in
// capitals ("CARRETERA NORTE 8 KM") or a place and a year set apart ("Harbourtown, autumn 1921"). A line
// that merely holds such a word ("Lost in translation."), or a year in a few words ("Back in 1985"), is said.
bool isCreditOrCaption(const QString& text);

// The cues of `cues` that are said: those isCreditOrCaption does not know. In a file written in capitals
// (most of its cues with letters have no small one) a short line in capitals is a line like any other,
// not a caption.
QList<EngineCue> withoutCreditsAndCaptions(const QList<EngineCue>& cues);

namespace Cues {

// The letters that mark a language's script (Hangul for "kor", Cyrillic for "rus", …), by lower-cased
// language code; none for a language without such a test.
using ScriptTest = bool (*)(char32_t);
std::optional<ScriptTest> scriptTest(const QString& language);
// True when at least one scalar of the text passes the test.
bool hasScriptLetter(const QString& text, ScriptTest test);

} // namespace Cues

} // namespace qm
