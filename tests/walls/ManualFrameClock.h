// A frame clock whose frames the test ticks.
#pragma once

#include <functional>
#include <optional>

#include "walls/MosaicFrameClock.h"

namespace qm {

class ManualFrameClock final : public MosaicFrameClock {
  public:
    void start(std::function<void()> tick) override {
        tick_ = std::move(tick);
        asleep_ = false;
    }
    void stop() override {
        tick_ = nullptr;
        asleep_ = false;
    }
    void setPaused(bool paused) override {
        if (paused_ && !paused) asleep_ = false;
        paused_ = paused;
    }
    bool isRunning() const override { return bool(tick_); }
    bool isPaused() const override { return paused_; }
    void sleep(std::optional<double> wakeIn) override {
        if (!tick_ || paused_) return;
        asleep_ = true;
        alarm_ = wakeIn;
        wakeIn_ = wakeIn;
    }
    void wake() override {
        asleep_ = false;
        alarm_.reset();
    }
    bool isAsleep() const override { return asleep_; }
    double interval() const override { return 1.0 / 60; }
    // The time the last sleep named.
    std::optional<double> wakeIn() const { return wakeIn_; }
    // A refresh of the screen, `passed` seconds after the last one: a frame, none while asleep unless the
    // time the sleep named has passed.
    void tick(double passed = 0) {
        if (asleep_ && alarm_) {
            *alarm_ -= passed;
            if (*alarm_ <= 1e-9) wake();
        }
        if (tick_ && !paused_ && !asleep_) tick_();
    }

  private:
    std::function<void()> tick_;
    bool paused_ = false;
    bool asleep_ = false;
    std::optional<double> alarm_; // the seconds left of a timed sleep
    std::optional<double> wakeIn_;
};

} // namespace qm
