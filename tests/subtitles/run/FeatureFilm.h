#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <vector>

#include "support/FakeSpeechServices.h"
#include "support/SyntheticFilm.h"

namespace qm::test {

// A stretch of a film where music plays and no line is spoken; silent, nothing but the film's faint tone
// plays there. Sung, a voice sings lyrics over the tune from its start, one phrase after another: speech a
// listener hears that no subtitle line holds.
struct Music {
    double fromS = 0;
    double seconds = 0;
    bool silent = false;
    bool sung = false;
    friend auto operator<=>(const Music&, const Music&) = default;
};

// How closely a film's lines follow one another: the least pause after a line and the most added to it at
// random, in seconds; zero for a feature's own (seconds apart, further in a film over half an hour).
// From start to start, the least time from one line's start to the next's and the most added to it: the
// lines are then spoken briskly (shorter sentences, faster), so that dialogue every 2-3 s fits with a pause
// after each line.
struct Pace {
    double leastGapS = 0;
    double spreadS = 0;
    bool startToStart = false;
    // Seconds at the film's end where no line is spoken; zero for the usual (40 s, 8 s in a short film).
    double quietEndS = 0;
    friend auto operator<=>(const Pace&, const Pace&) = default;
};

// A film for whole subtitle jobs, half an hour unless said otherwise: distinct lines spoken by espeak-ng at
// known, irregular times over a faint tone (seconds apart in a feature, further apart in one over half an
// hour so that they reach its end, one after the other in a film of under ten minutes), audio only (FLAC in
// Matroska, small and quick to cut). With music, its stretch holds a tune of notes under the voice's loudness
// and no line. The length may hold a fraction of a second, as an encoder's padding leaves it. The lines are
// spoken once per test program and each film is laid out once; `error` says why a film could not be made.
const SyntheticFilm& featureFilm(double minutes = 30, Music music = {});
// The same with several such stretches, its lines at this pace.
const SyntheticFilm& featureFilm(double minutes, const std::vector<Music>& stretches, Pace pace = {});

// The film's lines (and lyrics sung) a listener hears in one uploaded window (its audio as the speech-to-text
// service receives it, WAV or MP3), timed from the window's start as they sound in the audio: where the
// window lies in the film is found from the pattern of its speech, as an ear would. An upload heard before
// (the same window sent again by a later job on the film) is answered as then, without being read again.
QList<FakeSpeechToText::Segment> heardIn(const SyntheticFilm& film, const QByteArray& audio,
                                         const QString& format);

// The lines of another film in this film's words: its subjects, verbs, things and places put together
// anew, in another order.
QStringList anotherFilmsLines(quint32 seed);

// The film's lines as subtitle cues (SRT text) with a timing of their own: film ms = scale × cue ms +
// offsetMs, so the cue times are (film ms − offsetMs) / scale. `text` rewrites each line's words.
QString subtitleFile(const SyntheticFilm& film, qint64 offsetMs, double scale,
                     const std::function<QString(const QString&)>& text = {});

} // namespace qm::test
