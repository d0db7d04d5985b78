/*
 * Paints a symbol button in layers, from the circle up through the pressed veil and the symbol to
 * the focus ring. The setters and the hover events only store state and ask for a repaint;
 * paintEvent decides from that state what shows. The event override keeps the accessible name in
 * step with the tooltip.
 */
#include "ui/SymbolButton.h"

#include <QEvent>
#include <QPainter>

#include "ui/Theme.h"

namespace qm::ui {

SymbolButton::SymbolButton(Symbol symbol, int symbolSize, QSize frame, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), symbolSize_(symbolSize), frame_(frame),
      colour_(Theme::primaryText()) {
    setFixedSize(frame);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

// The name follows the tooltip only while it is empty or still the one last taken from it. After
// the tooltips "Play" and then "Pause" the name is "Pause", but a name set by a caller stays.
bool SymbolButton::event(QEvent* event) {
    if (event->type() == QEvent::ToolTipChange &&
        (accessibleName().isEmpty() || accessibleName() == nameFromTooltip_)) {
        nameFromTooltip_ = toolTip();
        setAccessibleName(nameFromTooltip_);
    }
    return QAbstractButton::event(event);
}

void SymbolButton::setSymbol(Symbol symbol) {
    symbol_ = symbol;
    update();
}

void SymbolButton::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}

void SymbolButton::setBordered(bool bordered) {
    bordered_ = bordered;
    update();
}

void SymbolButton::setFill(const QColor& fill) {
    fill_ = fill;
    update();
}

void SymbolButton::setFrameSize(QSize frame) {
    frame_ = frame;
    setFixedSize(frame);
    updateGeometry();
}

void SymbolButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SymbolButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(0.35);
    // One pixel less than the shorter side leaves room for the outline: a 28 by 28 frame gives a
    // circle of 27 starting at 0.5, so a 1 px pen stays inside the widget.
    const double side = std::min(width(), height()) - 1.0;
    const QRectF circle((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    // A valid fill wins over both the border and the hover fill, so a filled button shows no
    // change on hover.
    if (fill_.isValid()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill_);
        painter.drawEllipse(circle);
    } else if (bordered_ || (hovered_ && isEnabled())) {
        painter.setPen(QPen(bordered_ ? Theme::separator() : Qt::transparent, 1));
        painter.setBrush(hovered_ && isEnabled() ? Theme::quaternaryFill() : QColor(Qt::transparent));
        painter.drawEllipse(circle);
    }
    // A faint white veil over whatever circle was drawn, so a press shows on filled buttons too.
    if (isDown()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 30));
        painter.drawEllipse(circle);
    }
    const QSize size(symbolSize_, symbolSize_);
    painter.drawPixmap(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2),
                       Icons::tinted(symbol_, size, colour_, devicePixelRatioF()));
    if (hasFocus()) {
        painter.setOpacity(1);
        painter.setPen(QPen(Theme::accentColor(), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
    }
}

} // namespace qm::ui
