#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace qm {

// What one release name says about the release: resolution, source, codec, service, audio, HDR,
// languages, edition and episode marks and the release group. Built only by ReleaseParser::parse;
// never stored, since every user keeps the name and parses it again (the parser caches records).
// Each text field holds one label of the parser's fixed tables, or is absent when the name says nothing.
struct ReleaseInfo {
    std::optional<QString> resolution; // "4K", "1080p", "720p", "480p"
    std::optional<QString> codec;      // "H.265", "H.264", "AV1", "VP9", "XviD"
    std::optional<QString> source;  // "REMUX", "WEB-DL", "Blu-ray", "HDTV", "CAM", "TS", "TC", "SCR", "WEB"
    std::optional<QString> service; // "Netflix", "Amazon", "HBO Max", "Disney+", "Apple TV+", ...
    std::optional<QString> audio;   // "Atmos", "TrueHD", "DTS-HD", "DTS", "DD+", "AC3", "AAC", "FLAC"
    std::optional<QString> hdr;     // "Dolby Vision", "HDR10", "HDR"
    // Either exactly {"MULTI"}, or an optional leading "DUAL" and distinct three-letter codes in the
    // language table's order; empty when no language is named.
    QStringList languages;
    std::optional<QString> container; // lower-case video file extension ("mkv", "mp4", ...)
    std::optional<QString> group;     // release group as written; "YTS" for the dotted YTS/YIFY forms
    std::optional<int> season;        // 0...99
    std::optional<int> episode;       // 0...999, only together with season
    bool isComplete = false;          // a season or series pack
    std::optional<int> bitDepth;      // 10, 8 or absent
    bool isRemux = false;             // exactly when source is "REMUX"
    bool proper = false;
    bool repack = false;
    bool extended = false;
    bool directorsCut = false;
    bool remastered = false;
    bool upscaled = false;   // upscaled, AI-enhanced or frame-interpolated
    bool notTheFilm = false; // trailer, featurette, fan edit, recap or free-movie bait
    bool stereo3D = false;
    bool cyrillic = false; // the name holds a character of U+0400...U+04FF
    bool burnedSubs = false;
    bool dolbyVisionOnly = false; // Dolby Vision with no HDR10/HLG fallback named
    bool dubbed = false;

    // A cinema recording or screener.
    bool isRecording() const;
    // Never what the user wants to watch: a recording, an upscale, not the film itself, or 3D.
    bool isUnwanted() const;

    bool operator==(const ReleaseInfo&) const = default;
};

} // namespace qm
