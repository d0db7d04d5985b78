/*
 * Holds the flag in a plain, unlocked variable that starts false.
 */
#include "engine/PlayIntentWatching.h"

namespace qm {

namespace {
bool playback = false;
} // namespace

bool playbackActive() {
    return playback;
}

void setPlaybackActive(bool active) {
    playback = active;
}

} // namespace qm
