/*
 * Draws small symbols from fractions of a square's side, so that one set of proportions serves any
 * size, and makes a few simple pieces in the picker's style. paintGlyph does the drawing on
 * whatever painter it is given; glyphPixmap wraps it for callers that need a picture, such as for
 * a label.
 */
#include "pickers/PickerGlyphs.h"

#include "ui/Theme.h"

#include <QFrame>
#include <QLabel>
#include <QPainterPath>
#include <QtMath>

namespace qm::pickers {

// Pen, brush and composition mode change from case to case, so the save and restore pair keeps
// them from leaking into the caller's painter.
void paintGlyph(QPainter& p, Glyph glyph, const QRectF& r, const QColor& colour) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The glyph uses the largest centred square: a 20 × 12 rectangle gives a side of 12, starting
    // 4 in from the left.
    const double s = std::min(r.width(), r.height());
    const QRectF box(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
    // The stroke grows with the glyph but never falls below one: a side of 18 gives 2, a side of 6
    // gives 1.
    const double line = std::max(1.0, s / 9);
    QPen pen(colour, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Half a stroke of inset keeps outlines from spilling over the box.
    const QRectF inner = box.adjusted(line / 2, line / 2, -line / 2, -line / 2);
    switch (glyph) {
    case Glyph::star: {
        QPainterPath path;
        // Ten corners, 36° apart, alternate between the outer radius and 0.4 of it: a side of 20
        // gives 10 and 4. The first is at -90°, which is the top because y grows downwards.
        for (int i = 0; i < 10; ++i) {
            const double radius = (i % 2 ? 0.4 : 1.0) * s / 2;
            const double angle = -M_PI / 2 + i * M_PI / 5;
            const QPointF point(box.center().x() + radius * std::cos(angle), box.center().y() + radius * std::sin(angle));
            i ? path.lineTo(point) : path.moveTo(point);
        }
        path.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPath(path);
        break;
    }
    case Glyph::xmarkCircle: {
        p.drawEllipse(inner);
        const double k = s * 0.2;
        p.drawLine(box.center() + QPointF(-k, -k), box.center() + QPointF(k, k));
        p.drawLine(box.center() + QPointF(k, -k), box.center() + QPointF(-k, k));
        break;
    }
    case Glyph::warning: {
        QPainterPath path;
        path.moveTo(box.center().x(), box.top());
        path.lineTo(box.right(), box.bottom() - s * 0.08);
        path.lineTo(box.left(), box.bottom() - s * 0.08);
        path.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPath(path);
        // Clear mode erases the bar and the dot out of the triangle, so the pen's black is never
        // seen. On the transparent pixmap of glyphPixmap the background shows through there.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(QPen(Qt::black, line, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(box.center().x(), box.top() + s * 0.35), QPointF(box.center().x(), box.top() + s * 0.62));
        // With a round cap, a single point comes out as a dot as wide as the stroke.
        p.drawPoint(QPointF(box.center().x(), box.top() + s * 0.77));
        break;
    }
    case Glyph::clock:
        p.drawEllipse(inner);
        p.drawLine(box.center(), box.center() + QPointF(0, -s * 0.3));
        p.drawLine(box.center(), box.center() + QPointF(s * 0.22, 0));
        break;
    case Glyph::person:
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QRectF(box.center().x() - s * 0.2, box.top(), s * 0.4, s * 0.4));
        // The corner radius is half the height of the body, so its ends are fully round.
        p.drawRoundedRect(QRectF(box.left() + s * 0.1, box.top() + s * 0.5, s * 0.8, s * 0.5), s * 0.25, s * 0.25);
        break;
    case Glyph::drive:
        p.drawRoundedRect(QRectF(box.left() + line / 2, box.top() + s * 0.3, s - line, s * 0.45), s * 0.1, s * 0.1);
        p.drawPoint(QPointF(box.right() - s * 0.25, box.top() + s * 0.52));
        break;
    case Glyph::info:
        p.drawEllipse(inner);
        p.drawLine(QPointF(box.center().x(), box.top() + s * 0.45), QPointF(box.center().x(), box.top() + s * 0.72));
        p.drawPoint(QPointF(box.center().x(), box.top() + s * 0.3));
        break;
    case Glyph::film:
        p.drawRoundedRect(QRectF(box.left() + s * 0.12, box.top() + line / 2, s * 0.76, s - line), s * 0.08, s * 0.08);
        // Three dots down each side, at the quarter heights.
        for (double y : {0.25, 0.5, 0.75}) {
            p.drawPoint(QPointF(box.left() + s * 0.26, box.top() + s * y));
            p.drawPoint(QPointF(box.right() - s * 0.26, box.top() + s * y));
        }
        break;
    }
    p.restore();
}

// The size is in logical units: 16 at a ratio of 2 allocates 32 × 32 pixels, while the painting
// still uses coordinates from 0 to 16.
QPixmap glyphPixmap(Glyph glyph, int size, const QColor& colour, qreal devicePixelRatio) {
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's contents are undefined, so it must be cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintGlyph(painter, glyph, QRectF(0, 0, size, size), colour);
    return pixmap;
}

QColor warningColour() {
    return QColor(255, 149, 0);
}

QFrame* hairline(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    // HexArgb keeps the separator's alpha, which the default name format would drop. The colour is
    // read once, when the line is made.
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(ui::Theme::separator().name(QColor::HexArgb)));
    return line;
}

QLabel* pickerLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    // Changing a copy of the label's own palette leaves its other roles as they were.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

} // namespace qm::pickers
