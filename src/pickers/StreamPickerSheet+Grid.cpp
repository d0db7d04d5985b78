// The results list in the sheet's scroll view: the error line, the grid of resolution rows by size band,
// the "Other" list and the button that shows more or fewer sources.
#include <QGridLayout>
#include <QScrollBar>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "pickers/PickerWidgets.h"
#include "pickers/SourceCell.h"
#include "pickers/SourceHoverCard.h"
#include "pickers/StreamPickerSheet.h"
#include "pickers/StreamPickerTexts.h"
#include "ui/TextColour.h"
#include "ui/Theme.h"

namespace qm::pickers {

namespace {

// Indexed by band, so the order and the count of four must match the loops over bands 0 to 3.
const std::array<QString, 4>& bandHeaders() {
    static const std::array<QString, 4> headers{QStringLiteral("Under 3 GB"), QStringLiteral("3\u20138 GB"),
                                                QStringLiteral("8\u201320 GB"), QStringLiteral("20 GB and up")};
    return headers;
}

// A row's resolution, reading from bottom to top.
class RowLabel : public QWidget {
  public:
    RowLabel(QString text, int width, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
        setFixedSize(width, 50);
        // The text is only painted, so assistive tools learn it from here.
        setAccessibleName(text_);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(ui::Theme::systemFont(13, QFont::Bold));
        p.setPen(ui::Theme::primaryText());
        // With the origin at the centre and the axes turned by -90 degrees, the text runs upwards
        // and can be centred around zero.
        p.translate(width() / 2.0, height() / 2.0);
        p.rotate(-90);
        const QFontMetrics metrics(p.font());
        const double w = metrics.horizontalAdvance(text_);
        // drawText() takes the baseline, not the top. With ascent 12 and descent 4 the baseline
        // lies 4 past the centre, and the text reaches 8 to either side.
        p.drawText(QPointF(-w / 2, (metrics.ascent() - metrics.descent()) / 2.0), text_);
    }

  private:
    QString text_;
};

// A grid cell's column: tinted when it is the user's usual cell.
class CellBox : public QWidget {
  public:
    CellBox(bool usual, QWidget* parent) : QWidget(parent), usual_(usual) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        if (!usual_) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor tint = ui::Theme::accentColor();
        tint.setAlphaF(0.08);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        p.fillPath(shape, tint);
    }

  private:
    bool usual_;
};

QPushButton* linkButton(const QString& text, const QFont& font, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    // Push buttons in a QDialog are auto-default and could take the Enter key; a link must not.
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(font);
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 0; text-align: left; }")
                              .arg(ui::Theme::accentColor().name()));
    return button;
}

} // namespace

QList<SourceCell*> StreamPickerSheet::cells() const {
    // There is no content before the first build. The search is recursive, so it finds the grid's
    // cells and those under "Other"; the pointers last only until the content is next replaced.
    if (!grid_->widget()) return {};
    return grid_->widget()->findChildren<SourceCell*>();
}

// What the results list lays out: everything but the selection's look, which the cells paint themselves.
QString StreamPickerSheet::resultsSignature() const {
    // Anything further that buildResults() reads from the model needs a part here, or a change in
    // it leaves the string the same.
    const StreamPickerModel& m = *model_;
    QStringList parts{m.sheetError().value_or(QString()), QString::number(m.hiddenCount()),
                      m.showAll() ? QStringLiteral("all") : QStringLiteral("ready")};
    for (const auto& row : m.result().rows) {
        parts << row.resolution << QString::number(row.usualBand.value_or(-1));
        for (int band = 0; band < 4; ++band) {
            const auto cell = m.cellChoices(row, band);
            // The total matters even when the listed ids stay the same: going from 6 to 7 with
            // four listed turns "+2 more" into "+3 more".
            parts << QString::number(cell.total);
            for (const auto& c : cell.listed)
                parts << c.id().toString(QUuid::WithoutBraces);
        }
    }
    parts << QStringLiteral("other");
    for (const auto& c : m.otherChoices())
        parts << c.id().toString(QUuid::WithoutBraces);
    return parts.join(QLatin1Char(','));
}

void StreamPickerSheet::rebuildResults() {
    // Read before the content is taken out, since the scroll range changes with it, and put back
    // once the new content is in place.
    const int scroll = grid_->verticalScrollBar()->value();
    QWidget* old = grid_->takeWidget();
    grid_->setWidget(buildResults());
    // takeWidget() hands over ownership, so the old content has to be deleted here. Deletion is
    // deferred because a rebuild may be running inside a click signal from one of its own buttons.
    if (old) old->deleteLater();
    grid_->verticalScrollBar()->setValue(scroll);
    // The new content may be stacked on top of its siblings, so the hover layer is brought back to
    // the front.
    grid_->hoverLayer()->raise();
}

// The returned widget has no parent; the scroll area takes ownership of it in rebuildResults().
QWidget* StreamPickerSheet::buildResults() {
    const StreamPickerModel& m = *model_;
    const auto& in = m.inputs();
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    if (m.sheetError()) {
        auto* error = new QLabel(content);
        // Keeps markup characters in the message literal, where a label would otherwise guess at
        // rich text.
        error->setTextFormat(Qt::PlainText);
        error->setText(QStringLiteral("\u26A0 ") + *m.sheetError());
        error->setStyleSheet(QStringLiteral("color: %1;").arg(ui::warningOrange().name()));
        error->setWordWrap(true);
        column->addWidget(error);
    }

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    grid->setColumnMinimumWidth(0, 0);
    // Column 0 belongs to the row labels, so each band sits one column to the right of its index.
    for (int band = 0; band < 4; ++band) {
        auto* header = pickerLabel(bandHeaders()[band], ui::Theme::font(ui::Theme::TextStyle::caption, QFont::DemiBold),
                                   ui::Theme::secondaryText(), content);
        header->setContentsMargins(2, 0, 0, 0);
        header->setFixedWidth(int(in.cellWidth));
        grid->addWidget(header, 0, band + 1);
        grid->setColumnMinimumWidth(band + 1, int(in.cellWidth));
    }
    int gridRow = 1;
    const auto& rows = m.result().rows;
    for (int i = 0; i < rows.size(); ++i) {
        // A line goes above every row whose resolution differs from the first row's. It takes a
        // grid row of its own, which is why gridRow runs apart from i: rows A, B and C land on 1,
        // 3 and 5, with lines on 2 and 4.
        if (i > 0 && rows[i].resolution != rows.first().resolution) {
            auto* line = hairline(content);
            line->setContentsMargins(0, 4, 0, 4);
            grid->addWidget(line, gridRow++, 0, 1, 5);
        }
        grid->addWidget(new RowLabel(rows[i].resolution, int(in.labelWidth), content), gridRow, 0, Qt::AlignTop);
        for (int band = 0; band < 4; ++band)
            grid->addWidget(buildCell(rows[i], band), gridRow, band + 1, Qt::AlignTop | Qt::AlignLeft);
        ++gridRow;
    }
    auto* gridHolder = new QHBoxLayout;
    gridHolder->addLayout(grid);
    // The stretch takes the spare width, so the columns stay together on the left.
    gridHolder->addStretch();
    column->addLayout(gridHolder);

    const QList<StreamPickerProcessor::Choice> others = m.otherChoices();
    if (!others.isEmpty()) {
        auto* other = new QVBoxLayout;
        other->setSpacing(6);
        auto* line = hairline(content);
        other->addSpacing(4);
        other->addWidget(line);
        other->addSpacing(4);
        auto* title = pickerLabel(QStringLiteral("Other"), ui::Theme::font(ui::Theme::TextStyle::caption, QFont::DemiBold),
                                  ui::Theme::secondaryText(), content);
        other->addWidget(title);
        auto* list = new QGridLayout;
        // The label column plus one gap, so the list starts level with the first band: 22 + 6 =
        // 28.
        list->setContentsMargins(int(in.labelWidth) + 6, 0, 0, 0);
        list->setHorizontalSpacing(6);
        list->setVerticalSpacing(5);
        // Two band columns and the gap between them, 2 * 158 + 6 = 322 by default. The second
        // source of a line then starts at 28 + 322 + 6 = 356, level with the third band.
        const int width = int(2 * in.cellWidth + 6);
        for (int i = 0; i < others.size(); ++i) {
            auto* cell = new SourceCell(*model_, others[i], pickerText::otherTag(others[i]), grid_, content);
            cell->setFixedWidth(width);
            // Two to a line, filled from left to right: index 3 goes to row 1, column 1.
            list->addWidget(cell, i / 2, i % 2);
        }
        auto* listHolder = new QHBoxLayout;
        listHolder->addLayout(list);
        listHolder->addStretch();
        other->addLayout(listHolder);
        column->addLayout(other);
    }

    // The count doesn't depend on show-all, so the button remains as "Show fewer" once everything
    // is visible.
    if (const int hidden = m.hiddenCount(); hidden >= 1) {
        auto* more = linkButton(m.showAll() ? QStringLiteral("Show fewer") : QStringLiteral("Show %1 more").arg(hidden),
                                ui::Theme::font(ui::Theme::TextStyle::callout), content);
        connect(more, &QPushButton::clicked, model_.get(), &StreamPickerModel::toggleShowAll);
        column->addWidget(more, 0, Qt::AlignLeft);
    }
    column->addStretch();
    return content;
}

QWidget* StreamPickerSheet::buildCell(const StreamPickerProcessor::Row& row, int band) {
    const StreamPickerModel& m = *model_;
    // An empty usualBand equals no band, not even 0, so a row without one has no tinted cell.
    const bool usual = row.usualBand == band;
    // Has no parent yet; the content widget adopts it when the grid's layout is added to the
    // content's column.
    auto* box = new CellBox(usual, nullptr);
    box->setFixedWidth(int(m.inputs().cellWidth));
    auto* column = new QVBoxLayout(box);
    // The inset leaves a rim of tint around the sources; other cells paint nothing and need none.
    column->setContentsMargins(usual ? 5 : 0, usual ? 5 : 0, usual ? 5 : 0, usual ? 5 : 0);
    column->setSpacing(5);
    const auto cell = m.cellChoices(row, band);
    for (const auto& c : cell.listed)
        column->addWidget(new SourceCell(*model_, c, QString(), grid_, box));
    if (cell.total > cell.listed.size()) {
        auto* more = linkButton(QStringLiteral("+%1 more").arg(cell.total - cell.listed.size()),
                                ui::Theme::font(ui::Theme::TextStyle::caption), box);
        // The key is copied into the handler, because the row may be gone from the model by the
        // time of the click.
        const QString key = StreamPickerModel::cellKey(row, band);
        // Once the key is in the expanded set, cellChoices() skips its cut, so the next build
        // finds total and listed equal and adds no button.
        connect(more, &QPushButton::clicked, model_.get(), [this, key] { model_->expand(key); });
        column->addWidget(more, 0, Qt::AlignLeft);
    }
    if (usual) {
        auto* label = pickerLabel(QStringLiteral("Your usual"), ui::Theme::systemFont(10, QFont::DemiBold),
                                  ui::Theme::accentColor(), box);
        column->addWidget(label);
    }
    column->addStretch();
    return box;
}

} // namespace qm::pickers
