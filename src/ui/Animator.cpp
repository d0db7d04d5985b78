/*
 * Moves one number towards a target, by a timed curve or a simulated spring, and emits
 * valueChanged as it goes. animateTo() either starts a move through begin() or parks it in
 * pending_ until its delay has passed. While something moves or waits, the animator is connected
 * to the FrameTicker, and step() advances the value on each frame and disconnects once nothing is
 * left to do. running_ pairs every retain() with one release().
 */
#include "ui/Animator.h"

#include <QPointF>

#include <cmath>
#include <numbers>

#include "ui/Accessibility.h"
#include "ui/FrameTicker.h"

namespace qm::ui {

namespace {
// Integration step: small enough that a stiff, barely damped spring stays stable.
constexpr double kMaxStep = 1.0 / 480.0;
// A frame late by more than this (the program was busy) does not throw the spring far ahead.
constexpr double kMaxFrame = 1.0 / 15.0;
} // namespace

// The curve is symmetric, so half the time covers half the way; its last point is (1, 1), where
// QEasingCurve requires a spline to end.
QEasingCurve Timed::easeInOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return curve;
}

Animator::Animator(double value, QObject* parent, FrameTicker* ticker)
    : QObject(parent), ticker_(ticker ? ticker : &FrameTicker::shared()), value_(value), target_(value) {}

Animator::~Animator() {
    stopTicking();
}

void Animator::jumpTo(double value) {
    pending_.reset();
    stopTicking();
    velocity_ = 0;
    target_ = value;
    setValue(value);
}

void Animator::animateTo(double target, Motion motion, Millis delay) {
    if (Accessibility::reduceMotion() || !ticker_) {
        jumpTo(target);
        return;
    }
    // The current move carries on until the delay is over. There is one waiting slot, so a later
    // delayed call replaces an earlier one, and a call without delay clears it.
    if (delay > Millis(0) && running_) {
        pending_ = Pending{target, std::move(motion), ticker_->now() + delay};
        return;
    }
    if (delay > Millis(0)) {
        // At rest: nothing to keep going meanwhile; the move simply starts later.
        pending_ = Pending{target, std::move(motion), ticker_->now() + delay};
        startTicking();
        return;
    }
    pending_.reset();
    begin(target, motion);
}

void Animator::begin(double target, const Motion& motion) {
    // A spring started while another is moving inherits its speed and turns smoothly; a timed move
    // follows its curve alone, so old speed is discarded.
    if (std::holds_alternative<Timed>(motion)) velocity_ = 0;
    motion_ = motion;
    from_ = value_;
    target_ = target;
    // The distance to travel sets the tolerances for coming to rest in step(). From 0 to 200 the
    // spring rests within 0.2 of the target at under 2 units per second. The floor keeps them
    // above zero.
    scale_ = std::max(std::abs(target - value_), 1e-6);
    startedAt_ = ticker_->now();
    lastFrame_ = startedAt_;
    if (value_ == target && velocity_ == 0) {
        if (!pending_) stopTicking();
        return;
    }
    startTicking();
}

void Animator::startTicking() {
    if (running_ || !ticker_) return;
    running_ = true;
    ticker_->retain();
    connect(ticker_, &FrameTicker::frame, this, &Animator::step);
}

void Animator::stopTicking() {
    if (!running_) return;
    running_ = false;
    if (ticker_) {
        disconnect(ticker_, &FrameTicker::frame, this, &Animator::step);
        ticker_->release();
    }
}

void Animator::setValue(double value) {
    if (value_ == value) return;
    value_ = value;
    Q_EMIT valueChanged(value_);
}

void Animator::step() {
    const Millis now = ticker_->now();
    if (pending_ && now >= pending_->startsAt) {
        // The slot is emptied before begin() runs, because begin() keeps the ticker going while
        // pending_ is set.
        const Pending next = *std::exchange(pending_, std::nullopt);
        begin(next.target, next.motion);
    }
    if (const auto* timed = std::get_if<Timed>(&motion_)) {
        const double length = double(timed->duration.count());
        const double t =
            length <= 0 ? 1.0 : std::clamp(double((now - startedAt_).count()) / length, 0.0, 1.0);
        if (t >= 1.0) {
            setValue(target_);
            if (!pending_) stopTicking();
            return;
        }
        setValue(from_ + (target_ - from_) * timed->curve.valueForProgress(t));
        return;
    }
    const Spring spring = std::get<Spring>(motion_);
    // A 16 ms frame is integrated in eight steps, the last one shorter; a 200 ms frame is cut to
    // 1/15 s, about 32 steps.
    double elapsed = std::min(double((now - lastFrame_).count()) / 1000.0, kMaxFrame);
    lastFrame_ = now;
    const double response = std::max(spring.response, 0.01);
    // For a unit mass: response 0.5 gives a stiffness of about 158, and dampingFraction 1 a
    // damping of about 25.1, twice the root of the stiffness, which is critical damping.
    const double stiffness = std::pow(2 * std::numbers::pi / response, 2);
    const double damping = 4 * std::numbers::pi * std::max(spring.dampingFraction, 0.0) / response;
    double x = value_;
    while (elapsed > 0) {
        const double dt = std::min(elapsed, kMaxStep);
        // Semi-implicit Euler: the speed first, then the place with the new speed.
        velocity_ += (-stiffness * (x - target_) - damping * velocity_) * dt;
        x += velocity_ * dt;
        elapsed -= dt;
    }
    // Both tests are needed: a spring crossing its target is close but fast, and one at its
    // turning point is slow but far away.
    if (std::abs(x - target_) < scale_ * 1e-3 && std::abs(velocity_) < scale_ * 1e-2) {
        velocity_ = 0;
        setValue(target_);
        if (!pending_) stopTicking();
        return;
    }
    setValue(x);
}

} // namespace qm::ui
