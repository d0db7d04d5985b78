/*
 * Builds the source picker for one film as a fixed-size sheet over a StreamPickerModel. The
 * constructor creates the lasting widgets once; after that the model's changed signal runs
 * refresh(), which rereads the model and decides what each part shows. Input goes the other way:
 * keys and buttons call the model's moveSelection, confirm, dismiss and setShowInfo. The grid view
 * holds a reference to the model, so the model has to outlive it. Loading begins with start() or
 * when the sheet is shown.
 */
#include "pickers/StreamPickerSheet.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "core/ActivityLog.h"
#include "pickers/PickerWidgets.h"
#include "pickers/SourceCell.h"
#include "pickers/SourceHoverCard.h"
#include "pickers/StreamPickerTexts.h"
#include "ui/Accessibility.h"
#include "ui/BusyIndicator.h"
#include "ui/CachedImageView.h"
#include "ui/Icons.h"
#include "ui/Popover.h"
#include "ui/TextColour.h"
#include "ui/Theme.h"

namespace qm::pickers {

namespace {

// A label of a symbol and a text in one colour.
// `wraps`: the text may be long (an addon's own words) and wraps within the width it is given.
QWidget* symbolLabel(ui::Symbol symbol, const QString& text, const QFont& font, const QColor& colour,
                     QWidget* parent = nullptr, bool wraps = false) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(box);
    // The icon is a square as high as the font's ascent, so it grows with the text beside it.
    const int size = QFontMetrics(font).ascent();
    icon->setPixmap(ui::Icons::tinted(symbol, QSize(size, size), colour, box->devicePixelRatioF()));
    QLabel* label = pickerLabel(text, font, colour, box);
    if (wraps) {
        // One line while it fits a comfortable measure, wrapped at that measure beyond it.
        constexpr int kMeasure = 520;
        label->setWordWrap(true);
        // A wrapping QLabel may be laid out much narrower than its text, so a minimum is set: a
        // text 300 pixels wide gets 301 and stays on one line, one 900 pixels wide gets 520 and
        // wraps.
        label->setMinimumWidth(std::min(QFontMetrics(font).horizontalAdvance(text) + 1, kMeasure));
        icon->setFixedHeight(QFontMetrics(font).height()); // centred on the first line
        row->addWidget(icon, 0, Qt::AlignTop);
    } else {
        row->addWidget(icon);
    }
    row->addWidget(label, 1);
    box->setAccessibleName(text);
    return box;
}

// "Loading extra sources" with a highlight that sweeps across it every 1.4 s; still, in its middle, with
// reduced motion.
class ShimmerLabel : public QLabel {
  public:
    ShimmerLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
        sweep_.setStartValue(0.0);
        sweep_.setEndValue(1.0);
        sweep_.setDuration(1400);
        sweep_.setLoopCount(-1);
        // Each tick only stores the phase and asks for a repaint. The animation isn't started here
        // but in showEvent(), and with a loop count of -1 it runs until hideEvent() stops it.
        QObject::connect(&sweep_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            phase_ = v.toDouble();
            update();
        });
    }

  protected:
    void showEvent(QShowEvent* event) override {
        QLabel::showEvent(event);
        // Each showing starts from the left again, not from the phase where the last one stopped.
        phase_ = 0;
        if (!ui::Accessibility::reduceMotion()) sweep_.start();
    }
    void hideEvent(QHideEvent* event) override {
        // Without this the endless animation would go on ticking for a label nobody sees.
        sweep_.stop();
        QLabel::hideEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        const double w = width();
        // The gradient is three widths long and slides from -2w to 0. With w = 100 the bright
        // centre moves from -50 to 150, and the lit band (0.35 to 0.65 of 300, so 90 wide) runs
        // from -95..-5 to 105..195. It lies outside the label at both ends, so the jump back
        // between loops can't be seen. With reduced motion x is -100, which puts the centre at 50,
        // the middle of the label.
        const double x = ui::Accessibility::reduceMotion() ? -w : 2 * w * phase_ - 2 * w;
        QLinearGradient mask(QPointF(x, 0), QPointF(x + 3 * w, 0));
        QColor faint = palette().color(QPalette::WindowText);
        // Copied before the alpha is lowered, so the centre keeps the palette's own opacity.
        // Outside the first and last stops the gradient continues the faint colour, which leaves
        // the rest of the text readable at 35%.
        QColor full = faint;
        faint.setAlphaF(0.35);
        mask.setColorAt(0.35, faint);
        mask.setColorAt(0.5, full);
        mask.setColorAt(0.65, faint);
        QPainter p(this);
        p.setFont(font());
        // Text is drawn with the pen, so a pen with the gradient as its brush colours the glyphs
        // themselves and leaves the background alone.
        p.setPen(QPen(QBrush(mask), 1));
        p.drawText(rect(), int(alignment()) | Qt::AlignVCenter, text());
    }

  private:
    QVariantAnimation sweep_;
    double phase_ = 0;
};

} // namespace

// ---- SourceGridView -------------------------------------------------------------------------------------

SourceGridView::SourceGridView(StreamPickerModel& model, QWidget* parent)
    : QScrollArea(parent), model_(model) {
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAccessibleName(QStringLiteral("Sources"));
    // A child of the scroll area itself, not of its content, so the layer stays put while the
    // cells scroll beneath it. No layout manages it; resizeEvent() keeps it at the full size of
    // the view.
    layer_ = new SourceHoverLayer(model_, this);
    layer_->raise();
}

// The first argument of moveSelection() is the step across, the second the step down. The arrows
// no longer scroll by themselves, so the view follows only through revealSelection(), which has to
// come after the move to read the new selection. Other keys keep the scroll area's own handling.
void SourceGridView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Left:
        model_.moveSelection(-1, 0);
        break;
    case Qt::Key_Right:
        model_.moveSelection(1, 0);
        break;
    case Qt::Key_Up:
        model_.moveSelection(0, -1);
        break;
    case Qt::Key_Down:
        model_.moveSelection(0, 1);
        break;
    default:
        QScrollArea::keyPressEvent(event);
        return;
    }
    revealSelection();
}

void SourceGridView::revealSelection() {
    // There is no content widget until results have been put into the view, and there may be no
    // selection; either way nothing scrolls.
    if (!widget() || !model_.selection()) return;
    // The search goes through all depths of the content, since cells may sit inside nested
    // containers. If no cell carries the selected id, the scroll position stays as it is.
    for (SourceCell* cell : widget()->findChildren<SourceCell*>())
        if (cell->choice().id() == *model_.selection()) {
            ensureWidgetVisible(cell, 0, 30); // room for the row's label beside it
            return;
        }
}

void SourceGridView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    layer_->setGeometry(rect());
    // Raised again so that the layer remains above the viewport, which is its sibling.
    layer_->raise();
}

void SourceGridView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // Runs whenever the stack switches to the grid page, so the arrow keys work as soon as results
    // appear, without a click first.
    setFocus(Qt::OtherFocusReason);
}

// ---- StreamPickerSheet ----------------------------------------------------------------------------------

StreamPickerSheet::StreamPickerSheet(StreamPickerModel::Inputs inputs, StreamPickerModel::Services services,
                                     std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<StreamPickerModel>(std::move(inputs), std::move(services))),
      onDismiss_(std::move(onDismiss)) {
    setFixedSize(720, 600);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, ui::Theme::windowBackground());
    setPalette(palette);
    setAccessibleName(QStringLiteral("Choose a source"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 12, 20, 12);
    header->setSpacing(12);
    poster_ = new ui::CachedImageView(QSize(32, 48), this);
    poster_->setFixedSize(32, 48);
    poster_->setCornerRadius(4);
    poster_->setPlaceholder([](QPainter& p, const QRectF& r) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(ui::Theme::quaternaryFill());
        p.drawRoundedRect(r, 4, 4);
    });
    poster_->setUrl(posterThumbnailURL(model_->inputs().imdbId));
    header->addWidget(poster_);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    const auto& in = model_->inputs();
    title_ = pickerLabel(QStringLiteral("%1 (%2)").arg(in.movieTitle, in.movieYear),
                         ui::Theme::font(ui::Theme::TextStyle::headline, QFont::DemiBold),
                         ui::Theme::primaryText(), this);
    title_->setWordWrap(true);
    // Room for two lines and 2 pixels: a line spacing of 20 gives 42. A longer title is cut off
    // there and can't push the rest of the sheet down.
    title_->setMaximumHeight(QFontMetrics(title_->font()).lineSpacing() * 2 + 2);
    titles->addWidget(title_);
    subtitle_ = pickerLabel(QString(), ui::Theme::systemFont(12), ui::Theme::secondaryText(), this);
    titles->addWidget(subtitle_);
    loadingHint_ = new ShimmerLabel(QStringLiteral("Loading extra sources"), this);
    loadingHint_->setFont(ui::Theme::font(ui::Theme::TextStyle::caption));
    // ShimmerLabel takes its colour from the palette's WindowText, so it has to be given the
    // subtitle's palette to match it.
    loadingHint_->setPalette(subtitle_->palette());
    titles->addWidget(loadingHint_);
    header->addLayout(titles, 1);
    header->addSpacing(12);
    // Stays empty until refresh() has a notice to put in it.
    notice_ = new QWidget(this);
    new QHBoxLayout(notice_);
    notice_->layout()->setContentsMargins(0, 0, 0, 0);
    header->addWidget(notice_, 0, Qt::AlignVCenter);
    column->addLayout(header);
    column->addWidget(hairline(this));

    // Middle.
    middle_ = new QStackedWidget(this);
    // The order in which pages are added matters: refresh() selects them by index, 0 for finding,
    // 1 for the failure and 2 for the grid.
    auto* finding = new QWidget(middle_);
    auto* findingColumn = new QVBoxLayout(finding);
    findingColumn->setSpacing(12);
    findingColumn->addStretch();
    findingColumn->addWidget(new ui::BusyIndicator(28, finding), 0, Qt::AlignHCenter);
    findingColumn->addWidget(pickerLabel(QStringLiteral("Finding sources…"),
                                         ui::Theme::font(ui::Theme::TextStyle::callout),
                                         ui::Theme::secondaryText(), finding),
                             0, Qt::AlignHCenter);
    findingColumn->addStretch();
    middle_->addWidget(finding);
    auto* failure = new QWidget(middle_);
    auto* failureColumn = new QVBoxLayout(failure);
    // The whole width, the label centred between two stretches: a long text (an addon's own words) then
    // wraps at the width it gets, and the column gives it the height of its wrapped lines.
    errorBox_ = new QWidget(failure);
    auto* errorRow = new QHBoxLayout(errorBox_);
    errorRow->setContentsMargins(20, 0, 20, 0);
    // refresh() inserts the error label at index 1, between these two stretches, so both must be
    // there before it runs.
    errorRow->addStretch(1);
    errorRow->addStretch(1);
    failureColumn->addStretch();
    failureColumn->addWidget(errorBox_);
    failureColumn->addStretch();
    middle_->addWidget(failure);
    grid_ = new SourceGridView(*model_, middle_);
    middle_->addWidget(grid_);
    // The only stretch in the column: the middle takes all the height that header and footer leave
    // of the 600 pixels.
    column->addWidget(middle_, 1);
    column->addWidget(hairline(this));

    // Footer.
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 12, 20, 12);
    footer->setSpacing(10);
    auto* summary = new QVBoxLayout;
    summary->setSpacing(1);
    summary1_ =
        pickerLabel(QString(), ui::Theme::systemFont(13, QFont::DemiBold), ui::Theme::primaryText(), this);
    summary2_ =
        pickerLabel(QString(), ui::Theme::font(ui::Theme::TextStyle::caption), ui::warningOrange(), this);
    summary2_->setWordWrap(true);
    summary2_->setMaximumWidth(360);
    summary->addWidget(summary1_);
    summary->addWidget(summary2_);
    footer->addLayout(summary);
    detailsButton_ = new QToolButton(this);
    detailsButton_->setAutoRaise(true);
    detailsButton_->setIcon(QIcon(ui::Icons::tinted(ui::Symbol::infoCircle, QSize(16, 16),
                                                    ui::Theme::secondaryText(), devicePixelRatioF())));
    detailsButton_->setToolTip(QStringLiteral("Details"));
    detailsButton_->setAccessibleName(QStringLiteral("Details"));
    // Only the model's flag is set here; updateDetails() opens the popover from it.
    connect(detailsButton_, &QToolButton::clicked, this, [this] { model_->setShowInfo(true); });
    footer->addWidget(detailsButton_);
    footer->addStretch(1);
    pickSpinner_ = new ui::BusyIndicator(16, this);
    footer->addWidget(pickSpinner_);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    // In a dialog a focused auto-default button takes over Return, which would make the key cancel
    // when focus is on this button.
    cancelButton_->setAutoDefault(false);
    connect(cancelButton_, &QPushButton::clicked, model_.get(), &StreamPickerModel::dismiss);
    footer->addWidget(cancelButton_);
    useButton_ = new QPushButton(QStringLiteral("Use Source"), this);
    useButton_->setDefault(true);
    // The selection is read at the moment of the click, not when the connection is made.
    connect(useButton_, &QPushButton::clicked, this, [this] { model_->confirm(model_->selection()); });
    footer->addWidget(useButton_);
    // Return confirms wherever the sheet is shown, a dialog with its default button or not.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        // The keys work while the focus is in the sheet or one of its children, and leave the rest
        // of the window alone.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            // Going through the button keeps one path into confirm(). While it is disabled, with
            // nothing selected or a pick under way, the keys do nothing.
            if (useButton_->isEnabled()) useButton_->click();
        });
    }
    column->addLayout(footer);

    connect(model_.get(), &StreamPickerModel::changed, this, &StreamPickerSheet::refresh);
    connect(model_.get(), &StreamPickerModel::dismissRequested, this, [this] {
        if (onDismiss_) onDismiss_();
    });
    // Several labels were created empty and all parts visible, so the first state is applied here
    // without waiting for a signal.
    refresh();
}

// The views over the model go before it.
StreamPickerSheet::~StreamPickerSheet() {
    // The popover's closed handler uses model_, so the popover goes while the model still exists.
    // The pointer is a QPointer and is null if the popover has already been deleted.
    if (details_) delete details_.data();
    // Left to QWidget's destructor, the children would be deleted only after the members, when
    // model_ is already gone and the grid's reference dangles.
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void StreamPickerSheet::start() {
    model_->start();
}

void StreamPickerSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs on every showing, also after an explicit start(), so the model's start() has to bear
    // repeated calls.
    model_->start();
}

// Brings every part of the sheet in line with the model. It may run at any change, so costly
// parts, the notice and the results, are compared with what is shown before they are rebuilt.
void StreamPickerSheet::refresh() {
    const StreamPickerModel& m = *model_;
    subtitle_->setText(m.subtitleText());
    loadingHint_->setVisible(m.reading());

    // shownNotice_ begins as none, which matches the empty container, so a first refresh without a
    // notice builds nothing.
    if (m.notice() != shownNotice_) {
        shownNotice_ = m.notice();
        qDeleteAll(notice_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
        const QFont font = ui::Theme::font(ui::Theme::TextStyle::callout);
        switch (shownNotice_) {
        case StreamPickerModel::Notice::none:
            break;
        case StreamPickerModel::Notice::notOutOnDigital:
            notice_->layout()->addWidget(symbolLabel(ui::Symbol::film,
                                                     QStringLiteral("Not out on digital yet"), font,
                                                     ui::warningOrange(), notice_));
            break;
        case StreamPickerModel::Notice::mostlyRecordings:
            notice_->layout()->addWidget(symbolLabel(ui::Symbol::film,
                                                     QStringLiteral("Mostly cinema recordings so far"), font,
                                                     ui::warningOrange(), notice_));
            break;
        case StreamPickerModel::Notice::downloadsFirst:
            notice_->layout()->addWidget(symbolLabel(ui::Symbol::clock,
                                                     QStringLiteral("Real-Debrid downloads these first"),
                                                     font, ui::Theme::secondaryText(), notice_));
            break;
        }
    }

    // Resolving is tested first, so the finding page shows during a load even if the model still
    // holds a resolution. With neither a load nor a resolution the failure page shows, blank if
    // there is no error text.
    if (m.resolving()) {
        middle_->setCurrentIndex(0);
    } else if (!m.resolution()) {
        middle_->setCurrentIndex(1);
        // The old label is deleted at once and leaves the layout with it, so only the two
        // stretches remain and index 1 is again the place between them.
        qDeleteAll(errorBox_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
        if (m.sheetError())
            static_cast<QHBoxLayout*>(errorBox_->layout())
                ->insertWidget(1,
                               symbolLabel(ui::Symbol::exclamationmarkTriangleFill, *m.sheetError(),
                                           ui::Theme::systemFont(13), ui::warningOrange(), errorBox_, true));
    } else {
        middle_->setCurrentIndex(2);
        const QString signature = resultsSignature();
        // An equal signature keeps the existing cell widgets and only repaints them; a different
        // one is stored and the results are built anew.
        if (signature != signature_) {
            signature_ = signature;
            rebuildResults();
        } else {
            for (SourceCell* cell : cells())
                cell->update();
        }
    }

    const auto selected = m.selectedChoice();
    summary1_->setVisible(selected.has_value());
    detailsButton_->setVisible(selected.has_value());
    if (selected) {
        summary1_->setText(pickerText::summaryFirstLine(*selected));
        const auto second = pickerText::summarySecondLine(*selected, m.pickError());
        summary2_->setVisible(second.has_value());
        summary2_->setText(second.value_or(QString()));
    } else {
        summary2_->hide();
    }
    pickSpinner_->setVisible(m.pickingId().has_value());
    // Disabled while a pick is running, so a second click can't start another.
    useButton_->setEnabled(selected.has_value() && !m.pickingId());
    // Comes last because the popover is placed below detailsButton_, whose visibility has just
    // been settled.
    updateDetails();
}

void StreamPickerSheet::updateDetails() {
    const auto selected = model_->selectedChoice();
    if (!model_->showInfo() || !selected) {
        // Also reached when the selection disappears while the details are open. The closed
        // handler then clears the model's flag, so they don't reopen with the next selection.
        if (details_) details_->close();
        return;
    }
    if (!details_) {
        details_ = new ui::Popover(this);
        // However the popover is closed, the flag must follow. If it stayed set, the next refresh
        // would find the popover hidden and show it again.
        connect(details_, &ui::Popover::closed, this, [this] { model_->setShowInfo(false); });
    }
    // A new panel is built on each call while the details are wanted, so an open popover follows
    // the selection.
    auto* panel = new QWidget;
    // Gives 348 pixels. The 16 is the same figure that setContent() gets below, so the two should
    // change together.
    panel->setFixedWidth(380 - 2 * 16);
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    auto* file = pickerLabel(pickerText::firstNameLine(selected->candidate.filename), mono,
                             ui::Theme::primaryText(), panel);
    file->setWordWrap(true);
    file->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(file);
    col->addWidget(hairline(panel));
    auto* table = new QGridLayout;
    table->setHorizontalSpacing(14);
    table->setVerticalSpacing(5);
    const QFont callout = ui::Theme::font(ui::Theme::TextStyle::callout);
    const auto rows = pickerText::detailRows(*selected);
    for (int i = 0; i < rows.size(); ++i) {
        // Aligned to the top so that a name stays level with the first line of a value that wraps.
        table->addWidget(pickerLabel(rows[i].first, callout, ui::Theme::secondaryText(), panel), i, 0,
                         Qt::AlignLeft | Qt::AlignTop);
        auto* value = pickerLabel(rows[i].second, callout, ui::Theme::primaryText(), panel);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setWordWrap(true);
        table->addWidget(value, i, 1);
    }
    // The values take all the width the names leave, which is the width they wrap at.
    table->setColumnStretch(1, 1);
    col->addLayout(table);
    if (!selected->reasons.isEmpty()) {
        col->addWidget(hairline(panel));
        for (const QString& reason : selected->reasons) {
            auto* l = pickerLabel(reason, callout, ui::Theme::secondaryText(), panel);
            l->setWordWrap(true);
            col->addWidget(l);
        }
    }
    details_->setContent(panel, 16);
    // An open popover only gets new content and isn't placed again.
    if (!details_->isVisible()) details_->showBelow(detailsButton_);
}

} // namespace qm::pickers
