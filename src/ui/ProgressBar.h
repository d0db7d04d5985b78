#pragma once

#include <QString>
#include <QWidget>

#include "ui/Animator.h"

namespace qm::ui {

// A progress bar with its phase under it: a capsule track of white at 16 %, the filled part in the
// accent colour, never narrower than the bar is high (at 0 % it is a dot), easing to a new width over
// 0.7 s; the phase text (9 px, medium, secondary) fades in and out with `showDetail`. Exactly `width`
// wide. The percent is not clamped here: callers pass 0 to 100.
class ProgressBar : public QWidget {
    Q_OBJECT
  public:
    static constexpr Millis kFillDuration{700};
    static constexpr Millis kDetailDuration{400};
    static constexpr int kSpacing = 6;

    ProgressBar(int width, int barHeight, QWidget* parent = nullptr);

    // Width of the filled part for a track, a percent and a bar height.
    static double filledWidth(double trackWidth, int percent, double barHeight);

    void setPercent(int percent);
    int percent() const { return percent_; }
    void setPhase(const QString& phase);
    QString phase() const { return phase_; }
    void setShowDetail(bool show);
    bool showsDetail() const { return showDetail_; }
    void setBarWidth(int width);
    int barHeight() const { return barHeight_; }
    // The filled part's width as drawn now (it may still be easing towards the new percent).
    double drawnFillWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int width_;
    int barHeight_;
    int percent_ = 0;
    QString phase_;
    bool showDetail_ = true;
    Animator fraction_;
    Animator detail_;
};

} // namespace qm::ui
