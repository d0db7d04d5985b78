#pragma once

#include <optional>
#include <utility>
#include <vector>

// The numbers behind where speech is in a window of audio: loudness per frame of 16 kHz mono samples,
// speech runs and their onsets, and the median and percentile that the judge and the timing physics
// share. Pure functions, safe from any thread.
#include "subtitles/judge/EngineWindow.h"

namespace qm::Levels {

inline constexpr int kSampleRate = 16000;

// The middle of the sorted values, the mean of the two middle ones for an even count, 0 for none.
double median(std::vector<double> values);
// The same, reordering the values instead of copying them.
double medianInPlace(std::vector<double>& values);

// Linear interpolation at p percent of values already sorted ascending; 0 for none.
double percentile(const std::vector<double>& sorted, double p);

// ln(1 + 300 × RMS) of each whole frame of frameMs milliseconds (a last partial frame is dropped). A
// frameMs shorter than one sample gives one value per sample.
std::vector<double> frameLevels(const std::vector<double>& samples, int frameMs);

// The runs of equal flags as [start, end) index pairs, in order, covering the whole list. The list must
// not be empty.
std::vector<std::pair<int, int>> runs(const std::vector<char>& flags);

// Starts of speech runs in seconds from the first sample (2 decimals): 20 ms frames louder than 45 % of
// the way from the quiet (20th percentile) to the loud level (90th), pauses of up to 160 ms inside speech
// bridged, runs of at least 80 ms kept. Empty for less than a second of audio or a flat level.
std::vector<double> speechOnsets(const std::vector<double>& samples);

// Moves each segment's start onto the nearest onset when it lies within `tolerance` seconds and before
// the segment's end. The median move in whole milliseconds (negative: earlier), none when nothing moved.
std::optional<qint64> snapToOnsets(std::vector<EngineWindow::Segment>& segments,
                                   const std::vector<double>& onsets, double tolerance);

// Rounded half away from zero to that many decimals.
double roundTo(double value, int decimals);
// Truncated toward zero to a whole number, held within ±4e15 (times in ms never come near) so the
// arithmetic on it cannot overflow; 0 for NaN.
qint64 truncated(double value);

} // namespace qm::Levels
