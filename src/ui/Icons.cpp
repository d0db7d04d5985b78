/*
 * Maps each symbol to a bundled SVG and, where there is one, a desktop theme icon. The table in
 * namesOf feeds both the QIcon route, which tries the theme first, and the pixmap route, which
 * renders the bundled SVG and recolours it. Rendered pixmaps stay in a static cache for the life
 * of the process.
 */
#include "ui/Icons.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QtMath>
#include <QSvgRenderer>

namespace qm::ui::Icons {

namespace {
struct Names {
    const char* name;
    const char* theme;
};

// The switch has no default, so compilers can warn when a new symbol lacks an entry. A new symbol
// also needs an SVG under its first name in the resources.
Names namesOf(Symbol symbol) {
    switch (symbol) {
    case Symbol::film:
        return {"film", "video-x-generic"};
    case Symbol::tv:
        return {"tv", "video-display"};
    case Symbol::rectangleStack:
        return {"rectangle.stack", ""};
    case Symbol::lineThreeHorizontalDecrease:
        return {"line.3.horizontal.decrease", ""};
    case Symbol::squareGrid2x2:
        return {"square.grid.2x2", ""};
    case Symbol::bookmark:
        return {"bookmark", "bookmark-new"};
    case Symbol::checkmarkCircle:
        return {"checkmark.circle", "emblem-default"};
    case Symbol::magnifyingGlass:
        return {"magnifyingglass", "edit-find"};
    case Symbol::xmark:
        return {"xmark", "window-close"};
    case Symbol::stopFill:
        return {"stop.fill", "media-playback-stop"};
    case Symbol::playFill:
        return {"play.fill", "media-playback-start"};
    case Symbol::checkmark:
        return {"checkmark", "object-select"};
    case Symbol::plus:
        return {"plus", "list-add"};
    case Symbol::dialMedium:
        return {"dial.medium", ""};
    case Symbol::exclamationmarkTriangleFill:
        return {"exclamationmark.triangle.fill", "dialog-warning"};
    case Symbol::exclamationmarkCircleFill:
        return {"exclamationmark.circle.fill", "dialog-error"};
    case Symbol::personBadgeKey:
        return {"person.badge.key", ""};
    case Symbol::arrowUpForwardApp:
        return {"arrow.up.forward.app", "document-open"};
    case Symbol::listBulletRectangle:
        return {"list.bullet.rectangle", ""};
    case Symbol::captionsBubble:
        return {"captions.bubble", ""};
    case Symbol::minusCircle:
        return {"minus.circle", "list-remove"};
    case Symbol::personCropCircle:
        return {"person.crop.circle", "avatar-default"};
    case Symbol::checkmarkCircleFill:
        return {"checkmark.circle.fill", ""};
    case Symbol::xmarkCircleFill:
        return {"xmark.circle.fill", ""};
    case Symbol::xmarkCircle:
        return {"xmark.circle", ""};
    case Symbol::xmarkOctagonFill:
        return {"xmark.octagon.fill", ""};
    case Symbol::ellipsis:
        return {"ellipsis", ""};
    case Symbol::chevronRight:
        return {"chevron.right", ""};
    case Symbol::arrowClockwise:
        return {"arrow.clockwise", "view-refresh"};
    case Symbol::arrowLeftArrowRight:
        return {"arrow.left.arrow.right", ""};
    case Symbol::lineThreeHorizontal:
        return {"line.3.horizontal", ""};
    case Symbol::playCircle:
        return {"play.circle", ""};
    case Symbol::clock:
        return {"clock", ""};
    case Symbol::diamond:
        return {"diamond", ""};
    case Symbol::starFill:
        return {"star.fill", ""};
    case Symbol::personFill:
        return {"person.fill", ""};
    case Symbol::internalDrive:
        return {"internaldrive", "drive-harddisk"};
    case Symbol::infoCircle:
        return {"info.circle", "help-about"};
    }
    // Reached only by a value outside the enumeration; name() is then empty.
    return {"", ""};
}

QString resourcePath(Symbol symbol) {
    return QStringLiteral(":/icons/") + name(symbol) + QStringLiteral(".svg");
}
} // namespace

QString name(Symbol symbol) {
    return QString::fromLatin1(namesOf(symbol).name);
}

QString themeName(Symbol symbol) {
    return QString::fromLatin1(namesOf(symbol).theme);
}

QIcon bundled(Symbol symbol) {
    return QIcon(resourcePath(symbol));
}

QIcon icon(Symbol symbol) {
    const QString theme = themeName(symbol);
    // The theme is asked first whether it has the icon, so a desktop without it gets the bundled
    // drawing and not an empty icon.
    if (!theme.isEmpty() && QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
    return bundled(symbol);
}

QPixmap tinted(Symbol symbol, QSize size, const QColor& colour, qreal devicePixelRatio) {
    // Drawn once per symbol, size, colour and ratio: views repaint often, the drawing never changes.
    static QHash<QString, QPixmap> cache;
    // Everything that changes the pixels is in the key: xmark at 16x16 in opaque red at ratio 2 is
    // "xmark|16x16|ffff0000|2". Anything new that affects the drawing must be added here, or stale
    // pixmaps come back.
    const QString key = name(symbol) + u'|' + QString::number(size.width()) + u'x' +
                        QString::number(size.height()) + u'|' + QString::number(colour.rgba(), 16) + u'|' +
                        QString::number(devicePixelRatio);
    if (const auto found = cache.constFind(key); found != cache.constEnd()) return *found;
    // The image is in device pixels: 16x16 at ratio 2 is rendered as 32x32.
    QImage image(size * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, and the tint below relies on untouched pixels being
    // transparent.
    image.fill(Qt::transparent);
    {
        // This scope ends the painter before the image is moved from; a painter must not outlive
        // its device.
        QSvgRenderer renderer(resourcePath(symbol));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(image.size())));
        // SourceIn keeps the alpha already drawn and takes the colour from the fill, so the SVG's
        // own colours vanish while its shape and smooth edges remain.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), colour);
    }
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    // Set after rendering, so that the 32x32 pixmap counts as 16x16 when it is drawn.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    cache.insert(key, pixmap);
    return pixmap;
}

void paint(QPainter& painter, Symbol symbol, const QRectF& rect, const QColor& colour) {
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Rounded up to whole pixels, so a 13.5 wide rect uses a 14 wide pixmap, drawn slightly
    // smaller; nearby fractional sizes share one cache entry.
    const QSize size(qCeil(rect.width()), qCeil(rect.height()));
    if (size.isEmpty()) return;
    // The source rectangle is in the pixmap's device pixels, hence the ratio, while the target is
    // in the painter's coordinates.
    painter.drawPixmap(rect, tinted(symbol, size, colour, ratio),
                       QRectF(QPointF(0, 0), QSizeF(size) * ratio));
}

// An icon theme may supply its own version of the program's icon; the bundled one serves when it
// does not.
QIcon appIcon() {
    const QIcon themed = QIcon::fromTheme(QStringLiteral("quillmoor"));
    if (!themed.isNull()) return themed;
    return QIcon(QStringLiteral(":/icons/quillmoor.svg"));
}

} // namespace qm::ui::Icons
