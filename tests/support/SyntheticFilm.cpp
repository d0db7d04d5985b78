/*
 * Builds a test film with a plain picture, a quiet tone and spoken lines whose true times are
 * known. Each script line is spoken to a WAV file and measured for where its voice begins and
 * ends; ffmpeg then delays each one to its place and mixes them all. A failing step leaves its
 * reason in the film's error and returns early. The film is made on first use and shared by later
 * callers in the process.
 */
#include "support/SyntheticFilm.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <cmath>

namespace qm::test {

namespace {

constexpr double kDurationS = 60;
constexpr double kToneFromS = 30;

// Each line starts at its offset in the film; a second or more of quiet lies between lines.
struct Script {
    const char* text;
    double atS;
};
constexpr Script kScript[] = {
    {"Where did you park the truck", 2.0},      {"Behind the old mill by the river", 8.5},
    {"Nobody goes there after dark", 15.0},     {"Then we leave before sunrise", 21.5},
    {"Bring the lantern and the maps", 27.0},   {"The bridge collapsed last winter", 33.5},
    {"We can cross at the shallow ford", 40.0}, {"Keep your voice down now", 46.5},
    {"Someone is watching the road", 52.0},
};

// Where the voice of a spoken WAV file begins and ends, in seconds (its first and last sample louder
// than a whisper).
std::pair<double, double> voiceSpan(const QByteArray& wav) {
    // Chunks start after the 12-byte RIFF header. The initial values assume a plain 44-byte header
    // and hold when no data chunk is found.
    qsizetype at = 12, data = 44, size = wav.size() - 44;
    while (at + 8 <= wav.size()) {
        const quint32 chunk = qFromLittleEndian<quint32>(wav.constData() + at + 4);
        if (wav.mid(at, 4) == "data") {
            data = at + 8;
            // The size written in the chunk may exceed what the file holds, so it is capped at the
            // bytes that are there.
            size = std::min<qsizetype>(chunk, wav.size() - data);
            break;
        }
        // RIFF chunks are padded to an even length: a chunk of 5 bytes takes 8 + 5 + 1 = 14.
        at += 8 + chunk + (chunk & 1);
    }
    const quint32 rate = qFromLittleEndian<quint32>(wav.constData() + 24);
    const qsizetype count = size / 2;
    qsizetype first = -1, last = -1;
    for (qsizetype i = 0; i < count; ++i) {
        const double s = std::abs(qFromLittleEndian<qint16>(wav.constData() + data + 2 * i) / 32768.0);
        // Of 32768 this is about 655, so fainter samples before and after the voice do not widen
        // the span.
        if (s < 0.02) continue;
        if (first < 0) first = i;
        last = i;
    }
    // One past the last loud sample marks the end: at 22050 Hz, samples 2205 to 22049 give 0.1 to
    // 1.0 s.
    return {double(first) / rate, double(last + 1) / rate};
}

SyntheticFilm make() {
    SyntheticFilm film;
    film.durationS = kDurationS;
    film.toneFromS = kToneFromS;
    const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (espeak.isEmpty() || ffmpeg.isEmpty()) {
        film.error = QStringLiteral("espeak-ng and ffmpeg are needed to make the test film");
        return film;
    }
    QTemporaryDir dir;
    QStringList inputs{QStringLiteral("-f"),
                       QStringLiteral("lavfi"),
                       QStringLiteral("-i"),
                       QStringLiteral("color=c=gray:s=32x32:r=2:d=%1").arg(kDurationS),
                       QStringLiteral("-f"),
                       QStringLiteral("lavfi"),
                       QStringLiteral("-i"),
                       QStringLiteral("sine=frequency=220:sample_rate=48000:duration=%1").arg(kDurationS)};
    // adelay takes milliseconds, so 30 s becomes 30000. The delayed tone runs past the film's end
    // and is trimmed in the final mix.
    QString graph = QStringLiteral("[1:a]volume=0.04,adelay=%1:all=1[tone];").arg(qint64(kToneFromS * 1000));
    QString mix = QStringLiteral("[tone]");
    // ffmpeg numbers its inputs from 0: the picture is 0 and the tone 1, so the first spoken line
    // is 2.
    int index = 2;
    for (const auto& line : kScript) {
        const QString wav = dir.filePath(QStringLiteral("line%1.wav").arg(index));
        if (!runTool(espeak,
                 {QStringLiteral("-s"), QStringLiteral("150"), QStringLiteral("-w"), wav,
                  QString::fromUtf8(line.text)},
                 &film.error))
            return film;
        QFile file(wav);
        if (!file.open(QIODevice::ReadOnly)) {
            film.error = QStringLiteral("espeak-ng wrote no file");
            return film;
        }
        const auto [from, to] = voiceSpan(file.readAll());
        // Silence around the voice is left out of the times: a line placed at 8.5 whose voice
        // spans 0.1 to 1.9 is listed as 8.6 to 10.4.
        film.lines.append({QString::fromUtf8(line.text), line.atS + from, line.atS + to});
        inputs << QStringLiteral("-i") << wav;
        graph += QStringLiteral("[%1:a]aresample=48000,adelay=%2:all=1[v%1];")
                     .arg(index)
                     .arg(qint64(line.atS * 1000));
        mix += QStringLiteral("[v%1]").arg(index);
        ++index;
    }
    // After nine lines index is 11, so amix gets 10 inputs: the tone and nine voices. Without
    // normalize=0 it would scale each one down; apad and atrim then make the sound exactly as long
    // as the film.
    graph += mix + QStringLiteral("amix=inputs=%1:normalize=0:duration=longest,apad,atrim=0:%2[a]")
                       .arg(index - 1)
                       .arg(kDurationS);
    const QString out = dir.filePath(QStringLiteral("film.mkv"));
    QStringList args{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")};
    args << inputs << QStringLiteral("-filter_complex") << graph << QStringLiteral("-map")
         << QStringLiteral("0:v") << QStringLiteral("-map") << QStringLiteral("[a]") << QStringLiteral("-c:v")
         << QStringLiteral("mpeg4") << QStringLiteral("-c:a") << QStringLiteral("aac")
         << QStringLiteral("-ac") << QStringLiteral("2") << QStringLiteral("-ar") << QStringLiteral("48000")
         << QStringLiteral("-t") << QString::number(kDurationS) << out;
    if (!runTool(ffmpeg, args, &film.error)) return film;
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly)) {
        film.error = QStringLiteral("ffmpeg wrote no film");
        return film;
    }
    film.bytes = file.readAll();
    return film;
}

} // namespace

// Gives the lines that overlap the range, timed from its start. A line from 8.6 to 10.4 seen from
// 10 becomes -1.4 to 0.4, so times can be negative or pass the range's end; one that merely
// touches a bound is left out.
QList<SyntheticFilm::Line> SyntheticFilm::linesIn(double fromS, double toS) const {
    QList<Line> out;
    for (const auto& line : lines)
        if (line.endS > fromS && line.startS < toS)
            out.append({line.text, line.startS - fromS, line.endS - fromS});
    return out;
}

bool runTool(const QString& program, const QStringList& args, QString* error) {
    QProcess process;
    process.start(program, args);
    // waitForFinished is also false when the program could not start, so that case and a timeout
    // end here too. The caller's error is written only on failure.
    if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error = program + QStringLiteral(" failed: ") +
                 QString::fromUtf8(process.readAllStandardError()).left(400);
        return false;
    }
    return true;
}

const SyntheticFilm& syntheticFilm() {
    // A failed attempt is kept as well, so callers see the same error and the tools are not run
    // again.
    static const SyntheticFilm film = make();
    return film;
}

} // namespace qm::test
