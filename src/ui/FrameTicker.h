#pragma once

#include <QObject>
#include <QTimer>

#include "platform/Clock.h"

namespace qm::ui {

// The frames that drive the kit's animations: about 60 a second while anything animates, none while
// nothing does. Time is read from an injected clock (its monotonic reading), so a test moves a
// VirtualClock and calls tick() to step an animation frame by frame. Main thread.
class FrameTicker : public QObject {
    Q_OBJECT
  public:
    static constexpr Millis kFrameInterval{16};

    // clock null: Clock::shared(). A manual ticker has no timer: frames come from tick() alone.
    explicit FrameTicker(Clock* clock = nullptr, bool manual = false, QObject* parent = nullptr);

    // The program's ticker, unless a test installed another.
    static FrameTicker& shared();
    static void setShared(FrameTicker* ticker); // nullptr restores the program's

    Millis now() const;
    // One frame now.
    void tick();

    // Animations hold the ticker while they run; its timer runs while anyone holds it.
    void retain();
    void release();
    int holders() const { return holders_; }

  Q_SIGNALS:
    void frame();

  private:
    Clock* clock_;
    bool manual_;
    int holders_ = 0;
    QTimer timer_;
};

} // namespace qm::ui
