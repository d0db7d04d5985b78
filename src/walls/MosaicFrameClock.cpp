#include "walls/MosaicFrameClock.h"

#include <QScreen>
#include <QWindow>

#include <cmath>

namespace qm {

ScreenFrameClock::ScreenFrameClock(QWidget* view) : view_(view) {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
        if (tick_) tick_();
    });
}

ScreenFrameClock::~ScreenFrameClock() {
    QObject::disconnect(screenChange_);
}

void ScreenFrameClock::start(std::function<void()> tick) {
    tick_ = std::move(tick);
    followScreen();
    apply();
}

void ScreenFrameClock::stop() {
    tick_ = nullptr;
    QObject::disconnect(screenChange_);
    apply();
}

void ScreenFrameClock::setPaused(bool paused) {
    paused_ = paused;
    apply();
}

void ScreenFrameClock::followScreen() {
    QObject::disconnect(screenChange_);
    QScreen* screen = view_ ? view_->screen() : nullptr;
    const double hz = screen && screen->refreshRate() >= 1 ? screen->refreshRate() : 60.0;
    timer_.setInterval(std::max(1, int(std::lround(1000.0 / hz))));
    if (QWidget* top = view_ ? view_->window() : nullptr; top && top->windowHandle())
        screenChange_ = QObject::connect(top->windowHandle(), &QWindow::screenChanged, &timer_, [this] {
            followScreen();
            apply();
        });
}

void ScreenFrameClock::apply() {
    if (tick_ && !paused_) {
        if (!timer_.isActive()) timer_.start();
    } else {
        timer_.stop();
    }
}

} // namespace qm
