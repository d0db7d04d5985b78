#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace qm::test {

// A short film made for the listening tests: espeak-ng speaks a few lines at known times over silence,
// then over a quiet tone (220 Hz at -46 dBFS), and ffmpeg muxes that audio (stereo, 48 kHz, AAC) with a tiny
// picture into a Matroska file. Made once per test program in a temporary folder; tests serve its bytes over
// HTTP.
struct SyntheticFilm {
    struct Line {
        QString text;
        double startS = 0; // where the voice begins and ends, in film time
        double endS = 0;
    };

    QByteArray bytes; // the whole file
    double durationS = 0;
    double toneFromS = 0; // the quiet tone runs from here to the end
    QList<Line> lines;    // in film order
    QList<Line> sung;     // voice that no subtitle line holds (a song's lyrics), in film order
    QString error;        // why the film could not be made (espeak-ng or ffmpeg missing), else empty

    bool ok() const { return error.isEmpty(); }
    // The lines whose voice overlaps [fromS, toS), with times moved to seconds from fromS.
    QList<Line> linesIn(double fromS, double toS) const;
};

const SyntheticFilm& syntheticFilm();

// Runs a tool that makes a test film to its end (two minutes at most); false with the reason in `error`.
bool runTool(const QString& program, const QStringList& args, QString* error);

} // namespace qm::test
