#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <cmath>
#include <functional>
#include <random>

#include "subtitles/judge/EngineWindow.h"
#include "subtitles/judge/Levels.h"
#include "subtitles/sources/Cues.h"

// A film's dialogue made up line by line (seeded, so every run is the same), with the two views the
// judge and the physics compare: the subtitle cues of a file and the transcribed windows of the audio.
namespace qm::test {

struct Utterance {
    double startS = 0;
    double endS = 0;
    QString text;
};

// Lines of 1 to 4 s with 0.4 to 6 s between them, now and then a long quiet stretch, over durationS
// seconds. Each line is 4 to 8 made-up words, so lines rarely share words.
inline QList<Utterance> makeDialogue(unsigned seed, double durationS) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> length(1.0, 4.0), gap(0.4, 6.0), chance(0, 1);
    std::uniform_int_distribution<int> wordCount(4, 8), syllable(0, 19), syllables(2, 3);
    static const char* const parts[] = {"ka",  "lo", "mir", "tes", "von", "ra", "dil", "sun", "bre", "ox",
                                        "pel", "ti", "gar", "nu",  "fen", "zo", "hal", "qui", "mes", "tor"};
    QList<Utterance> lines;
    double t = 3;
    while (t < durationS - 5) {
        Utterance u;
        u.startS = t;
        u.endS = t + length(random);
        QStringList words;
        for (int w = wordCount(random); w > 0; --w) {
            QString word;
            for (int s = syllables(random); s > 0; --s)
                word += QString::fromLatin1(parts[syllable(random)]);
            words.append(word);
        }
        u.text = words.join(u' ');
        lines.append(u);
        t = u.endS + gap(random) + (chance(random) < 0.05 ? 20.0 : 0.0);
    }
    return lines;
}

// The subtitle file of the dialogue: each line shown a little before it is spoken and held a little
// after, its time passed through `map` (subtitle ms from film seconds). A map giving a negative time
// leaves the line out (a scene the file does not have).
inline QList<EngineCue> cuesFor(
    const QList<Utterance>& lines,
    const std::function<double(double)>& map = [](double s) { return s * 1000; }) {
    QList<EngineCue> cues;
    for (const auto& line : lines) {
        const double start = map(line.startS - 0.1), end = map(line.endS + 0.3);
        if (start < 0 || end < 0) continue;
        cues.append(EngineCue{cues.size() + 1, qint64(start), qint64(end), line.text});
    }
    return cues;
}

// A transcribed window of the dialogue: its segments, its loudness (speech loud, quiet between) at 1 s
// and 100 ms and its speech onsets, as the listening side measures them.
inline EngineWindow windowOf(const QList<Utterance>& lines, double startS, int durS) {
    EngineWindow w;
    w.startS = startS;
    w.durS = durS;
    QStringList said;
    const int fine = durS * 10;
    std::vector<double> speech(size_t(fine), 0.0);
    for (const auto& line : lines) {
        if (line.endS <= startS || line.startS >= startS + durS) continue;
        const double from = line.startS - startS, to = line.endS - startS;
        w.segments.push_back({std::max(from, 0.0), std::min(to, double(durS)), line.text});
        said.append(line.text);
        if (from >= 0) w.onsets.push_back(Levels::roundTo(from, 2));
        for (int f = std::max(0, int(from * 10)); f < std::min(fine, int(std::ceil(to * 10))); ++f)
            speech[size_t(f)] = 1;
    }
    w.text = said.join(u' ');
    for (int f = 0; f < fine; ++f)
        w.envFine.push_back(speech[size_t(f)] ? 3.2 + 0.1 * (f % 3) : 0.4 + 0.05 * (f % 2));
    for (int s = 0; s < durS; ++s) {
        double sum = 0;
        for (int f = 0; f < 10; ++f)
            sum += w.envFine[size_t(s * 10 + f)];
        w.env.push_back(sum / 10);
    }
    return w;
}

} // namespace qm::test
