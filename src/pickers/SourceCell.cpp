/*
 * Paints one stream source as a single hand-drawn cell and passes its mouse events to the model.
 * The cell keeps no copy of selection, failure or pick: paintEvent asks the model for them each
 * time, using the choice's id. Painting works inwards from both edges, with x moving right and
 * right moving left, and the name and badges get the space between. Clicks and hovering go to the
 * model under the same id.
 */
#include "pickers/SourceCell.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "pickers/StreamPickerTexts.h"
#include "ui/Icons.h"
#include "ui/PlainText.h"
#include "ui/TextColour.h"
#include "ui/Theme.h"

namespace qm::pickers {

namespace {
// The seeders and size widths are fixed columns, so the figures line up across cells of equal
// width.
constexpr int kPadX = 6, kPadY = 3, kGap = 4, kSeedersWidth = 36, kSizeWidth = 32;
} // namespace

SourceCell::SourceCell(StreamPickerModel& model, StreamPickerProcessor::Choice choice, QString tag, QWidget* area,
                       QWidget* parent)
    : QWidget(parent), model_(model), choice_(std::move(choice)), tag_(std::move(tag)), area_(area) {
    // Without tracking, move events would arrive only while a button is held, and hovering would
    // go unnoticed.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    const auto name = pickerText::sourceName(choice_.info);
    setAccessibleName(pickerText::joined({name.text, choice_.info.resolution.value_or(QString()),
                                          pickerText::sizeText(choice_.bytes)}));
    setToolTip(ui::plainToolTip(pickerText::firstNameLine(choice_.candidate.filename)));
}

// The height follows the font: a line height of 15 gives 15 + 6 + 2 = 23.
QSize SourceCell::sizeHint() const {
    const QFontMetrics metrics(ui::Theme::systemFont(12));
    return {158, metrics.height() + 2 * kPadY + 2};
}

void SourceCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool selected = model_.selection() == choice_.id();
    const bool failed = model_.failed().contains(choice_.id());
    // Selection overrides dimming, so a selected failed source is painted at full strength but
    // still struck through.
    const bool dimmed = (choice_.suspect || failed) && !selected;
    if (dimmed) p.setOpacity(0.45);

    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(frame, 6, 6);
    p.fillPath(shape, selected ? ui::Theme::accentColor() : ui::Theme::textBackground());
    if (!selected) p.strokePath(shape, QPen(ui::Theme::separator(), 1));

    const QColor primary = selected ? QColor(Qt::white) : ui::Theme::primaryText();
    const QColor secondary = selected ? QColor(255, 255, 255, 204) : ui::Theme::secondaryText();
    QFont base = ui::Theme::systemFont(12);
    base.setStrikeOut(failed);
    const QFontMetrics metrics(base);
    // Centres the text's ascent and descent in the cell: height 23, ascent 12 and descent 3 give a
    // baseline of 16, with 4 free above and below.
    const int baseline = (height() + metrics.ascent() - metrics.descent()) / 2;
    double x = kPadX;
    double right = width() - kPadX;

    // Trailing: size, seeders, then the marks, right to left.
    const auto statLabel = [&](ui::Symbol symbol, const QString& text, double columnRight, int columnWidth) {
        QFont figures = base;
        p.setFont(figures);
        const QFontMetrics fm(figures);
        const double textWidth = fm.horizontalAdvance(text);
        const double glyphSize = 9;
        const double total = glyphSize + 2 + textWidth;
        // Short figures end at the column's right edge. Figures wider than the column start at its
        // left edge, so they never run into what lies to the left.
        const double left = columnRight - std::min<double>(total, columnWidth);
        ui::Icons::paint(p, symbol, QRectF(left, baseline - glyphSize, glyphSize, glyphSize), secondary);
        p.setPen(primary);
        p.drawText(QPointF(left + glyphSize + 2, baseline), text);
    };
    const QString size = pickerText::sizeText(choice_.bytes);
    if (!size.isEmpty()) statLabel(ui::Symbol::internalDrive, size, right, kSizeWidth);
    // The column is given up even when there is no size, which keeps the seeders in place. In a
    // cell 158 wide, right goes from 152 to 116 here and to 76 after the seeders.
    right -= kSizeWidth + kGap;
    if (choice_.candidate.seeders)
        statLabel(ui::Symbol::personFill, pickerText::seedersText(*choice_.candidate.seeders), right, kSeedersWidth);
    right -= kSeedersWidth + kGap;
    const double markSize = 10;
    // Unlike the columns, a mark takes room only when drawn: 10 for itself and 4 for the gap, so
    // one mark moves right from 76 to 62.
    const auto mark = [&](ui::Symbol symbol, const QColor& colour) {
        right -= markSize;
        ui::Icons::paint(p, symbol, QRectF(right, baseline - markSize + 1, markSize, markSize), colour);
        right -= kGap;
    };
    if (!choice_.candidate.isCached) mark(ui::Symbol::clock, primary);
    if (choice_.slow) mark(ui::Symbol::exclamationmarkTriangleFill, selected ? QColor(Qt::white) : ui::warningOrange());
    if (failed) mark(ui::Symbol::xmarkCircle, primary);

    // Leading: the pick's star, the chosen-before dot, the name and, when they fit, the badges.
    if (model_.isPick(choice_.id())) {
        ui::Icons::paint(p, ui::Symbol::starFill, QRectF(x, baseline - 9, 9, 9), primary);
        x += 9 + kGap;
    }
    if (choice_.chosenBefore) {
        p.setPen(Qt::NoPen);
        p.setBrush(selected ? QColor(Qt::white) : ui::Theme::accentColor());
        p.drawEllipse(QRectF(x, baseline - 6 + 1, 6, 6));
        x += 6 + kGap;
    }
    const auto name = pickerText::sourceName(choice_.info);
    QFont nameFont = base;
    nameFont.setItalic(!name.plain);
    nameFont.setBold(name.plain && choice_.known);
    QColor nameColour = primary;
    if (!selected) {
        if (!name.plain)
            nameColour = ui::Theme::tertiaryText();
        else if (!choice_.known)
            nameColour = ui::Theme::secondaryText();
    }
    // The badge fonts are made afresh, so they need the strike-out set again.
    QFont badgeFont = ui::Theme::systemFont(9, QFont::Bold);
    badgeFont.setStrikeOut(failed);
    QFont copiesFont = ui::Theme::systemFont(11);
    copiesFont.setStrikeOut(failed);
    struct Piece {
        QString text;
        QFont font;
        double opacity;
    };
    QList<Piece> badges;
    if (const QString badge = pickerText::pictureBadge(choice_.info); !badge.isEmpty()) badges.append({badge, badgeFont, 0.75});
    if (!tag_.isEmpty()) badges.append({tag_, badgeFont, 0.75});
    if (const QString copies = pickerText::copiesText(choice_.copies); !copies.isEmpty())
        badges.append({copies, copiesFont, 0.7});
    // right already has a gap taken off after the last item; this gives it back and keeps 2 free.
    // With no marks, star or dot in a cell 158 wide, that is 76 + 4 - 2 - 6 = 72.
    const double room = right + kGap - 2 - x;
    const double nameWidth = QFontMetrics(nameFont).horizontalAdvance(name.text);
    double badgesWidth = 0;
    for (const Piece& b : badges)
        badgesWidth += kGap + QFontMetrics(b.font).horizontalAdvance(b.text);
    p.setFont(nameFont);
    p.setPen(nameColour);
    // The name may use the whole room, since badges never shorten it. In a very narrow cell room
    // can be negative, hence the floor at zero.
    p.drawText(QPointF(x, baseline), QFontMetrics(nameFont).elidedText(name.text, Qt::ElideRight, int(std::max(0.0, room))));
    // The badges are drawn all together or not at all: a name of 40 with badges needing 38 exceeds
    // a room of 72, so none appear.
    if (nameWidth + badgesWidth <= room) {
        x += nameWidth;
        const double opacity = p.opacity();
        for (const Piece& b : badges) {
            x += kGap;
            p.setFont(b.font);
            p.setPen(primary);
            // setOpacity replaces the value instead of multiplying it, so the dimming must be
            // factored in: 0.45 × 0.75 is about 0.34.
            p.setOpacity(opacity * b.opacity);
            p.drawText(QPointF(x, baseline), b.text);
            x += QFontMetrics(b.font).horizontalAdvance(b.text);
        }
        p.setOpacity(opacity);
    }
}

// The source is chosen on the press, not the release. QWidget's handler then ignores the event,
// which lets it travel on to the parent.
void SourceCell::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) model_.clickSource(choice_.id());
    QWidget::mousePressEvent(event);
}

// Qt has already delivered the first press, so clickSource runs before this. The base handler is
// left out because it calls mousePressEvent, which would click the source a second time.
void SourceCell::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) model_.doubleClickSource(choice_.id());
}

void SourceCell::mouseMoveEvent(QMouseEvent* event) {
    // The pointer is given in the coordinates of area_, which must be an ancestor of the cell for
    // mapTo to work. It is set before the hover, so the model has the position when a new source
    // is reported.
    if (area_) model_.hover().setPointer(QPointF(mapTo(area_, event->position().toPoint())));
    // Moves arrive in quick succession; the check reports the source only when it differs from the
    // one already hovered.
    if (model_.hover().hovered() != choice_.id()) model_.hover().hover(choice_.id());
    QWidget::mouseMoveEvent(event);
}

void SourceCell::leaveEvent(QEvent* event) {
    model_.hover().leave(choice_.id());
    QWidget::leaveEvent(event);
}

} // namespace qm::pickers
