#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

#include "release/ReleaseInfo.h"
#include "release/StreamProviderKind.h"

namespace qm {

// What an addon's row says about its release beside the file name: the torrent's name and the addon's
// quality line may mark a cinema recording the file name does not, and its language line or flags
// name the audio.
struct ReleaseFacts {
    std::optional<QString> recordingSource; // "CAM", "TS", "TC" or "SCR", read from another line
    QStringList languages;                  // in the form of ReleaseInfo::languages
    bool dubbed = false;

    friend bool operator==(const ReleaseFacts&, const ReleaseFacts&) = default;
};

// One stream offered for a title. A plain value, never persisted. It lives with release ranking, which
// filters and scores it; the resolver, above, builds it.
struct StreamCandidate {
    QUuid id = QUuid::createUuid(); // fresh for every candidate built; lists and pickers select by it
    QString filename;               // the release's file name (never empty once built)
    QString url;                    // the addon's stream link, never empty
    std::optional<QString> size;    // display text of the size, when known
    bool isCached = false;          // already cached on Real-Debrid
    std::optional<QString> infoHash;
    StreamProviderKind provider = StreamProviderKind::torrentio;
    std::optional<int> seeders;
    // The file's place in its torrent (0-based), as the addon gives it.
    std::optional<int> fileIndex;
    // `size` is a whole pack's (a season pack, or a torrent of several files), not this file's: it tells
    // nothing of the file's bit rate.
    bool packSize = false;
    // The episodes of the pack, when its name counts them ("S02E01-E12", a double episode's file): its
    // size over that count is one episode's.
    std::optional<int> packEpisodes;
    // The row could not tell whether `size` is the file's own or its pack's: one file and the season's
    // pack fit it alike (whatever episodes the file's name counts). Ranking judges it as a pack's; the
    // file's real size decides before it is taken.
    bool fileSizeUnsure = false;
    // For an episode's candidates: the episode to play out of the torrent.
    std::optional<int> season;
    std::optional<int> episode;
    // For a film's candidates: the film, to tell its video among the videos of a collection's torrent.
    QString filmTitle;
    QString filmYear;
    ReleaseFacts facts;

    friend bool operator==(const StreamCandidate&, const StreamCandidate&) = default;
};

// The candidate's release as ranking and the picker judge it: its file name parsed (ReleaseParser::parse,
// cached), with what the row's other lines add: a recording source, languages and the dubbed mark.
ReleaseInfo releaseInfo(const StreamCandidate& candidate);

// Two language lists as one, in the form of ReleaseInfo::languages: MULTI alone when either says so,
// else DUAL first when either says so, then every code of both in the code table's order.
QStringList mergedLanguages(const QStringList& a, const QStringList& b);

} // namespace qm
