/*
 * Keeps given text from being read as markup or as shortcut marks, by escaping it or fixing a
 * label's format.
 */
#include "ui/PlainText.h"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QTextDocument>

namespace qm::ui {

QString plainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QString literalButtonText(QString text) {
    // "R&B" becomes "R&&B", which Qt draws as "R&B"; apply it once only, since a second pass
    // doubles again.
    return text.replace(u'&', QStringLiteral("&&"));
}

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour, bool wrap) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    label->setWordWrap(wrap);
    return label;
}

} // namespace qm::ui
