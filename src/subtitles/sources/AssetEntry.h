#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

#include "subtitles/sources/Cues.h"
#include "subtitles/sources/LagFit.h"

namespace qm {

// The stored verdict on one film file: the winning subtitle file with its timing fit and cues, or the
// finding that no candidate fits ("no-match"). Kept in assets.json under the asset key and shared
// through the shared subtitle cache. JSON keys are the field names; absent optional fields are left out.
struct AssetEntry {
    struct Winner {
        QString fileId;
        QString release;
        QString lang;
        QString verdict;
        qint64 rank = 0;
        friend bool operator==(const Winner&, const Winner&) = default;
    };
    // The timing fit without its provisional flag.
    struct Fit {
        double scale = 1.0;
        qint64 offsetMs = 0;
        qint64 residMs = 0;
        qint64 pts = 0;
        static Fit from(const LagFit& fit) { return Fit{fit.scale, fit.offsetMs, fit.residMs, fit.pts}; }
        LagFit toLagFit() const { return LagFit{scale, offsetMs, residMs, pts, false}; }
        friend bool operator==(const Fit&, const Fit&) = default;
    };
    // A cue as parsed from the winner's file, before the fit is applied.
    struct Cue {
        qint64 n = 0;
        qint64 start = 0;
        qint64 end = 0;
        QString text;
        static Cue from(const EngineCue& cue) { return Cue{cue.n, cue.startMs, cue.endMs, cue.text}; }
        EngineCue toEngineCue() const { return EngineCue{n, start, end, text}; }
        friend bool operator==(const Cue&, const Cue&) = default;
    };
    struct Timing {
        bool settled = false;
        QString why;
        qint64 windows = 0;
        friend bool operator==(const Timing&, const Timing&) = default;
    };
    struct Bible {
        QString text;
        QString tgt;
        friend bool operator==(const Bible&, const Bible&) = default;
    };

    QString kind;
    QString imdb;
    std::optional<QString> title;
    std::optional<QString> outcome; // "no-match", or absent on an entry with a winner
    std::optional<QString> why;
    std::optional<Winner> winner;
    std::optional<Fit> fit;
    std::optional<QList<Cue>> cues;
    std::optional<Timing> timing;
    std::optional<Bible> bible;
    double createdAt = 0; // seconds since 1970-01-01 UTC

    friend bool operator==(const AssetEntry&, const AssetEntry&) = default;

    // Throws json::JsonError for a missing required field or a value of the wrong type.
    static AssetEntry fromJson(const QJsonObject& object);
};

QJsonObject toJson(const AssetEntry& entry);

} // namespace qm
