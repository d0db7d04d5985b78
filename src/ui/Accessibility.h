#pragma once

namespace qm::ui {

// The user's requests for less motion and less transparency. The desktop has no common switch for
// either, so both come from the environment (QM_REDUCE_MOTION=1, QM_REDUCE_TRANSPARENCY=1) when first
// read; tests and the settings may set them. Main thread.
namespace Accessibility {

bool reduceMotion();
void setReduceMotion(bool on);

bool reduceTransparency();
void setReduceTransparency(bool on);

} // namespace Accessibility

} // namespace qm::ui
