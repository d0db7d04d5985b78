/*
 * Works out where speech begins in a window of samples and nudges transcript segments onto those
 * points. Samples become one loudness value per frame, a threshold set between two percentiles
 * turns these into speech flags, and the runs of equal flags give the onsets that segment starts
 * are moved to. Nothing is kept between calls, but percentile relies on its caller having sorted
 * the values.
 */
#include "subtitles/judge/Levels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// Built with optimisation in every configuration (see CMakeLists.txt): the loops here run over a
// window's 1.9 million samples.

namespace qm::Levels {

double roundTo(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

qint64 truncated(double value) {
    constexpr double kBound = 4e15;
    // Only NaN differs from itself. It has to be caught here because clamp would pass it through,
    // and converting it to an integer is undefined.
    if (!(value == value)) return 0;
    return qint64(std::clamp(value, -kBound, kBound));
}

double median(std::vector<double> values) {
    return medianInPlace(values);
}

double medianInPlace(std::vector<double>& values) {
    const size_t n = values.size();
    if (n == 0) return 0;
    const auto mid = values.begin() + std::ptrdiff_t(n / 2);
    // Everything before mid is now no larger than *mid, so for an even count the lower middle
    // value is the maximum of that front part: {4, 1, 3, 2} gives 3 and 2, hence 2.5.
    std::nth_element(values.begin(), mid, values.end());
    const double upper = *mid;
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(values.begin(), mid);
    return (lower + upper) / 2;
}

double percentile(const std::vector<double>& v, double p) {
    const size_t n = v.size();
    if (n == 0) return 0;
    if (n == 1) return v[0];
    // A fractional index: 50 values at p = 20 give 9.8, a point 80 % of the way from v[9] to
    // v[10].
    const double i = p / 100.0 * double(n - 1);
    const double lo = std::floor(i);
    const size_t loIndex = size_t(lo);
    const size_t hiIndex = std::min(n - 1, loIndex + 1);
    return v[loIndex] + (i - lo) * (v[hiIndex] - v[loIndex]);
}

std::vector<double> frameLevels(const std::vector<double>& samples, int frameMs) {
    // At 20 ms this is 320000, so a frame holds 320 samples.
    const qint64 scaled = qint64(frameMs) * kSampleRate;
    const size_t length = scaled > 999 ? size_t(scaled / 1000) : 1;
    const size_t frames = samples.size() / length;
    std::vector<double> levels(frames);
    const double* s = samples.data();
    for (size_t k = 0; k < frames; ++k) {
        const double* frame = s + k * length;
        double sum = 0;
        for (size_t i = 0; i < length; ++i)
            sum += frame[i] * frame[i];
        levels[k] = std::log(1.0 + 300.0 * std::sqrt(sum / double(length)));
    }
    return levels;
}

std::vector<std::pair<int, int>> runs(const std::vector<char>& flags) {
    std::vector<std::pair<int, int>> out;
    int start = 0;
    for (int i = 1; i < int(flags.size()); ++i) {
        if (bool(flags[size_t(i)]) == bool(flags[size_t(i - 1)])) continue;
        out.emplace_back(start, i);
        start = i;
    }
    out.emplace_back(start, int(flags.size()));
    return out;
}

std::vector<double> speechOnsets(const std::vector<double>& samples) {
    constexpr int kFrameMs = 20;
    const std::vector<double> e = frameLevels(samples, kFrameMs);
    const int frames = int(e.size());
    // Also keeps the list passed to runs from being empty.
    if (frames < 50) return {};
    std::vector<double> sorted = e;
    std::sort(sorted.begin(), sorted.end());
    const double lo = percentile(sorted, 20);
    const double hi = percentile(sorted, 90);
    if (hi - lo < 0.001) return {};
    const double threshold = lo + 0.45 * (hi - lo);

    std::vector<char> speech(size_t(frames), 0);
    for (int i = 0; i < frames; ++i)
        speech[size_t(i)] = e[size_t(i)] >= threshold;
    // Pauses between words inside one run of speech are not new onsets.
    for (const auto& [start, end] : runs(speech)) {
        // Silence touching either end of the window stays, since it has speech on one side at
        // most.
        if (speech[size_t(start)] || start == 0 || end >= frames || end - start > 8) continue;
        std::fill(speech.begin() + start, speech.begin() + end, char(1));
    }
    std::vector<double> onsets;
    // Computed afresh, as bridging has merged neighbouring runs.
    for (const auto& [start, end] : runs(speech)) {
        if (!speech[size_t(start)] || end - start <= 3) continue;
        onsets.push_back(roundTo(double(start) * kFrameMs / 1000.0, 2));
    }
    return onsets;
}

std::optional<qint64> snapToOnsets(std::vector<EngineWindow::Segment>& segments,
                                   const std::vector<double>& onsets, double tolerance) {
    if (segments.empty() || onsets.empty()) return std::nullopt;
    std::vector<double> moves;
    for (auto& segment : segments) {
        size_t nearest = 0;
        for (size_t i = 1; i < onsets.size(); ++i)
            if (std::abs(onsets[i] - segment.startS) < std::abs(onsets[nearest] - segment.startS))
                nearest = i;
        const double d = onsets[nearest] - segment.startS;
        // An onset at or past the end would leave the segment without length.
        if (std::abs(d) <= tolerance && onsets[nearest] < segment.endS) {
            segment.startS = onsets[nearest];
            // A segment already on its onset adds a move of 0, so a result of 0 differs from none.
            moves.push_back(d);
        }
    }
    if (moves.empty()) return std::nullopt;
    return qint64(std::round(median(std::move(moves)) * 1000.0));
}

} // namespace qm::Levels
