#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QString>
#include <QTextDocument>
#include <QWidget>

namespace qm::test {

// Every text under `root` (itself included) that carries `outside` shows it as it is: a label as plain
// text, or as rich text only when it carries it escaped; a tooltip never one that Qt reads as markup,
// unless it carries it escaped. At least one text must carry it.
inline void expectShownAsItIs(QWidget& root, const QString& outside) {
    const QString escaped = outside.toHtmlEscaped();
    QList<QWidget*> widgets = root.findChildren<QWidget*>();
    widgets.prepend(&root);
    int carriers = 0;
    for (QWidget* widget : widgets) {
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            const bool rich = label->textFormat() == Qt::RichText ||
                              (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
            if (label->text().contains(outside)) {
                ++carriers;
                EXPECT_FALSE(rich) << "read as markup: " << label->text().toStdString();
            } else if (rich && label->text().contains(escaped)) {
                ++carriers;
            }
        }
        const QString tip = widget->toolTip();
        if (tip.contains(outside)) {
            ++carriers;
            EXPECT_FALSE(Qt::mightBeRichText(tip)) << "a tooltip read as markup: " << tip.toStdString();
        } else if (Qt::mightBeRichText(tip) && tip.contains(escaped)) {
            ++carriers;
        }
    }
    EXPECT_GT(carriers, 0) << "nothing shows " << outside.toStdString();
}

} // namespace qm::test
