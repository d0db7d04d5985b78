#pragma once

#include <QList>
#include <QString>

#include "JobWorld.h"
#include "subtitles/sources/Cues.h"

// The subtitle files a job is offered, and what a job that ended is held to, for the tables of whole jobs.
namespace qm::test {

inline const QString kRightRelease = QStringLiteral("Feature.Film.2001.1080p.WEB");
inline const QString kCutRelease = QStringLiteral("Feature.Film.2001.THEATRICAL"); // another cut's

QString readFile(const QString& path);

// SRT text of these cues.
QString srtOf(const QList<EngineCue>& cues);

// What a real file holds beside the film's spoken lines, or in their place: lines nobody speaks at its
// ends (a place-and-date caption over the opening images, credits after the last line), and another
// language than the film's audio.
struct FileForm {
    bool caption = false;
    int credits = 0; // after the last line, one after the other
    bool french = false; // written in French, whose words the transcript's never meet (but for names)
    bool spanish = false; // in Spanish, the same way
    bool german = false;  // in German, the same way
    // Seconds between the caption's end and the first line, and before each credit.
    double captionGapS = 15;
    double creditGapS = 2;
};
// The film's line as a French (Spanish, German) file writes it; any other text as it is.
QString inFrench(const QString& line);
QString inSpanish(const QString& line);
QString inGerman(const QString& line);
// An offered file of that form: its cues (the film's lines, timed) with its unspoken lines added and its
// text in its language; the model of the world is told what a file in another language says.
void offerFormed(JobWorld& j, qint64 fileId, const QString& release, QList<EngineCue> cues,
                 const FileForm& form);

// The right file, 2.5 s late on the film (or `lateMs`), as file `fileId`.
inline constexpr qint64 kRightLateMs = 2500;
void offerRight(JobWorld& j, qint64 fileId = 101, const FileForm& form = {}, qint64 lateMs = kRightLateMs);
// The right file, 2.5 s late, with the film's last two lines in one cue of two speakers ("- ...\n- ...")
// from the first's start to the second's end; each is still spoken, and heard, on its own.
void offerLastTwoInOneCue(JobWorld& j, const FileForm& form);
// The right file, 2.5 s late, with the film's last line a sentence over two cues: the first ends "..."
// after two-thirds of its words, where that much of the line is spoken, and the second goes on from "...".
void offerLastLineInTwoCues(JobWorld& j, const FileForm& form);

// Another cut of the film: a release `removedS` shorter, those seconds of the film from `cutS` on cut
// out with their lines, so its later lines come that much early.
void offerAnotherCut(JobWorld& j, qint64 cutS, qint64 removedS = 40, qint64 fileId = 101,
                     const FileForm& form = {});
// Another cut that holds `addedS` seconds more of the film at `atS` (a longer stretch of music there), so
// every later line comes that much late.
void offerLongerCut(JobWorld& j, qint64 atS, qint64 addedS, qint64 fileId = 101, const FileForm& form = {});
// Another cut that keeps the film's first `kept` lines where they are and lacks the `removedS` seconds
// after them, so every later line comes that much early: the film opens otherwise.
void offerOpeningCut(JobWorld& j, qsizetype kept, qint64 removedS, qint64 fileId = 101,
                     const FileForm& form = {});
// Another cut that lacks the `removedS` seconds before the film's last `kept` lines, which come that
// much early: the film closes otherwise.
void offerClosingCut(JobWorld& j, qsizetype kept, qint64 removedS, qint64 fileId = 101,
                     const FileForm& form = {});

// The right file but for the film's lines spoken from `fromS` to `toS`, which come `byMs` later (earlier
// when negative), as in a release that holds a little more or less of a shot, or of the music, there; the
// film's last line left out when `lacksLast`.
void offerMoved(JobWorld& j, double fromS, double toS, qint64 byMs, const FileForm& form = {},
                bool lacksLast = false);

// Another release's file: the right file but for the film's last line, which begins `afterMs` after the
// cue before it ends (before it ends, when negative), as in a release that lacks the film's shot before it.
void offerLastLineRightAfterTheOneBefore(JobWorld& j, qint64 afterMs, const FileForm& form = {});

// The listener misses these lines of the film (said quietly, or under music): nothing is heard saying
// them, though their voice sounds in the audio.
void missesLines(JobWorld& j, const QList<qsizetype>& lines);

// The listener runs the film's first line (or its last) into its neighbour's segment, as speech-to-text
// joins lines spoken close together: one segment says both.
void hearsEndLineMerged(JobWorld& j, bool last);

// The listener's segments run on `seconds` past the voice they hear, as real services' do.
void hearsPastTheVoice(JobWorld& j, double seconds);

// The job heard the film and judged the one file offered, `release`: it arrived and passed the gates,
// windows were heard, and the job ended on a verdict for it (shipped as the winner, or no match after
// judging). A job that never judged the file (its download failed, a stop before any round) fails this.
::testing::AssertionResult judgedTheFile(JobWorld& j, const QString& release);

// A settled timing keeps the bound it states ("±N ms"): no cue written lies further from where its line
// is spoken.
void boundKept(JobWorld& j);
// The right file won, every line has its cue (from the film's line `firstLine` on), none further than
// `withinS` from its line, and a settled timing keeps the bound it states.
void shippedRight(JobWorld& j, double withinS, qsizetype firstLine = 0);
// Nothing written, and no winner remembered for the film, here or in the shared cache.
void neverShipped(JobWorld& j);
// No winner remembered for the film, here or in the shared cache.
void noWinnerRemembered(JobWorld& j);

} // namespace qm::test
