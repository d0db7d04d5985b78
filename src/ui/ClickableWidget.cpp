/*
 * Turns raw mouse events into a hover state and a click signal. Enter and leave events go through
 * setHovered, releases through click, and both stop at the inert flag.
 */
#include "ui/ClickableWidget.h"

#include <QEnterEvent>
#include <QMouseEvent>

namespace qm::ui {

ClickableWidget::ClickableWidget(QWidget* parent) : QWidget(parent) {}

void ClickableWidget::setHovered(bool hovered) {
    if (inert_ || hovered_ == hovered) return;
    hovered_ = hovered;
    hoverChanged();
    update();
}

void ClickableWidget::setInert(bool inert) {
    // Hover is cleared before the flag is set, since setHovered returns early on an inert widget
    // and the highlight would stay.
    if (inert) setHovered(false);
    inert_ = inert;
}

void ClickableWidget::click() {
    if (!inert_) Q_EMIT clicked();
}

void ClickableWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) click();
    QWidget::mouseReleaseEvent(event);
}

void ClickableWidget::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    setHovered(true);
}

void ClickableWidget::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    setHovered(false);
}

} // namespace qm::ui
