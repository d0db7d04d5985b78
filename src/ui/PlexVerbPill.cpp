/*
 * Draws a capsule button whose text and width move together from the old verb to the new.
 * setVerb() keeps the outgoing text and runs one animator from 0 to 1; sizeHint() and paintEvent()
 * both read its value, so width and cross-fade stay in step.
 */
#include "ui/PlexVerbPill.h"

#include <QFontMetrics>
#include <QPainter>

#include "ui/Glass.h"
#include "ui/Theme.h"

namespace qm::ui {

namespace {
QFont pillFont() {
    return Theme::systemFont(12.5, QFont::DemiBold);
}
} // namespace

PlexVerbPill::PlexVerbPill(const QString& text, QWidget* parent)
    : QAbstractButton(parent), change_(1.0, this) {
    setText(text);
    setAccessibleName(text);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&change_, &Animator::valueChanged, this, [this] {
        updateGeometry();
        update();
        Q_EMIT sizeHintChanged();
    });
}

void PlexVerbPill::setVerb(const QString& text) {
    if (text == this->text()) return;
    previous_ = this->text();
    setText(text);
    setAccessibleName(text);
    // The value rests at 1 after a finished change, so it has to go back to 0 for the next one to
    // show.
    change_.jumpTo(0.0);
    change_.animateTo(1.0, kSpring);
    updateGeometry();
    Q_EMIT sizeHintChanged();
}

int PlexVerbPill::widthFor(const QString& text) const {
    return QFontMetrics(pillFont()).horizontalAdvance(text) + 2 * kPadding;
}

QSize PlexVerbPill::sizeHint() const {
    const double t = change_.value();
    // A blend by t: from 80 px to 120 px at t = 0.25 gives 90. The 0.5 below rounds to the nearest
    // pixel.
    const double width = widthFor(previous_) + (widthFor(text()) - widthFor(previous_)) * t;
    return {int(width + 0.5), kHeight};
}

void PlexVerbPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    Glass::paint(painter, Glass::capsule(bounds));
    if (isDown()) painter.fillPath(Glass::capsule(bounds), QColor(255, 255, 255, 24));
    painter.setFont(pillFont());
    painter.setPen(Theme::primaryText());
    const double t = change_.value();
    if (t < 1.0 && !previous_.isEmpty()) {
        painter.setOpacity(1.0 - t);
        painter.drawText(rect(), Qt::AlignCenter, previous_);
    }
    painter.setOpacity(t);
    painter.drawText(rect(), Qt::AlignCenter, text());
}

} // namespace qm::ui
