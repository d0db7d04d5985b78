#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QPointer>

#include <optional>
#include <variant>

#include "platform/Clock.h"

namespace qm::ui {

class FrameTicker;

// A spring described as the views describe it: the time of one undamped swing (`response`, seconds)
// and how much of the critical damping it has (1 = settles without overshoot, below 1 overshoots).
struct Spring {
    double response = 0.3;
    double dampingFraction = 1.0;
};

// A motion of fixed length along an easing curve.
struct Timed {
    Millis duration{250};
    QEasingCurve curve = easeInOut();
    // The ease-in-out of the views: a cubic Bézier through (0.42, 0) and (0.58, 1).
    static QEasingCurve easeInOut();
};

using Motion = std::variant<Spring, Timed>;

// One animated number. animateTo moves it to a new target along a spring (from its current value and
// speed, so a retarget mid-flight stays smooth) or a timed curve, one step per frame of the ticker;
// valueChanged follows every step. When the user asked for less motion every move is a jump. A delay
// keeps the motion under way until it ends and only then turns towards the new target. Main thread.
class Animator : public QObject {
    Q_OBJECT
  public:
    // ticker null: FrameTicker::shared().
    explicit Animator(double value = 0, QObject* parent = nullptr, FrameTicker* ticker = nullptr);
    ~Animator() override;

    double value() const { return value_; }
    // Where the value is heading (the value itself when at rest).
    double target() const { return pending_ ? pending_->target : target_; }
    bool isAnimating() const { return running_; }

    void animateTo(double target, Motion motion, Millis delay = Millis(0));
    void jumpTo(double value);

  Q_SIGNALS:
    void valueChanged(double value);

  private:
    struct Pending {
        double target;
        Motion motion;
        Millis startsAt;
    };
    void begin(double target, const Motion& motion);
    void step();
    void startTicking();
    void stopTicking();
    void setValue(double value);

    QPointer<FrameTicker> ticker_;
    double value_;
    double target_;
    double velocity_ = 0;
    double from_ = 0;
    double scale_ = 1; // the distance of the current move, for the rest threshold
    Motion motion_ = Spring{};
    Millis startedAt_{0};
    Millis lastFrame_{0};
    std::optional<Pending> pending_;
    bool running_ = false;
};

} // namespace qm::ui
