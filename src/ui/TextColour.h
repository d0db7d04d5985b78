#pragma once

#include <QColor>
#include <QPalette>
#include <QWidget>

namespace qm::ui {

// A label's (or any widget's) text in one colour of the text hierarchy.
inline void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// The colour at another opacity.
inline QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(float(alpha));
    return colour;
}

// The status colours of symbols and warnings: done (green), a warning (orange), an error (red).
inline QColor statusGreen() {
    return QColor(48, 209, 88);
}
inline QColor warningOrange() {
    return QColor(255, 149, 0);
}
inline QColor errorRed() {
    return QColor(255, 69, 58);
}

} // namespace qm::ui
