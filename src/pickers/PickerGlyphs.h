#pragma once

#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QFont;
class QFrame;
class QLabel;
class QWidget;

namespace qm::pickers {

// The small symbols of the stream picker that the UI kit's icon set has no drawing for yet, drawn as
// outlines in one colour, sized to the rectangle given.
enum class Glyph { star, xmarkCircle, warning, clock, person, drive, info, film };

void paintGlyph(QPainter& painter, Glyph glyph, const QRectF& rect, const QColor& colour);
QPixmap glyphPixmap(Glyph glyph, int size, const QColor& colour, qreal devicePixelRatio = 1.0);

// The picker's warning colour (orange), a one-point separator line, and a label in a font and colour.
QColor warningColour();
QFrame* hairline(QWidget* parent);
QLabel* pickerLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent);

} // namespace qm::pickers
