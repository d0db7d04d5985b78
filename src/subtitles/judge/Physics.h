#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include "subtitles/judge/EngineWindow.h"
#include "subtitles/sources/Cues.h"
#include "subtitles/sources/LagFit.h"

namespace qm {

// How far one candidate's timing sits from the film's speech in one window, from where speech is and
// where cues are alone. lagS is film time minus subtitle time at the window's middle, as if the scale
// were 1.
struct PhysicsMeasurement {
    bool usable = false;
    double lagS = 0;
    std::optional<double> r; // correlation of the best match; none when nothing was measured
    qint64 anchorCueMs = 0;  // the subtitle time where the lag is said: amid the lines the window matched

    friend bool operator==(const PhysicsMeasurement&, const PhysicsMeasurement&) = default;
};

// The timing physics: the window's pattern of speech and silence matched against the pattern of the
// subtitle's cues at a few scales, within a search range around the window, and a line through many such
// measurements. Frames are 100 ms unless said otherwise. Pure functions, safe from any thread.
namespace Phys {

// One match at one scale: correlation, lag in seconds at that scale, r minus the median correlation over
// the searched lags, and the scale.
struct Shot {
    double r = 0;
    double lag = 0;
    double margin = 0;
    double sc = 1;
    friend bool operator==(const Shot&, const Shot&) = default;
};

// A correlation's best place: (lag, r, margin).
struct Match {
    double r = 0;
    double lag = 0;
    double margin = 0;
};

// A cue the masks draw: not a description or speaker line, and no music notes.
bool isSpoken(const QString& text);

// `frames` frames of frameMs from originS seconds of subtitle time, 1 where a spoken cue (not a
// description or speaker line, no music notes) covers the frame at that scale.
std::vector<double> cueMask(const QList<EngineCue>& cues, qint64 originS, int frames, int frameMs,
                            double scale);
// The same for (start, end) pairs in seconds.
std::vector<double> segmentMask(const std::vector<std::pair<double, double>>& spans, double originS,
                                int frames, int frameMs);
// The number of runs of frames above 0.
int risingEdges(const std::vector<double>& values);
// 0 below the middle of the 20th and 80th percentiles, 1 from it; unchanged for fewer than 10 values
// or a flat level.
std::vector<double> binarize(const std::vector<double>& values);
std::vector<double> upsample(const std::vector<double>& values, int factor);
// The window's speech as 100 ms frames: its segments where they agree with its loudness, else its
// loudness; none when the window has too little of either.
std::optional<std::vector<double>> speechTrack(const EngineWindow& window);

// Σ a[k + p] × b[p] for every k in 0 … |a| − |b|; empty when b is longer.
std::vector<double> correlate(const std::vector<double>& a, const std::vector<double>& b);
// Pearson's correlation of the first n values of each at every lag up to maxLag: (lag, r, margin).
struct CrossMatch {
    int lag = 0;
    double r = 0;
    double margin = 0;
};
CrossMatch crossCorrelate(const std::vector<double>& a, const std::vector<double>& b, int maxLag);
// The template's correlation with every stretch of the signal; lag[k] = base − k / (1000 / frameMs). A
// prior keeps the lags within radius of it (when at least 3 remain).
Match templateMatch(const std::vector<double>& templ, const std::vector<double>& signal, int base,
                    std::optional<double> prior, int frameMs, double radius);
// The index of the best peak: the highest score's cluster, or among peaks within 92 % of it the one
// whose lag is nearest the prior (0 without one).
qsizetype pickPeak(const std::vector<double>& scores, const std::vector<double>& lags,
                   std::optional<double> prior);
std::vector<double> scaleCandidates(std::optional<double> priorScale);
std::optional<Shot> pickShot(const std::vector<Shot>& shots);

// How far either side of a window starting at startS the match is searched: 60 s plus 6 % of the
// start, at most 300 s (60 s before the film's start).
int searchPad(double startS);

// One window against one candidate's cues. Without pad the search reaches 60 s + 6 % of the window's
// start (at most 300 s) either side.
PhysicsMeasurement measure(const QList<EngineCue>& cues, const EngineWindow& window,
                           std::optional<int> pad = {}, std::optional<double> priorLag = {},
                           std::optional<double> priorScale = {});

// A line through (cue ms, lag ms) points: the fit, or none, and why. Two points make a provisional line
// whenever the rate between them is plausible, however many seconds their lags differ.
struct LineFit {
    std::optional<LagFit> fit;
    QString why;
};
LineFit fitLag(const std::vector<std::pair<qint64, qint64>>& points);

// How far a line through (cue ms, lag ms) points may lie from the truth anywhere over a stretch of cue
// time [loMs, hiMs], at worst: each point (of those fitLag keeps) taken as off the truth by as much as the
// worst of them may be (as far as the line through the others passes from it, one frame at least), the line
// is off by that much times the sum of the sizes of the weights it gives the points there. That is the worst
// point's error within their span, and grows beyond it: a line through points close together is pinned near
// them and loose far from them, whatever its residuals. None for fewer than three points on the line.
struct Bound {
    qint64 ms = 0;      // at the worse end
    qint64 atCueMs = 0; // that end
    friend bool operator==(const Bound&, const Bound&) = default;
};
std::optional<Bound> lineBound(const std::vector<std::pair<qint64, qint64>>& points, const LagFit& fit,
                               double loMs, double hiMs);

} // namespace Phys

} // namespace qm
