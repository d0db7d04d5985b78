#pragma once

#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace qm {

// The per-frame callback that drives a wall's engine: once per refresh of the screen the view is on,
// on the main thread, pausable, and asleep while the wall is at rest. Views take a factory for it, so
// tests tick frames by hand.
class MosaicFrameClock {
  public:
    virtual ~MosaicFrameClock() = default;
    // Starts calling `tick` once per frame (not while paused or asleep).
    virtual void start(std::function<void()> tick) = 0;
    // Stops for good; a later start() begins again.
    virtual void stop() = 0;
    // Paused, no tick comes; once let go the clock runs again, awake.
    virtual void setPaused(bool paused) = 0;
    virtual bool isRunning() const = 0;
    virtual bool isPaused() const = 0;
    // The wall is at rest: no tick until wake(), or until `wakeIn` seconds have passed when given.
    virtual void sleep(std::optional<double> wakeIn) = 0;
    // Something may change a frame: a sleeping clock ticks at once (but never within a frame of its last
    // tick, as it would not have while running) and runs on; an awake one goes on as it was.
    virtual void wake() = 0;
    virtual bool isAsleep() const = 0;
    // Seconds between ticks while running.
    virtual double interval() const = 0;
};

using MosaicFrameClockFactory = std::function<std::unique_ptr<MosaicFrameClock>(QWidget* view)>;

// A precise timer at the refresh rate of the view's screen, following the view when its window moves
// to another screen. Unchanged frames cost the renderer nothing, so the clock cannot wait for buffer
// swaps: a wall at rest swaps nothing. It sleeps instead: a wall at rest wakes the main thread only when
// a change falls due.
class ScreenFrameClock final : public MosaicFrameClock {
  public:
    explicit ScreenFrameClock(QWidget* view);
    ~ScreenFrameClock() override;

    void start(std::function<void()> tick) override;
    void stop() override;
    void setPaused(bool paused) override;
    bool isRunning() const override { return bool(tick_); }
    bool isPaused() const override { return paused_; }
    void sleep(std::optional<double> wakeIn) override;
    void wake() override;
    bool isAsleep() const override { return asleep_; }
    double interval() const override { return interval_ / 1000.0; }

  private:
    void followScreen();
    void apply();
    // Runs again with its first tick a frame after the last one, or at once when that is past.
    void resumeTicks();

    QPointer<QWidget> view_;
    QTimer timer_;
    QTimer alarm_; // a sleeping clock's timed wake
    QElapsedTimer lastTick_;
    int interval_ = 16;
    std::function<void()> tick_;
    bool paused_ = false;
    bool asleep_ = false;
    QMetaObject::Connection screenChange_;
};

} // namespace qm
