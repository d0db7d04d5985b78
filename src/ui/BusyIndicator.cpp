/*
 * Draws a ring with an arc over it. A timer advances the arc's angle and asks for a repaint; it
 * starts on show and stops on hide, so a hidden indicator causes no wakeups.
 */
#include "ui/BusyIndicator.h"

#include <QPainter>

#include "ui/Accessibility.h"
#include "ui/Theme.h"

namespace qm::ui {

BusyIndicator::BusyIndicator(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
    setFixedSize(diameter, diameter);
    setAccessibleName(QStringLiteral("In progress"));
    turn_.setInterval(50);
    connect(&turn_, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees at 50 ms make one turn in 0.6 seconds; the remainder takes
        // 330 back to 0.
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void BusyIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!Accessibility::reduceMotion()) turn_.start();
}

void BusyIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    turn_.stop();
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal line = std::max(1.5, diameter_ / 8.0);
    // The pen is centred on the ring, so the inset keeps its outer half inside the widget.
    const QRectF ring = QRectF(rect()).adjusted(line, line, -line, -line);
    painter.setPen(QPen(Theme::quaternaryFill(), line));
    painter.drawEllipse(ring);
    painter.setPen(QPen(Theme::secondaryText(), line, Qt::SolidLine, Qt::RoundCap));
    // A quarter turn of arc, starting at twelve o'clock and moving clockwise.
    painter.drawArc(ring, (90 - angle_) * 16, -100 * 16);
}

} // namespace qm::ui
