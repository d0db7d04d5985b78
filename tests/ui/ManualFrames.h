#pragma once

#include "platform/Clock.h"
#include "ui/FrameTicker.h"

namespace qm::test {

// Animations on a test's own time: installs a manual frame ticker on a virtual clock as the shared
// ticker for the life of the scope; run() moves the clock frame by frame.
struct ManualFrames {
    VirtualClock clock;
    ui::FrameTicker ticker{&clock, /*manual*/ true};

    ManualFrames() { ui::FrameTicker::setShared(&ticker); }
    ~ManualFrames() { ui::FrameTicker::setShared(nullptr); }
    ManualFrames(const ManualFrames&) = delete;
    ManualFrames& operator=(const ManualFrames&) = delete;

    // Frames every 16 ms (the last one shorter) until `duration` has passed.
    void run(Millis duration) {
        for (Millis left = duration; left > Millis(0); left -= ui::FrameTicker::kFrameInterval) {
            clock.advance(std::min(left, ui::FrameTicker::kFrameInterval));
            ticker.tick();
        }
    }
};

} // namespace qm::test
