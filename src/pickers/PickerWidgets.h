#pragma once

#include <QColor>
#include <QString>

class QFont;
class QFrame;
class QLabel;
class QWidget;

namespace qm::pickers {

// The stream picker's one-point separator line, and a label in a font and colour.
QFrame* hairline(QWidget* parent);
QLabel* pickerLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent);

} // namespace qm::pickers
