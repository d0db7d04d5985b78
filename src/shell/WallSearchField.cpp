/*
 * Draws the wall's search field and its date label. Presses and edits go into the model, and its
 * changed signal comes back to refresh, which sets button, text and visibility from the model. An
 * open field closes on lost focus, on a press elsewhere in the application, or when it is
 * disabled; these keep the search, while Escape and the magnifier end it. The application-wide
 * event filter that sees such presses is installed only while the field is open.
 */
#include "shell/WallSearchField.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>

#include "playground/PlaygroundStore.h"
#include "ui/Glass.h"
#include "ui/SymbolButton.h"
#include "ui/Theme.h"

namespace qm::shell {

namespace {
const QString kSearchPosters = QStringLiteral("Search posters");

// The text field; Escape ends the search.
class SearchEdit final : public QLineEdit {
  public:
    explicit SearchEdit(SearchFieldModel& model) : model_(model) {}

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            // Returning marks the key as handled, so Escape does not go on to a surrounding
            // window.
            model_.clearSearch();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }
    // Collapsing hides the edit, which can take its focus and lead back here; the model already
    // counts as closed by then, so it ends there.
    void focusOutEvent(QFocusEvent* event) override {
        QLineEdit::focusOutEvent(event);
        // Losing the keyboard closes the open field (a popup of the field's own does not count).
        if (event->reason() != Qt::PopupFocusReason && model_.expanded()) model_.collapse();
    }

  private:
    SearchFieldModel& model_;
};
} // namespace

WallSearchField::WallSearchField(QWidget* parent) : QWidget(parent) {
    setAccessibleName(kSearchPosters);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    magnifier_ = new ui::SymbolButton(ui::Symbol::magnifyingGlass, 15, QSize(25, 25));
    row->addWidget(magnifier_);
    edit_ = new SearchEdit(model_);
    edit_->setPlaceholderText(kSearchPosters);
    edit_->setAccessibleName(kSearchPosters);
    edit_->setFont(ui::Theme::systemFont(13));
    edit_->setFixedWidth(170);
    edit_->setFrame(false);
    edit_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: %1; }")
                             .arg(ui::Theme::primaryText().name()));
    edit_->hide();
    row->addWidget(edit_);

    connect(magnifier_, &QAbstractButton::clicked, this, [this] {
        if (model_.expanded())
            model_.clearSearch();
        else
            model_.expand();
    });
    // textEdited reports only the user's edits, so the setText in refresh does not come back as a
    // new draft.
    connect(edit_, &QLineEdit::textEdited, &model_, &SearchFieldModel::setDraft);
    connect(&model_, &SearchFieldModel::changed, this, &WallSearchField::refresh);
    refresh();
}

WallSearchField::~WallSearchField() {
    watchClicks(false);
}

void WallSearchField::refresh() {
    const bool expanded = model_.expanded();
    magnifier_->setFrameSize(expanded ? QSize(30, 25) : QSize(25, 25));
    magnifier_->setBordered(!expanded);
    magnifier_->setToolTip(expanded ? QStringLiteral("Clear search") : kSearchPosters);
    // Follows the search, not the open state, so a closed field still shows that its wall is
    // filtered.
    magnifier_->setColour(model_.searching() ? ui::Theme::accentColor() : ui::Theme::primaryText());
    // setText would move the cursor to the end, so it is skipped for the user's own typing, where
    // both texts already agree.
    if (edit_->text() != model_.draft()) edit_->setText(model_.draft());
    if (expanded != edit_->isVisible()) {
        edit_->setVisible(expanded);
        // The field takes the keyboard as soon as it opens.
        if (expanded) edit_->setFocus(Qt::OtherFocusReason);
    }
    watchClicks(expanded);
}

void WallSearchField::watchClicks(bool watch) {
    // At most one watcher, there exactly while the field is open.
    if (watch == watching_) return;
    watching_ = watch;
    if (watch)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

bool WallSearchField::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees events of the whole application. A press can reach the window object before
    // the widget under the pointer, and only the widget tells inside from outside.
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        auto* press = static_cast<QMouseEvent*>(event);
        const bool primaryOrSecondary =
            press->button() == Qt::LeftButton || press->button() == Qt::RightButton;
        // Inside means on the field or a part of it, wherever the layout has put them by now.
        auto* target = static_cast<QWidget*>(watched);
        // The magnifier counts as inside: were the field closed on its press, the click that
        // follows would open it again instead of clearing.
        const bool inside = target == this || isAncestorOf(target);
        // The click still reaches what it was aimed at.
        if (primaryOrSecondary && !inside && model_.expanded()) model_.collapse();
    }
    return QWidget::eventFilter(watched, event);
}

void WallSearchField::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange && !isEnabled()) model_.collapse();
}

void WallSearchField::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Off screen the field watches nothing; it stays as it was and watches again when it comes back.
    watchClicks(false);
}

void WallSearchField::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    watchClicks(model_.expanded());
}

WallDateLabel::WallDateLabel(QWidget* parent) : QWidget(parent) {
    setFont(ui::Theme::systemFont(12, QFont::Medium));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Comes after setFont, as the height is taken from the font.
    setFixedSize(sizeHint());
}

QSize WallDateLabel::sizeHint() const {
    // Leaves 10 on each side of the text and 5 above and below, the insets paintEvent takes off
    // again. The width does not follow the dates, so longer ones are elided.
    return {kTextWidth + 20, fontMetrics().height() + 10};
}

void WallDateLabel::setDates(const QString& dates) {
    if (dates == dates_) return;
    dates_ = dates;
    setAccessibleName(dates_.isEmpty() ? QString() : QStringLiteral("Showing ") + dates_);
    update();
}

void WallDateLabel::paintEvent(QPaintEvent*) {
    if (dates_.isEmpty()) return; // fully transparent until the wall reports
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    ui::Glass::paint(painter, ui::Glass::capsule(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5)));
    painter.setPen(ui::Theme::secondaryText());
    const QRect text = rect().adjusted(10, 5, -10, -5);
    painter.drawText(text, Qt::AlignCenter, fontMetrics().elidedText(dates_, Qt::ElideRight, text.width()));
}

} // namespace qm::shell
