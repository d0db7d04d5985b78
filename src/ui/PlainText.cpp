#include "ui/PlainText.h"

#include <QTextDocument>

namespace qm::ui {

QString plainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QString literalButtonText(QString text) {
    return text.replace(u'&', QStringLiteral("&&"));
}

} // namespace qm::ui
