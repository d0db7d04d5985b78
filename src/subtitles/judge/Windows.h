#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <vector>

#include "subtitles/sources/Cues.h"
#include "subtitles/sources/LagFit.h"

// Where a job listens: the downloaded subtitle files sorted into cuts (files whose dialogue is laid out
// the same way over the film), the first listening spots chosen from the biggest cut, and the next
// spots aimed at the ends of the stretch a verdict matched. Pure functions on values.
namespace qm::Windows {

struct ClusterInput {
    QString fileId;
    QList<EngineCue> cues; // the file's own timing
};

// One group of files of the same edit of the film.
struct Cut {
    struct Member {
        QString fileId;
        friend bool operator==(const Member&, const Member&) = default;
    };
    qsizetype size = 0;
    QList<Member> members;       // in input order
    std::vector<double> profile; // the members' dialogue per 5 s, laid over the first member's and averaged

    friend bool operator==(const Cut&, const Cut&) = default;
};

// One stretch to listen to: its start in whole seconds of film time, how dense the dialogue is there
// against the densest stretch (0…1), and how many separate runs of dialogue its 120 s hold.
struct Spot {
    qint64 startS = 0;
    std::optional<double> density;
    std::optional<int> edges;

    friend bool operator==(const Spot&, const Spot&) = default;
};

// What the next spots aim at: the best timing line, the first and last cue time the best verdict matched,
// and where its timing is least certain.
struct Focus {
    LagFit fit;
    qint64 firstCueMs = 0;
    qint64 lastCueMs = 0;
    std::optional<qint64> worstCueMs;
};

// How a film of this length is listened to. A window lasts 120 s, or half the film when it is shorter than
// four minutes, so that even a two-minute film holds windows at three places; no window runs past the
// film's end. The first spots lie at least 720 s apart, and a later spot more than 150 s from every window
// heard, both less in a film too short to hold five such first spots: a fit needs windows at three
// places or more, whatever the film's length.
struct Geometry {
    int windowS = 120;
    int firstGapS = 720;
    int freeGapS = 150;
    qint64 lastStartS = 0; // the latest start whose window ends within the film
    qint64 fromS = 0;      // the stretch new spots are placed in: away from the film's first and last 8 %
    qint64 toS = 0;

    friend bool operator==(const Geometry&, const Geometry&) = default;
};
Geometry geometry(double durationS);

// Characters of spoken dialogue per 5 s bin of the film.
std::vector<double> profile(const QList<EngineCue>& cues, double durationS);

// How alike two profiles are at their best lag within maxLagS seconds: a correlation rounded to three
// decimals and the lag in seconds (positive: a's dialogue lies later than b's).
struct Similarity {
    double score = 0;
    int lagS = 0;
};
Similarity similarity(const std::vector<double>& a, const std::vector<double>& b, int maxLagS);

// The files grouped into cuts, largest first; every file is in exactly one cut.
QList<Cut> clusterCuts(const QList<ClusterInput>& inputs, double durationS);

// Up to `count` first spots where the profile's dialogue is densest, the geometry's first gap apart, away
// from the film's first and last 8 %, each window opening half a window before its dense stretch and
// ending within the film; ordered to hear the densest first and then spread out and rich in separate
// lines (with cues given and two spots or more), else in time order.
QList<Spot> scoreSpots(const std::vector<double>& profile, const std::optional<QList<EngineCue>>& cues,
                       int count, double durationS);

// Up to `limit` next spots: near the focus's cue times where one is given, then the planned spots in
// order, then new spots in the middle of the widest stretch not yet heard, each more than the free gap
// (the geometry's unless given) from every heard start and every spot already chosen. Empty only when no
// start is free.
QList<Spot> planSpots(const QSet<qint64>& heard, const std::optional<Focus>& focus, const QList<Spot>& spots,
                      int limit, double durationS, std::optional<int> freeGapS = std::nullopt);

} // namespace qm::Windows
