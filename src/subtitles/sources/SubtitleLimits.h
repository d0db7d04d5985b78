#pragma once

#include "platform/Http.h"

// The bounds of every request the subtitle sources send. The deadline is the request's time-out, the
// longest wait for its whole reply; the cap leaves generous room above the largest real reply of its
// kind, so only a broken or hostile peer reaches it.
namespace qm::subtitleLimits {

using namespace std::chrono_literals;

inline constexpr qint64 kMiB = 1024 * 1024;

// OpenSubtitles REST, direct or through the relay: a page of 60 results is ~150 KB; a download reply is
// a link and a few quota fields.
inline constexpr HttpLimits openSubtitlesSearch{60s, 8 * kMiB};
inline constexpr HttpLimits openSubtitlesDownload{60s, 64 * 1024};
// A subtitle file: a film's dialogue is 50–300 KB of SRT.
inline constexpr HttpLimits subtitleFile{60s, 8 * kMiB};
// The subtitles addon's list of a title.
inline constexpr HttpLimits addonList{30s, 4 * kMiB};
inline constexpr HttpLimits cinemetaSearch{30s, 8 * kMiB};
// The shared subtitle cache: a lookup carries a verdict's cues and every translation of them; a store's
// reply is not read.
inline constexpr HttpLimits relayLookup{30s, 32 * kMiB};
inline constexpr HttpLimits relayStore{30s, 64 * 1024};
// The media probe: a HEAD (no body to cap) and the two 64 KiB reads of the movie hash.
inline constexpr Millis probeHead = 45s;
inline constexpr Millis rangeRead = 60s;

} // namespace qm::subtitleLimits
