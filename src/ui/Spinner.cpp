/*
 * Draws twelve spokes of rising opacity and turns them by 30 degrees every 80 ms, a full turn in
 * 0.96 s. The timer runs only while the widget is shown, and reduced motion is read at each show,
 * not during one.
 */
#include "ui/Spinner.h"

#include <QPainter>
#include <QTimerEvent>

#include "ui/Accessibility.h"
#include "ui/Theme.h"

namespace qm::ui {

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    setAccessibleName(QStringLiteral("In progress"));
}

void Spinner::showEvent(QShowEvent*) {
    if (!Accessibility::reduceMotion()) timer_.start(80, this);
}

void Spinner::hideEvent(QHideEvent*) {
    timer_.stop();
}

void Spinner::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_.timerId()) return QWidget::timerEvent(event);
    // The step equals the spacing of the spokes, so the fade moves on by exactly one spoke.
    angle_ = (angle_ + 30) % 360;
    update();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(angle_);
    const double outer = size_ / 2.0 - 1;
    for (int i = 0; i < 12; ++i) {
        QColor spoke = Theme::secondaryText();
        spoke.setAlphaF(0.15 + 0.85 * double(i) / 11.0);
        p.setPen(QPen(spoke, std::max(1.5, size_ / 9.0), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -outer * 0.5), QPointF(0, -outer));
        p.rotate(30);
    }
}

} // namespace qm::ui
