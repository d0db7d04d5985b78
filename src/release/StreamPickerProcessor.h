#pragma once

#include "release/QualityLevel.h"
#include "release/ReleaseInfo.h"
#include "release/StreamCandidate.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>
#include <utility>

namespace qm {

// Turns a film's candidate streams into the source picker's model: the pick, a grid of resolution
// rows by size band, other versions of the film, the choices that fit no cell, and every choice best
// first; plus the small fixed rules that explain a stream in plain words. Pure functions on values.
namespace StreamPickerProcessor {

// One pickable stream, identified by its candidate's id.
struct Choice {
    StreamCandidate candidate;
    ReleaseInfo info;                // parsed name, with the read resolution and original-audio corrections
    std::optional<QString> headline; // only on entries of Result::versions: how it differs from the pick
    QStringList notes;
    double bytes = 0;           // 0 when the size cannot be read
    std::optional<double> mbps; // absent when bytes is 0
    QStringList reasons;
    bool suspect = false;      // early-release window and a group that is absent or put out recordings
    bool known = false;        // a group known for consistent encodes
    bool chosenBefore = false; // the user picked this group before
    bool slow = false;         // cached, and its bit rate exceeds 0.8 x the measured link speed
    int copies = 0;            // further copies of this release folded into this entry

    QUuid id() const { return candidate.id; }
};

// One resolution row of the grid.
struct Row {
    QString resolution;
    QList<QList<Choice>> cells;   // exactly four, one per size band, each best first
    std::optional<int> rightBand; // where a file of this resolution and its usual codec normally falls
    std::optional<int> usualBand; // the band the user picks most often, when that cell is in this row
};

struct Result {
    std::optional<Choice> pick;
    QList<Row> rows; // grid order, only rows holding a choice
    QList<Choice> versions;
    QList<Choice> unplaced;
    bool earlyRelease = false;
    QList<Choice> all; // every choice, ranked
};

// What the picker sheet hands over for one film.
struct Inputs {
    QList<StreamCandidate> candidates; // in the resolver's order, without those the user saw fail
    StreamPreference preference;
    std::optional<int> runtimeMinutes;
    std::optional<double> linkMbps; // last measured Real-Debrid link speed
    bool earlyRelease = false;
    QSet<QString> recordingGroups;    // upper-case groups that put out recordings of the film
    QHash<QString, int> chosenGroups; // pick counts by upper-case release group
    std::optional<std::pair<QString, int>> favouriteCell; // resolution label and size band
    QHash<QUuid, QString> readResolutions;                // labels read from the files of nameless sources
    std::optional<QString> originalLanguage;
};

Result process(const Inputs& inputs);

// "4K", "1080p", "720p", "480p".
const QStringList& gridResolutions();

// Extended mark, director's-cut mark and foreign-audio tag joined with "|"; "||" for a plain release.
QString versionKey(const ReleaseInfo& info);
QHash<QString, QList<Choice>> groupByVersionKey(const QList<Choice>& choices);
// Folds further copies of one release (same group, same cached state, sizes within 1 %) in one cell.
QList<Choice> collapseCopies(const QList<Choice>& choices, const std::optional<QUuid>& pickId);
bool isSuspect(const ReleaseInfo& info, bool earlyRelease, const QSet<QString>& recordingGroups);

// Code -> display name of the audio languages that release names state.
const QHash<QString, QString>& languageNames();
// "" for original or English audio; else the codes joined with "+", or "DUB".
QString foreignAudioTag(const ReleaseInfo& info, const std::optional<QString>& originalLanguage);
QHash<QString, QList<ReleaseInfo>> groupByAudioTag(const QList<ReleaseInfo>& infos,
                                                   const std::optional<QString>& originalLanguage);
// The tag most releases share; nothing when no release counts.
std::optional<QString> dominantAudioTag(const QList<ReleaseInfo>& infos,
                                        const std::optional<QString>& originalLanguage);
QString audioNote(const QStringList& languages);
QStringList notes(const StreamCandidate& candidate, const ReleaseInfo& info,
                  std::optional<int> runtimeMinutes, std::optional<double> linkMbps);
QString headline(const ReleaseInfo& version, const ReleaseInfo& pick);
// 0 under 3 GB, 1 under 8 GB, 2 under 20 GB, 3 above; nothing for 0 or less, infinity and NaN.
std::optional<int> sizeBand(double bytes);

} // namespace StreamPickerProcessor

} // namespace qm
