/*
 * Makes the picker's separator line and its coloured text label, each owned by the parent passed
 * in.
 */
#include "pickers/PickerWidgets.h"

#include <QFrame>
#include <QLabel>

#include "ui/TextColour.h"
#include "ui/Theme.h"

namespace qm::pickers {

QFrame* hairline(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    // The style sheet needs the alpha in the colour's name, or a translucent separator would turn
    // opaque.
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(ui::Theme::separator().name(QColor::HexArgb)));
    return line;
}

QLabel* pickerLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText); // release names, titles and an addon's words come from outside
    label->setText(text);
    label->setFont(font);
    ui::setTextColour(label, colour);
    return label;
}

} // namespace qm::pickers
