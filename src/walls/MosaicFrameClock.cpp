#include "walls/MosaicFrameClock.h"

#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace qm {

ScreenFrameClock::ScreenFrameClock(QWidget* view) : view_(view) {
    timer_.setTimerType(Qt::PreciseTimer);
    alarm_.setTimerType(Qt::PreciseTimer);
    alarm_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
        // The first tick after a wake may come sooner than a frame: the ones after it come a frame apart.
        if (timer_.interval() != interval_) timer_.setInterval(interval_);
        lastTick_.start();
        if (tick_) tick_();
    });
    QObject::connect(&alarm_, &QTimer::timeout, &timer_, [this] { wake(); });
}

ScreenFrameClock::~ScreenFrameClock() {
    QObject::disconnect(screenChange_);
}

void ScreenFrameClock::start(std::function<void()> tick) {
    tick_ = std::move(tick);
    asleep_ = false;
    followScreen();
    apply();
}

void ScreenFrameClock::stop() {
    tick_ = nullptr;
    asleep_ = false;
    QObject::disconnect(screenChange_);
    apply();
}

void ScreenFrameClock::setPaused(bool paused) {
    if (paused_ == paused) return;
    paused_ = paused;
    if (paused) {
        apply();
        return;
    }
    // Whatever came while paused is drawn by the first tick.
    asleep_ = false;
    resumeTicks();
}

void ScreenFrameClock::sleep(std::optional<double> wakeIn) {
    if (!tick_ || paused_) return;
    asleep_ = true;
    apply();
    // Not before the time named: a frame a millisecond early would find the change not yet due.
    if (wakeIn) alarm_.start(int(std::ceil(std::clamp(*wakeIn, 0.0, 86400.0) * 1000)));
}

void ScreenFrameClock::wake() {
    if (!asleep_) return;
    asleep_ = false;
    resumeTicks();
}

void ScreenFrameClock::resumeTicks() {
    alarm_.stop();
    if (!tick_ || paused_) return;
    const qint64 since = lastTick_.isValid() ? lastTick_.elapsed() : interval_;
    timer_.start(int(std::clamp<qint64>(interval_ - since, 0, interval_)));
}

void ScreenFrameClock::followScreen() {
    QObject::disconnect(screenChange_);
    QScreen* screen = view_ ? view_->screen() : nullptr;
    const double hz = screen && screen->refreshRate() >= 1 ? screen->refreshRate() : 60.0;
    interval_ = std::max(1, int(std::lround(1000.0 / hz)));
    if (timer_.isActive()) timer_.setInterval(interval_);
    if (QWidget* top = view_ ? view_->window() : nullptr; top && top->windowHandle())
        screenChange_ = QObject::connect(top->windowHandle(), &QWindow::screenChanged, &timer_, [this] {
            followScreen();
            apply();
            wake(); // another screen may want the frame drawn again
        });
}

void ScreenFrameClock::apply() {
    if (!tick_ || paused_) {
        timer_.stop();
        alarm_.stop();
    } else if (asleep_) {
        timer_.stop(); // the alarm, if set, stays
    } else if (!timer_.isActive()) {
        timer_.start(interval_);
    }
}

} // namespace qm
