#pragma once

namespace qm {

struct LibraryTitle;

// Whether the release a library title plays is a cinema recording (camera, telesync, telecine, screener)
// or a dub: a name that announces only languages other than English (no "ENG", "MULTI" or "DUAL"), or a
// Cyrillic name that announces none. Read from the release's file name alone; a title without one is
// neither. Pure but for the release parser's cache.
bool isRecordingOrDub(const LibraryTitle& title);

} // namespace qm
