#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace qm {

// The per-frame callback that drives a wall's engine: once per refresh of the screen the view is on,
// on the main thread, and pausable. Views take a factory for it, so tests tick frames by hand.
class MosaicFrameClock {
  public:
    virtual ~MosaicFrameClock() = default;
    // Starts calling `tick` once per frame (not while paused).
    virtual void start(std::function<void()> tick) = 0;
    // Stops for good; a later start() begins again.
    virtual void stop() = 0;
    virtual void setPaused(bool paused) = 0;
    virtual bool isRunning() const = 0;
    virtual bool isPaused() const = 0;
};

using MosaicFrameClockFactory = std::function<std::unique_ptr<MosaicFrameClock>(QWidget* view)>;

// A precise timer at the refresh rate of the view's screen, following the view when its window moves
// to another screen. Unchanged frames cost the renderer nothing, so the clock cannot wait for buffer
// swaps: a wall at rest swaps nothing.
class ScreenFrameClock final : public MosaicFrameClock {
  public:
    explicit ScreenFrameClock(QWidget* view);
    ~ScreenFrameClock() override;

    void start(std::function<void()> tick) override;
    void stop() override;
    void setPaused(bool paused) override;
    bool isRunning() const override { return bool(tick_); }
    bool isPaused() const override { return paused_; }

  private:
    void followScreen();
    void apply();

    QPointer<QWidget> view_;
    QTimer timer_;
    std::function<void()> tick_;
    bool paused_ = false;
    QMetaObject::Connection screenChange_;
};

} // namespace qm
