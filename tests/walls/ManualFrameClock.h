// A frame clock whose frames the test ticks.
#pragma once

#include <functional>

#include "walls/MosaicFrameClock.h"

namespace qm {

class ManualFrameClock final : public MosaicFrameClock {
  public:
    void start(std::function<void()> tick) override { tick_ = std::move(tick); }
    void stop() override { tick_ = nullptr; }
    void setPaused(bool paused) override { paused_ = paused; }
    bool isRunning() const override { return bool(tick_); }
    bool isPaused() const override { return paused_; }
    void tick() {
        if (tick_ && !paused_) tick_();
    }

  private:
    std::function<void()> tick_;
    bool paused_ = false;
};

} // namespace qm
