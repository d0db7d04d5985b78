/*
 * Reduces a parsed release's source label and flags to two yes-or-no verdicts, the second building
 * on the first.
 */
#include "release/ReleaseInfo.h"

namespace qm {

bool ReleaseInfo::isRecording() const {
    if (!source) return false;
    return *source == QLatin1String("CAM") || *source == QLatin1String("TS") ||
           *source == QLatin1String("TC") || *source == QLatin1String("SCR");
}

bool ReleaseInfo::isUnwanted() const {
    return isRecording() || upscaled || notTheFilm || stereo3D;
}

} // namespace qm
