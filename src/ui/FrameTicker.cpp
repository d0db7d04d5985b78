/*
 * Sends out animation frames from a timer that is counted by its holders: the first retain starts
 * it and the last release stops it. A manual ticker counts too but never starts the timer.
 */
#include "ui/FrameTicker.h"

namespace qm::ui {

namespace {
FrameTicker* sharedOverride = nullptr;
}

FrameTicker::FrameTicker(Clock* clock, bool manual, QObject* parent)
    : QObject(parent), clock_(clock), manual_(manual) {
    timer_.setInterval(kFrameInterval);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &FrameTicker::tick);
}

FrameTicker& FrameTicker::shared() {
    // The override is looked up on each call and is not owned here, so whoever installs one must
    // reset it before destroying it.
    if (sharedOverride) return *sharedOverride;
    static FrameTicker* program = new FrameTicker(); // lives as long as the process
    return *program;
}

void FrameTicker::setShared(FrameTicker* ticker) {
    sharedOverride = ticker;
}

Millis FrameTicker::now() const {
    return (clock_ ? *clock_ : Clock::shared()).monotonic();
}

void FrameTicker::tick() {
    Q_EMIT frame();
}

void FrameTicker::retain() {
    if (++holders_ == 1 && !manual_) timer_.start();
}

void FrameTicker::release() {
    // A surplus release is ignored, so the count cannot go negative.
    if (holders_ == 0) return;
    if (--holders_ == 0) timer_.stop();
}

} // namespace qm::ui
