#pragma once

namespace qm {

// What a configuration apply of the library engines reports to the Plex sync.
struct EngineApplyResult {
    bool movieVisibleChanged = false; // the set of film files visible to Plex changed
    bool tvVisibleChanged = false;    // the same for series files
    bool tvActive = false;            // the series engine is in use
    bool operator==(const EngineApplyResult&) const = default;
};

} // namespace qm
