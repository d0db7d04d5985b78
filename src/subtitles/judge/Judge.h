#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

#include "subtitles/judge/EngineWindow.h"
#include "subtitles/sources/Cues.h"
#include "subtitles/sources/JudgeVerdict.h"
#include "subtitles/sources/LagFit.h"

// Whether a candidate subtitle file belongs to the film, and how its timing maps onto the film's audio:
// each transcribed window is weighed against the cues (a Row), and a candidate's rows are folded into a
// Verdict and a timing line. Pure functions, safe from any thread.
namespace qm::Judge {

// One window against one candidate. offsetMs is cue time minus film time (positive: the subtitle shows
// a line later than it is spoken).
struct Row {
    bool usable = false;
    std::optional<double> score;
    std::optional<qint64> offsetMs;
    std::optional<qint64> pairs; // segment anchors the row rests on
    std::optional<qint64> anchorAudioMs;
    std::optional<qint64> anchorCueMs;
    double startS = 0;

    friend bool operator==(const Row&, const Row&) = default;
};

// An anchor: a transcript segment's film time and the start of the cue that says the same.
struct Anchor {
    qint64 audioMs = 0;
    qint64 cueMs = 0;
    friend bool operator==(const Anchor&, const Anchor&) = default;
};

// The comparable words of a text in order, repeats kept: lower-cased runs of a-z, 0-9 and the
// apostrophe, three characters or more, common English words left out.
QStringList words(const QString& text);
// The spoken cues overlapping [fromMs, toMs] of cue time (both ends included), joined with blanks.
QString cueText(const QList<EngineCue>& cues, double fromMs, double toMs);
// The share of the words (repeats counted) found among the text's words; 0 for no words.
double overlap(const QStringList& words, const QString& text);
// How far either side of a window the offset is searched: 60 s when it is expected, else 240 s growing
// by 6 % of the window's start, at most kFarthestSearchS.
constexpr int kFarthestSearchS = 600;
int searchSpanS(bool lagKnown, double startS);

// Segments whose words match one cue near (film time + shiftMs) clearly better than any other.
std::vector<Anchor> segmentAnchors(const QList<EngineCue>& cues, const EngineWindow& window, qint64 shiftMs,
                                   double spanS);
// A wide pass, then a narrow one around its median offset when that still finds 3 anchors.
std::vector<Anchor> refineAnchors(const QList<EngineCue>& cues, const EngineWindow& window);

// The window judged by its words. lagMs: the expected offset (cue time minus film time), when known.
Row row(const EngineWindow& window, const QList<EngineCue>& cues, std::optional<qint64> lagMs = {});

// The first spoken cue's start and the last one's end (of all cues when none is spoken); (0, 0) for none.
std::pair<double, double> firstSpokenCueMs(const QList<EngineCue>& cues);

// A least-squares line y = intercept + slope × x with its errors.
struct LineFit {
    double slope = 0;
    double intercept = 0;
    qint64 n = 0;
    double residualError = 0; // at least 250 ms
    double meanX = 0;
    double sxx = 0;
    double slopeError = 0;
    qint64 worstResidual = 0;
};
// None for fewer than 3 points or points all at one x.
std::optional<LineFit> fitLine(const std::vector<std::pair<double, double>>& points);

// One candidate's rows folded into a verdict, with the timing line when one holds. range: the span of
// the candidate's spoken cues (firstSpokenCueMs), when known.
std::pair<Verdict, std::optional<LagFit>> verdict(const QList<Row>& rows,
                                                  std::optional<std::pair<double, double>> range = {});

} // namespace qm::Judge
