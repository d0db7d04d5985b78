#include "FeatureFilm.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "subtitles/sources/Cues.h"
#include "support/Mp3Audio.h"

namespace qm::test {

namespace {

constexpr int kSentences = 250;
constexpr int kBriskSentences = 400; // shorter ones, for dialogue every few seconds
constexpr double kFirstLineS = 24;
constexpr double kFilledS = 1800; // the length of film a feature's lines fill
constexpr double kVoice = 0.02; // a sample louder than this is voice; the tone stays below
constexpr double kBreathS = 0.7; // the least pause after a brisk line: longer than a listener bridges

// A fixed sequence of numbers, the same on every machine.
struct Sequence {
    quint32 state;
    quint32 next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// Distinct lines of a subject, a verb, a thing and a place; brisk, without the place.
QStringList sentences(quint32 seed = 7, bool brisk = false) {
    static const char* const subjects[] = {"The captain", "My brother", "Old Martha",  "The doctor",
                                           "Your sister", "The stranger", "Young Peter", "The baker",
                                           "Our teacher", "The sailor",  "The farmer",  "Little Anna"};
    static const char* const verbs[] = {"found", "hid",   "sold",  "painted", "carried", "dropped",
                                        "burned", "opened", "stole", "fixed",   "buried",  "counted"};
    static const char* const things[] = {"the silver key", "a broken lantern", "the old map",    "seven letters",
                                         "the red boat",   "a wooden box",     "the iron gate",  "two horses",
                                         "the last candle", "a golden ring",   "the green bottle", "the heavy coat"};
    static const char* const places[] = {"near the river", "behind the mill", "before sunrise", "at the harbour",
                                         "under the bridge", "in the cellar", "after the storm", "by the chapel",
                                         "on the hill",     "across the field", "inside the barn", "at midnight"};
    Sequence seq{seed};
    QStringList out;
    QSet<QString> seen;
    while (out.size() < (brisk ? kBriskSentences : kSentences)) {
        QString s;
        if (brisk) {
            const char* const subject = subjects[seq.next() % 12];
            const char* const verb = verbs[seq.next() % 12];
            s = QString::fromLatin1(subject) + u' ' + QString::fromLatin1(verb) + u' ' +
                QString::fromLatin1(things[seq.next() % 12]);
        } else {
            s = QString::fromLatin1(subjects[seq.next() % 12]) + u' ' +
                QString::fromLatin1(verbs[seq.next() % 12]) + u' ' +
                QString::fromLatin1(things[seq.next() % 12]) + u' ' +
                QString::fromLatin1(places[seq.next() % 12]);
        }
        if (seen.contains(s)) continue;
        seen.insert(s);
        out.append(s);
    }
    return out;
}

struct Pcm {
    int rate = 0;
    std::vector<qint16> samples;
};

Pcm readWav(const QByteArray& wav) {
    Pcm pcm;
    if (wav.size() < 44 || !wav.startsWith("RIFF")) return pcm;
    pcm.rate = int(qFromLittleEndian<quint32>(wav.constData() + 24));
    qsizetype at = 12;
    while (at + 8 <= wav.size()) {
        const quint32 size = qFromLittleEndian<quint32>(wav.constData() + at + 4);
        if (wav.mid(at, 4) == "data") {
            const qsizetype count = std::min<qsizetype>(size, wav.size() - at - 8) / 2;
            pcm.samples.resize(size_t(count));
            for (qsizetype i = 0; i < count; ++i)
                pcm.samples[size_t(i)] = qFromLittleEndian<qint16>(wav.constData() + at + 8 + 2 * i);
            break;
        }
        at += 8 + qsizetype(size) + (size & 1);
    }
    return pcm;
}

QByteArray wavFile(const std::vector<qint16>& samples, int rate) {
    QByteArray out;
    const quint32 bytes = quint32(samples.size() * 2);
    auto put32 = [&out](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    };
    auto put16 = [&out](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        out.append(b, 2);
    };
    out.append("RIFF");
    put32(36 + bytes);
    out.append("WAVEfmt ");
    put32(16);
    put16(1);
    put16(1);
    put32(quint32(rate));
    put32(quint32(rate * 2));
    put16(2);
    put16(16);
    out.append("data");
    put32(bytes);
    out.append(reinterpret_cast<const char*>(samples.data()), qsizetype(bytes));
    return out;
}

// Runs of voice in 10 ms frames, as [first, last) sample indexes, pauses shorter than `bridgeS` bridged.
std::vector<std::pair<qsizetype, qsizetype>> voiceRuns(const std::vector<qint16>& samples, int rate, double bridgeS) {
    const qsizetype frame = rate / 100;
    const qint16 loud = qint16(kVoice * 32768);
    std::vector<std::pair<qsizetype, qsizetype>> runs;
    qsizetype lastVoiced = -1;
    for (qsizetype f = 0; f * frame < qsizetype(samples.size()); ++f) {
        bool voiced = false;
        for (qsizetype i = f * frame; i < std::min<qsizetype>((f + 1) * frame, samples.size()) && !voiced; ++i)
            voiced = std::abs(int(samples[size_t(i)])) > loud;
        if (!voiced) continue;
        const qsizetype from = f * frame, to = std::min<qsizetype>((f + 1) * frame, samples.size());
        if (!runs.empty() && double(from - lastVoiced) / rate < bridgeS)
            runs.back().second = to;
        else
            runs.emplace_back(from, to);
        lastVoiced = to;
    }
    return runs;
}

// The first and last sample of a run louder than a whisper.
std::pair<qsizetype, qsizetype> voiceSpan(const std::vector<qint16>& samples, qsizetype from, qsizetype to) {
    const qint16 loud = qint16(kVoice * 32768);
    qsizetype first = from, last = to - 1;
    while (first < to && std::abs(int(samples[size_t(first)])) <= loud)
        ++first;
    while (last > first && std::abs(int(samples[size_t(last)])) <= loud)
        --last;
    return {first, last + 1};
}

// The lines spoken once by espeak-ng, each a run of voice of its own; every film is laid out from them.
struct Voice {
    QStringList texts;
    Pcm pcm;
    std::vector<std::pair<qsizetype, qsizetype>> runs;
    QString error;
};

Voice speak(const QStringList& texts, int wordsPerMinute) {
    Voice v;
    const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    if (espeak.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) {
        v.error = QStringLiteral("espeak-ng and ffmpeg are needed to make the test film");
        return v;
    }
    QTemporaryDir dir;
    // One voice run for every line: a long break between sentences, so each stands alone in the audio.
    v.texts = texts;
    QString ssml = QStringLiteral("<speak>");
    for (const QString& text : v.texts)
        ssml += text + QStringLiteral(".<break time=\"1200ms\"/>");
    ssml += QStringLiteral("</speak>");
    QFile script(dir.filePath(QStringLiteral("lines.ssml")));
    if (!script.open(QIODevice::WriteOnly) || script.write(ssml.toUtf8()) < 0) {
        v.error = QStringLiteral("cannot write the script");
        return v;
    }
    script.close();
    const QString spoken = dir.filePath(QStringLiteral("spoken.wav"));
    if (!runTool(espeak,
                 {QStringLiteral("-m"), QStringLiteral("-s"), QString::number(wordsPerMinute),
                  QStringLiteral("-f"), script.fileName(), QStringLiteral("-w"), spoken},
                 &v.error))
        return v;
    QFile spokenFile(spoken);
    if (!spokenFile.open(QIODevice::ReadOnly)) {
        v.error = QStringLiteral("espeak-ng wrote no file");
        return v;
    }
    v.pcm = readWav(spokenFile.readAll());
    v.runs = voiceRuns(v.pcm.samples, v.pcm.rate, 0.6);
    if (v.pcm.rate <= 0 || v.runs.size() != size_t(v.texts.size()))
        v.error = QStringLiteral("the spoken lines did not come apart (%1 runs for %2 lines)")
                      .arg(v.runs.size())
                      .arg(v.texts.size());
    return v;
}

// The lines spoken once per test program: a feature's, or brisk ones (three parts, faster) for dialogue
// every few seconds.
const Voice& voice(bool brisk) {
    if (brisk) {
        static const Voice fast = speak(sentences(7, true), 250);
        return fast;
    }
    static const Voice plain = speak(sentences(), 165);
    return plain;
}

// A tune: notes of a few hundred milliseconds at changing pitches and strengths, with short rests, all
// quieter than any voice, so the film is loud there without anyone speaking.
void playMusic(std::vector<qint16>& track, int rate, const Music& music) {
    Sequence seq{29};
    double at = music.fromS;
    const double end = std::min(music.fromS + music.seconds, double(track.size()) / rate);
    while (at < end) {
        const double noteS = 0.25 + double(seq.next() % 500) / 1000, restS = double(seq.next() % 150) / 1000;
        const double hz = 196 * std::pow(2.0, double(seq.next() % 24) / 12);
        const double level = (0.006 + double(seq.next() % 100) / 10000) * 32767; // below kVoice
        const qsizetype from = qsizetype(at * rate),
                        to = std::min(qsizetype(std::min(at + noteS, end) * rate), qsizetype(track.size()));
        for (qsizetype i = from; i < to; ++i)
            track[size_t(i)] = qint16(std::lround(level * std::sin(2 * M_PI * hz * double(i - from) / rate)));
        at += noteS + restS;
    }
}

SyntheticFilm make(double durationS, const std::vector<Music>& stretches, Pace pace) {
    SyntheticFilm film;
    film.durationS = durationS;
    film.toneFromS = 0;
    const Voice& spoken = voice(pace.startToStart);
    if (!spoken.error.isEmpty()) {
        film.error = spoken.error;
        return film;
    }
    // A feature leaves seconds between lines; a short film is talked through, so its subtitle files hold
    // as many cues as a feature's.
    const bool brief = durationS < 600;
    const double quietEndS = pace.quietEndS > 0 ? pace.quietEndS : brief ? 8 : 40;
    const double firstLineS = brief ? 3 : kFirstLineS, lastEndS = durationS - quietEndS;
    // The lines fill half an hour; a longer film spreads them further apart, to its end.
    const double spread = brief ? 1 : std::max(1.0, durationS / kFilledS);
    const double leastGapS = pace.leastGapS > 0 ? pace.leastGapS : brief ? 0.9 : 2.5 * spread;
    const double gapSpreadMs = pace.spreadS > 0 ? pace.spreadS * 1000 : brief ? 1000 : 4000 * spread;

    const int rate = spoken.pcm.rate;
    std::vector<qint16> track(size_t(durationS * rate), 0);
    for (size_t i = 0; i < track.size(); ++i)
        track[i] = qint16(std::lround(0.004 * 32767 * std::sin(2 * M_PI * 220 * double(i) / rate)));
    for (const Music& music : stretches)
        if (music.seconds > 0 && !music.silent) playMusic(track, rate, music);
    // The voice of run k mixed in at `atS`, where it sounds from and to.
    const auto say = [&](size_t k, double atS) {
        const auto [from, to] = voiceSpan(spoken.pcm.samples, spoken.runs[k].first, spoken.runs[k].second);
        const qsizetype at = qsizetype(atS * rate);
        for (qsizetype i = from; i < to; ++i) {
            const int mixed = int(track[size_t(at + i - from)]) + int(spoken.pcm.samples[size_t(i)]);
            track[size_t(at + i - from)] = qint16(std::clamp(mixed, -32768, 32767));
        }
        return std::pair{double(at) / rate, double(at + (to - from)) / rate};
    };
    Sequence seq{11};
    double cursor = firstLineS;
    for (size_t k = 0; k < spoken.runs.size(); ++k) {
        const auto [from, to] = voiceSpan(spoken.pcm.samples, spoken.runs[k].first, spoken.runs[k].second);
        const double length = double(to - from) / rate;
        // No line is spoken while the music plays: the next one waits for its end.
        for (const Music& music : stretches)
            if (music.seconds > 0 && cursor + length > music.fromS && cursor < music.fromS + music.seconds)
                cursor = music.fromS + music.seconds + leastGapS;
        if (cursor + length > lastEndS) break;
        const auto [startS, endS] = say(k, cursor);
        film.lines.append({spoken.texts.at(qsizetype(k)), startS, endS});
        if (pace.startToStart)
            cursor = std::max(startS + leastGapS + double(seq.next() % quint32(gapSpreadMs)) / 1000.0,
                              endS + kBreathS);
        else
            cursor = endS + leastGapS + double(seq.next() % quint32(gapSpreadMs)) / 1000.0;
    }
    // A song's lyrics, a breath between phrases, in voice runs taken from the last, which only the longest
    // films also speak as lines.
    static const char* const lyrics[] = {
        "Oh the lights are low along the quay", "And I will wait for you till dawn",
        "Sing me home across the water",        "The wind remembers every name",
        "Hold on hold on my darling",           "Down where the silver rivers run",
        "Carry me back into the morning",       "We danced beneath a paper moon"};
    size_t unsung = spoken.runs.size();
    for (const Music& music : stretches) {
        if (!music.sung || music.silent) continue;
        for (double at = music.fromS; unsung > 0; --unsung) {
            const auto [from, to] =
                voiceSpan(spoken.pcm.samples, spoken.runs[unsung - 1].first, spoken.runs[unsung - 1].second);
            if (at + double(to - from) / rate > music.fromS + music.seconds) break;
            const auto [startS, endS] = say(unsung - 1, at);
            film.sung.append(
                {QString::fromLatin1(lyrics[film.sung.size() % qsizetype(std::size(lyrics))]), startS, endS});
            at = endS + 1.5;
        }
    }

    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("film.wav"));
    QFile wavOut(wav);
    if (!wavOut.open(QIODevice::WriteOnly) || wavOut.write(wavFile(track, rate)) < 0) {
        film.error = QStringLiteral("cannot write the film's audio");
        return film;
    }
    wavOut.close();
    track = {};
    const QString out = dir.filePath(QStringLiteral("film.mkv"));
    if (!runTool(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
             {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-i"), wav,
              QStringLiteral("-c:a"), QStringLiteral("flac"), QStringLiteral("-metadata:s:a:0"),
              QStringLiteral("language=eng"), out},
             &film.error))
        return film;
    QFile mkv(out);
    if (!mkv.open(QIODevice::ReadOnly)) {
        film.error = QStringLiteral("ffmpeg wrote no film");
        return film;
    }
    film.bytes = mkv.readAll();
    return film;
}

std::vector<qint16> decoded(const QByteArray& audio, const QString& format, int* rate) {
    if (format == QLatin1String("wav")) {
        Pcm pcm = readWav(audio);
        *rate = pcm.rate;
        return std::move(pcm.samples);
    }
    std::optional<Mp3Audio> mp3 = decodeMp3(audio);
    if (!mp3) return {};
    *rate = mp3->rate;
    return std::move(mp3->samples);
}

// The film's lines heard in an upload, found by the pattern of its speech.
QList<FakeSpeechToText::Segment> listenTo(const SyntheticFilm& film, const QByteArray& audio,
                                          const QString& format) {
    int rate = 0;
    const std::vector<qint16> samples = decoded(audio, format, &rate);
    if (rate <= 0 || samples.empty()) return {};
    const auto runs = voiceRuns(samples, rate, 0.6);
    if (runs.empty()) return {};

    // Where the window lies: the offset (100 ms steps) at which its voice runs best agree with the lines,
    // frame by frame (voice against voice, quiet against quiet; past the film's end counts as quiet).
    const int frames = int(samples.size() * 10 / size_t(rate));
    const int filmFrames = int(film.durationS * 10);
    std::vector<char> heard(size_t(frames), 0);
    for (const auto& [from, to] : runs)
        for (qsizetype f = from * 10 / rate; f < std::min<qsizetype>(to * 10 / rate, frames); ++f)
            heard[size_t(f)] = 1;
    // Spoken frames counted up to each frame, past the end too, so a stretch's count is one subtraction.
    std::vector<int> spokenBefore(size_t(filmFrames + frames) + 1, 0);
    {
        std::vector<char> spoken(size_t(filmFrames), 0);
        for (const QList<SyntheticFilm::Line>* kind : {&film.lines, &film.sung})
            for (const auto& line : *kind)
                for (int f = int(line.startS * 10); f < std::min(int(line.endS * 10), filmFrames); ++f)
                    spoken[size_t(f)] = 1;
        for (size_t f = 0; f + 1 < spokenBefore.size(); ++f)
            spokenBefore[f + 1] = spokenBefore[f] + (f < spoken.size() ? spoken[f] : 0);
    }
    std::vector<std::pair<int, int>> voiced; // the heard runs of frames, [first, last)
    for (int f = 0; f < frames; ++f) {
        if (!heard[size_t(f)]) continue;
        if (!voiced.empty() && voiced.back().second == f)
            voiced.back().second = f + 1;
        else
            voiced.emplace_back(f, f + 1);
    }
    long heardCount = 0;
    for (const auto& [a, b] : voiced)
        heardCount += b - a;
    // With ±1 for voice and quiet, the agreement is 4·(both voiced) − 2·(heard) − 2·(spoken) + frames.
    int bestAt = 0;
    long bestScore = std::numeric_limits<long>::min();
    for (int at = 0; at + 1 < filmFrames; ++at) {
        long both = 0;
        for (const auto& [a, b] : voiced)
            both += spokenBefore[size_t(at + b)] - spokenBefore[size_t(at + a)];
        const long spokenCount = spokenBefore[size_t(at + frames)] - spokenBefore[size_t(at)];
        const long score = 4 * both - 2 * heardCount - 2 * spokenCount + frames;
        if (score > bestScore) {
            bestScore = score;
            bestAt = at;
        }
    }
    const double windowStart = bestAt / 10.0;

    QList<FakeSpeechToText::Segment> out;
    for (const auto& [from, to] : runs) {
        const double a = double(from) / rate, b = double(to) / rate;
        const SyntheticFilm::Line* said = nullptr;
        double most = 0;
        for (const QList<SyntheticFilm::Line>* kind : {&film.lines, &film.sung})
            for (const auto& line : *kind) {
                const double overlap =
                    std::min(line.endS, windowStart + b) - std::max(line.startS, windowStart + a);
                if (overlap > most) {
                    most = overlap;
                    said = &line;
                }
            }
        if (said) out.append({said->text, a, b});
    }
    return out;
}


} // namespace

const SyntheticFilm& featureFilm(double minutes, Music music) {
    return featureFilm(minutes, std::vector<Music>{music});
}

const SyntheticFilm& featureFilm(double minutes, const std::vector<Music>& stretches, Pace pace) {
    // By whole milliseconds, stretches and pace.
    static std::map<std::tuple<qint64, std::vector<Music>, Pace>, SyntheticFilm> films;
    const qint64 ms = std::llround(minutes * 60'000);
    std::tuple<qint64, std::vector<Music>, Pace> key{ms, {}, pace};
    for (const Music& music : stretches)
        if (music.seconds > 0) std::get<1>(key).push_back(music);
    std::sort(std::get<1>(key).begin(), std::get<1>(key).end());
    auto it = films.find(key);
    if (it == films.end()) it = films.emplace(key, make(double(ms) / 1000, std::get<1>(key), pace)).first;
    return it->second;
}

QList<FakeSpeechToText::Segment> heardIn(const SyntheticFilm& film, const QByteArray& audio, const QString& format) {
    // The same window is uploaded again by later jobs on the film (a rerun, "Try again", the next row of a
    // table): it is heard as before, without reading it anew.
    static std::mutex mutex;
    static std::map<std::pair<const SyntheticFilm*, QByteArray>, QList<FakeSpeechToText::Segment>> heard;
    const std::lock_guard lock(mutex);
    const QByteArray key = format.toUtf8() + ':' + QCryptographicHash::hash(audio, QCryptographicHash::Sha256);
    const auto [it, isNew] = heard.try_emplace({&film, key});
    if (isNew) it->second = listenTo(film, audio, format);
    return it->second;
}

QStringList anotherFilmsLines(quint32 seed) {
    return sentences(seed);
}

QString subtitleFile(const SyntheticFilm& film, qint64 offsetMs, double scale,
                     const std::function<QString(const QString&)>& text) {
    QString srt;
    int n = 0;
    for (const auto& line : film.lines) {
        const auto cueMs = [&](double filmS) { return qint64(std::llround((filmS * 1000 - double(offsetMs)) / scale)); };
        srt += QString::number(++n) + u'\n' + srtTimestamp(cueMs(line.startS)) + QStringLiteral(" --> ") +
               srtTimestamp(cueMs(line.endS + 0.3)) + u'\n' + (text ? text(line.text) : line.text) +
               QStringLiteral("\n\n");
    }
    return srt;
}

} // namespace qm::test
