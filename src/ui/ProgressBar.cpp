/*
 * Draws a rounded track, its fill and an optional line of phase text below. Setters ignore
 * unchanged values; two animators carry the fill and the text's opacity to their targets and
 * repaint as they go. The size hint does not wait for them: it changes as soon as the detail is
 * switched.
 */
#include "ui/ProgressBar.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "ui/Theme.h"

namespace qm::ui {

namespace {
QFont phaseFont() {
    return Theme::systemFont(9.5, QFont::Medium);
}
} // namespace

ProgressBar::ProgressBar(int width, int barHeight, QWidget* parent)
    : QWidget(parent), width_(width), barHeight_(barHeight), fraction_(0, this), detail_(1, this) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&fraction_, &Animator::valueChanged, this, qOverload<>(&QWidget::update));
    connect(&detail_, &Animator::valueChanged, this, qOverload<>(&QWidget::update));
}

double ProgressBar::filledWidth(double trackWidth, int percent, double barHeight) {
    // Never narrower than the bar is high, so the rounded ends keep their shape: 1 % of 200 px is
    // 2, but a bar 6 px high gets 6.
    return std::max(trackWidth * percent / 100.0, barHeight);
}

void ProgressBar::setPercent(int percent) {
    if (percent == percent_) return;
    percent_ = percent;
    fraction_.animateTo(percent / 100.0, Timed{kFillDuration});
}

void ProgressBar::setPhase(const QString& phase) {
    if (phase == phase_) return;
    phase_ = phase;
    setAccessibleDescription(phase);
    update();
}

void ProgressBar::setShowDetail(bool show) {
    if (show == showDetail_) return;
    showDetail_ = show;
    detail_.animateTo(show ? 1.0 : 0.0, Timed{kDetailDuration});
    updateGeometry();
}

void ProgressBar::setBarWidth(int width) {
    if (width == width_) return;
    width_ = width;
    updateGeometry();
    update();
}

double ProgressBar::drawnFillWidth() const {
    // Follows the animated fraction rather than percent_, so it trails setPercent() until the
    // animation ends. At 0 a dot as wide as the bar is high remains.
    return std::max(width_ * fraction_.value(), double(barHeight_));
}

QSize ProgressBar::sizeHint() const {
    int height = barHeight_;
    if (showDetail_) height += kSpacing + QFontMetrics(phaseFont()).height();
    return {width_, height};
}

void ProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = barHeight_ / 2.0;
    QPainterPath track;
    track.addRoundedRect(QRectF(0, 0, width_, barHeight_), radius, radius);
    painter.fillPath(track, QColor(255, 255, 255, 41));
    QPainterPath fill;
    // The fill is capped at the track, which a percentage above 100 or a bar narrower than its
    // height would overrun.
    fill.addRoundedRect(QRectF(0, 0, std::min(drawnFillWidth(), double(width_)), barHeight_), radius, radius);
    painter.fillPath(fill, Theme::accentColor());
    // Tests the animated value, not showDetail_, so the text is still drawn while it fades out.
    if (detail_.value() <= 0.0 || phase_.isEmpty()) return;
    painter.setOpacity(detail_.value());
    painter.setFont(phaseFont());
    painter.setPen(Theme::secondaryText());
    const QRect text(0, barHeight_ + kSpacing, width_, QFontMetrics(phaseFont()).height());
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(phaseFont()).elidedText(phase_, Qt::ElideRight, width_));
}

} // namespace qm::ui
