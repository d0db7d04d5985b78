#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QSize>
#include <QString>

class QPainter;

namespace qm::ui {

// The symbols the views draw, by the names the views use.
enum class Symbol {
    film,
    tv,
    rectangleStack,
    lineThreeHorizontalDecrease,
    squareGrid2x2,
    bookmark,
    checkmarkCircle,
    magnifyingGlass,
    xmark,
    stopFill,
    playFill,
    checkmark,
    plus,
    dialMedium,
    exclamationmarkTriangleFill,
    exclamationmarkCircleFill,
    personBadgeKey,
    arrowUpForwardApp,
    listBulletRectangle,
    captionsBubble,
    minusCircle,
    personCropCircle,
    checkmarkCircleFill,
    xmarkCircleFill,
    xmarkCircle,
    xmarkOctagonFill,
    ellipsis,
    chevronRight,
    arrowClockwise,
    arrowLeftArrowRight,
    lineThreeHorizontal,
    playCircle,
    clock,
    diamond,
    starFill,
    personFill,
    internalDrive,
    infoCircle,
};

// Icons: the desktop's icon theme where it has one for the symbol, else the program's own drawing
// (resources/icons, CC0). Tinted pixmaps, for symbols drawn in a given colour, always use the
// program's drawing, whose one colour can be replaced. Main thread.
namespace Icons {

// The symbol's name ("magnifyingglass"), which is also its file name in the resources.
QString name(Symbol symbol);
// The freedesktop icon name tried first; empty when the theme has no fitting icon.
QString themeName(Symbol symbol);
// From the theme, falling back to the program's drawing.
QIcon icon(Symbol symbol);
// The program's drawing alone.
QIcon bundled(Symbol symbol);
// The program's drawing in one colour, `size` in device-independent pixels.
QPixmap tinted(Symbol symbol, QSize size, const QColor& colour, qreal devicePixelRatio = 1.0);
// The same drawing painted into `rect` (for views that draw their own rows), sharp at the painter's
// device pixel ratio.
void paint(QPainter& painter, Symbol symbol, const QRectF& rect, const QColor& colour);
// The program's own icon (the launcher's).
QIcon appIcon();

} // namespace Icons

} // namespace qm::ui
