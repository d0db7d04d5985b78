/*
 * Paints the translucent backing of floating controls and builds their capsule outline. The
 * setting is read on each paint, so a change shows at the next repaint.
 */
#include "ui/Glass.h"

#include <QPainter>

#include "ui/Accessibility.h"
#include "ui/Theme.h"

namespace qm::ui::Glass {

QBrush fill(bool reduceTransparency) {
    if (reduceTransparency) return Theme::controlBackground();
    return QColor(38, 38, 42, 168);
}

void paint(QPainter& painter, const QPainterPath& shape, bool /*interactive*/) {
    const bool opaque = Accessibility::reduceTransparency();
    // Saved so that the caller gets back its own pen, brush and render hints.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shape, fill(opaque));
    if (!opaque) {
        painter.setPen(QPen(QColor(255, 255, 255, 34), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(shape);
    }
    painter.restore();
}

QPainterPath capsule(const QRectF& rect) {
    QPainterPath path;
    // Half the shorter side makes the short ends full half circles: 120x30 gets a radius of 15.
    const double radius = std::min(rect.width(), rect.height()) / 2;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

} // namespace qm::ui::Glass
