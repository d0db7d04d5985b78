/*
 * Keeps two independent switches, each filled from its environment variable on the first read
 * unless a setter got there first.
 */
#include "ui/Accessibility.h"

#include <QtGlobal>

#include <optional>

namespace qm::ui::Accessibility {

namespace {
std::optional<bool> motionOverride;
std::optional<bool> transparencyOverride;

// An unset or non-numeric variable counts as 0, so "1" switches the request on while "yes" leaves
// it off.
bool fromEnvironment(const char* name) {
    return qEnvironmentVariableIntValue(name) != 0;
}
} // namespace

bool reduceMotion() {
    if (!motionOverride) motionOverride = fromEnvironment("QM_REDUCE_MOTION");
    return *motionOverride;
}

void setReduceMotion(bool on) {
    motionOverride = on;
}

bool reduceTransparency() {
    if (!transparencyOverride) transparencyOverride = fromEnvironment("QM_REDUCE_TRANSPARENCY");
    return *transparencyOverride;
}

void setReduceTransparency(bool on) {
    transparencyOverride = on;
}

} // namespace qm::ui::Accessibility
