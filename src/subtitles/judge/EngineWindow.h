#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace qm {

// One transcribed window of the film's audio: what was said, when, and where the audio is loud.
// Times of the segments and onsets are seconds from the window's start; startS is film time.
struct EngineWindow {
    struct Segment {
        double startS = 0;
        double endS = 0;
        QString text;
        friend bool operator==(const Segment&, const Segment&) = default;
    };

    double startS = 0;
    int durS = 0;
    QString text;
    std::vector<Segment> segments;
    std::vector<double> env;     // ln(1 + 300 × RMS) per 1 s frame, 4 decimals; empty under 10 s
    std::vector<double> envFine; // the same per 100 ms frame
    std::vector<double> onsets;  // starts of speech runs, 2 decimals
    std::optional<QString> lang; // the language asked for; none when the service detected it

    friend bool operator==(const EngineWindow&, const EngineWindow&) = default;

    // Every key must be there but "lang"; throws json::JsonError otherwise or for a value of the wrong
    // type.
    static EngineWindow fromJson(const QJsonObject& object);
};

// JSON with the field names as keys; "lang" left out when absent.
QJsonObject toJson(const EngineWindow& window);

} // namespace qm
