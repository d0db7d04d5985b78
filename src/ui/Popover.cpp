/*
 * Shows a content widget in a frameless popup under an anchor and paints the rounded panel and its
 * arrow itself. showBelow() sizes, places and then shows the panel; later layout requests from the
 * content, caught by the event filter, size and place it again. The arrow is worked out at paint
 * time from the anchor's position.
 */
#include "ui/Popover.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include "ui/Theme.h"

namespace qm::ui {

Popover::Popover(QWidget* parent) : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void Popover::setContent(QWidget* content, int padding) {
    // The old content is deleted here, so callers must not keep using it.
    if (content_) content_->deleteLater();
    content_ = content;
    // The top margin also holds the arrow: padding 14 gives 22 there.
    layout()->setContentsMargins(padding, padding + kArrowHeight, padding, padding);
    if (content) {
        layout()->addWidget(content);
        content->installEventFilter(this);
    }
}

void Popover::showBelow(QWidget* anchor) {
    anchor_ = anchor;
    // The size is settled first, because reposition() centres by width().
    adjustSize();
    reposition();
    show();
}

void Popover::reposition() {
    if (!anchor_) return;
    const QPoint bottomCentre = anchor_->mapToGlobal(QPoint(anchor_->width() / 2, anchor_->height()));
    QPoint topLeft(bottomCentre.x() - width() / 2, bottomCentre.y());
    if (const QScreen* screen = anchor_->screen()) {
        const QRect area = screen->availableGeometry();
        // With an area from 0 to 1919, a 300 px panel centred on 1900 would start at 1750 and is
        // moved to 1619. The inner max keeps the upper bound from dropping below the lower one,
        // which std::clamp requires, when the panel is wider than the screen.
        topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() - width())));
    }
    move(topLeft);
    update();
}

bool Popover::eventFilter(QObject* watched, QEvent* event) {
    // The content grew or shrank (rows came or went): the panel follows, and stays open when empty.
    if (watched == content_ && event->type() == QEvent::LayoutRequest) {
        adjustSize();
        reposition();
    }
    return QWidget::eventFilter(watched, event);
}

void Popover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = QRectF(rect()).adjusted(0.5, kArrowHeight + 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(body, kRadius, kRadius);
    // The arrow points at the anchor's middle, wherever the screen's edge pushed the panel.
    double arrowX = width() / 2.0;
    if (anchor_) {
        const QPoint anchorCentre = anchor_->mapToGlobal(QPoint(anchor_->width() / 2, 0));
        // Staying 20 px from either side keeps the arrow's base, 8 px each way, off the rounded
        // corners.
        arrowX =
            std::clamp(double(mapFromGlobal(anchorCentre).x()), kRadius + 10.0, width() - kRadius - 10.0);
    }
    QPainterPath arrow;
    // The base lies 1 px inside the body, so the union has one outline with no line across the
    // arrow.
    arrow.moveTo(arrowX - kArrowHeight, body.top() + 1);
    arrow.lineTo(arrowX, 0.5);
    arrow.lineTo(arrowX + kArrowHeight, body.top() + 1);
    arrow.closeSubpath();
    path = path.united(arrow);
    painter.fillPath(path, Theme::controlBackground());
    painter.setPen(QPen(Theme::separator(), 1));
    painter.drawPath(path);
}

void Popover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    Q_EMIT closed();
}

} // namespace qm::ui
