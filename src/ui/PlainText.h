#pragma once

#include <QString>

class QColor;
class QFont;
class QLabel;

namespace qm::ui {

// Outside text (titles, list names, file names, a peer's messages) is shown as it is, never as markup.
// A label takes it with QLabel::setTextFormat(Qt::PlainText); these two cover the places where Qt reads
// text its own way.

// A tooltip: Qt shows one that looks like markup as rich text, so such a text is escaped and marked as
// rich text of its own (line breaks kept); any other comes back unchanged.
QString plainToolTip(const QString& text);
// A button's or a menu item's text: Qt reads "&" as the mark of a shortcut letter.
QString literalButtonText(QString text);
// A label that shows its text as it is, in the given font and colour.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour, bool wrap = false);

} // namespace qm::ui
