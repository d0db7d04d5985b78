/*
 * Builds the add-subtitles sheet as a header, four stacked pages of which one shows, and a footer,
 * and keeps them in step with the model. Presses go to the model; its changed signal comes back to
 * refresh(), which picks the page for the state, refills it and fits the height. The language and
 * stage pages are rebuilt only when a string describing their content differs from the last one.
 * Two animators drive the fades, and a coroutine renews the status line each second.
 */
#include "settings/AddSubtitlesSheet.h"

#include <QComboBox>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/Animator.h"
#include "ui/BusyIndicator.h"
#include "ui/Icons.h"
#include "ui/TextColour.h"
#include "ui/Theme.h"

namespace qm::settings {

using ui::Symbol;
using ui::Theme::systemFont;

namespace {
const ui::Timed kPageChange{Millis(220)};
const ui::Timed kLanguageChange{Millis(150)};
// The shadow at rest, with an alpha of 204 out of 255, or 0.8. fadeLanguages() scales it from this
// value, so it must stay the full-strength colour.
const QColor kPreviewShadow(0, 0, 0, 204);

// Fades a widget through an opacity effect while it moves and drops the effect at rest, so a widget at
// rest paints as it always does.
void setOpacity(QWidget* widget, double opacity) {
    // At full opacity only an opacity effect is removed; an effect of another kind on the widget
    // is left alone. Setting a null effect also deletes the old one.
    if (opacity >= 1.0) {
        if (qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect())) widget->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (!effect) {
        // The widget takes ownership of the effect. A widget holds one effect at a time, so this
        // would replace a drop shadow; the preview texts are therefore faded by colour instead.
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
}

// Plain text: release names, phases and outcomes carry outside words.
QLabel* label(const QString& text, double size, QFont::Weight weight, const QColor& tint, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(systemFont(size, weight));
    ui::setTextColour(l, tint);
    return l;
}

// A plain QWidget paints no background of its own, so the line shows through autoFillBackground
// and the Window colour of its palette.
QWidget* hairline(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, ui::withAlpha(ui::Theme::primaryText(), 0.10));
    line->setPalette(palette);
    return line;
}

// Empties a layout, nested layouts and stretches included. takeAt() hands over the item but leaves
// its widget alive under its parent, so the widget has to be removed separately.
void clear(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop, because a refresh may be running inside a signal
            // from one of these very widgets, such as a language box. Hiding it first keeps the
            // old widget from showing beside its replacement until then.
            widget->hide();
            widget->deleteLater();
        }
        if (QLayout* inner = item->layout()) clear(inner);
        delete item;
    }
}

// A box painted with a rounded rectangle: the preview's near-black, or the outcome card's background.
class RoundedBox : public QWidget {
  public:
    RoundedBox(QColor fill, double radius, QWidget* parent) : QWidget(parent), fill_(fill), radius_(radius) {}
    // An absent stroke removes the outline, so a card can go from success to failure and back.
    void setStroke(std::optional<QColor> stroke) {
        stroke_ = stroke;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fill_);
        p.drawRoundedRect(QRectF(rect()), radius_, radius_);
        if (stroke_) {
            p.setPen(QPen(*stroke_, 1.5));
            p.setBrush(Qt::NoBrush);
            // The pen is 1.5 wide and centred on its path. Moving the path in by half of that,
            // 0.75, keeps the whole outline inside the widget instead of having its outer half cut
            // off.
            p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), radius_, radius_);
        }
    }

  private:
    QColor fill_;
    double radius_;
    std::optional<QColor> stroke_;
};

// Being the default button has an effect only inside a QDialog. In any other host the Return
// shortcuts set up by the sheet do the work.
QPushButton* accentButton(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setDefault(true);
    button->setAutoDefault(true);
    const QColor accent = ui::Theme::accentColor();
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: black; border-radius: 6px; padding: 5px 14px; "
                                         "font-weight: 600; } QPushButton:disabled { background: %2; color: #555; }")
                              .arg(accent.name(), accent.darker(220).name()));
    return button;
}
} // namespace

// Builds each widget that lasts as long as the sheet and leaves the changing content to refresh(),
// called at the end. The model must be non-null, and the sheet becomes its owner.
AddSubtitlesSheet::AddSubtitlesSheet(AddSubtitlesModel* model, QWidget* parent)
    : QWidget(parent), model_(model), pageFade_(new ui::Animator(1.0, this)), languageFade_(new ui::Animator(1.0, this)) {
    model_->setParent(this);
    connect(pageFade_, &ui::Animator::valueChanged, this, &AddSubtitlesSheet::fadePage);
    connect(languageFade_, &ui::Animator::valueChanged, this, &AddSubtitlesSheet::fadeLanguages);
    // The fixed width is what fitHeight() measures wrapped text against, and the elide width in
    // refreshOutcome() is worked out from it.
    setFixedWidth(480);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 18, 20, 14);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    // This label is rich text so that the year can have its own weight and colour. The title and
    // year are therefore escaped; a title containing "<" or "&" would otherwise be read as markup.
    QString title = model_->displayTitle().toHtmlEscaped();
    if (const auto year = model_->year())
        title += QStringLiteral("<span style=\"font-weight:400; color:%1\"> (%2)</span>")
                     .arg(ui::Theme::tertiaryText().name(), year->toHtmlEscaped());
    auto* name = new QLabel(title, this);
    name->setTextFormat(Qt::RichText);
    QFont titleFont = systemFont(18, QFont::Bold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.2);
    name->setFont(titleFont);
    // Ignored makes the layout disregard the text's own width, so a long title takes only the room
    // left beside the close button instead of asking for more than the sheet has.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titles->addWidget(name);
    status_ = label(QString(), 13, QFont::Normal, ui::Theme::secondaryText(), this);
    titles->addWidget(status_);
    header->addLayout(titles, 1);
    header->addSpacing(12);
    close_ = new QPushButton(this);
    close_->setShortcut(QKeySequence(Qt::Key_Escape));
    // A QDialog makes an auto-default button the default one while it has focus. Turning that off
    // here, and on Redo and Stop, keeps the primary button as the default.
    close_->setAutoDefault(false);
    close_->setStyleSheet(ui::Theme::borderedButtonStyle());
    connect(close_, &QPushButton::clicked, model_, &AddSubtitlesModel::close);
    header->addWidget(close_, 0, Qt::AlignTop);
    column->addLayout(header);
    column->addWidget(hairline(this));

    // Middle
    // One page of the middle shows at a time; the hidden ones take no room, and the shown one's
    // wrapped lines get the height they need at the sheet's width.
    pages_ = {setUpArea(), stageArea(), busyArea(), outcomeArea()};
    // The page functions return widgets without a parent, and this loop gives them one. The order
    // of the list is the index that refresh() passes to showPage(): set-up, stages, busy, outcome.
    // The explicit hide() stops the pages from all appearing together with the sheet.
    for (QWidget* page : pages_) {
        page->setParent(this);
        page->hide();
        column->addWidget(page);
    }
    column->addWidget(hairline(this));

    // Footer
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 14, 20, 16);
    footer->setSpacing(8);
    redo_ = new QPushButton(QStringLiteral("Redo"), this);
    redo_->setFlat(true);
    redo_->setCursor(Qt::PointingHandCursor);
    redo_->setToolTip(AddSubtitlesModel::kRedoTooltip);
    redo_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; font-size: 12px; }")
                             .arg(ui::Theme::accentColor().name()));
    redo_->setAutoDefault(false);
    connect(redo_, &QPushButton::clicked, model_, &AddSubtitlesModel::redoRun);
    footer->addWidget(redo_);
    note_ = label(QString(), 12, QFont::Normal, ui::Theme::secondaryText(), this);
    note_->setWordWrap(true);
    footer->addWidget(note_, 1);
    // The flexible space before the buttons when there is no note to take it.
    filler_ = new QWidget(this);
    filler_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    footer->addWidget(filler_, 1);
    footer->addSpacing(8);
    stop_ = new QPushButton(this);
    stop_->setAutoDefault(false);
    stop_->setStyleSheet(ui::Theme::borderedButtonStyle());
    connect(stop_, &QPushButton::clicked, model_, &AddSubtitlesModel::stopRun);
    footer->addWidget(stop_);
    primary_ = accentButton(this);
    connect(primary_, &QPushButton::clicked, model_, &AddSubtitlesModel::primary);
    footer->addWidget(primary_);
    // Return presses the primary button wherever the sheet is shown, in a dialog or a sheet host.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            // click() already ignores a disabled button but would act on a hidden one. During a
            // run the primary button is hidden, and Return must then do nothing.
            if (primary_->isVisible() && primary_->isEnabled()) primary_->click();
        });
    }
    column->addLayout(footer);

    connect(model_, &AddSubtitlesModel::changed, this, &AddSubtitlesSheet::refresh);
    // The elapsed time ticks while the sheet is open; nothing else changes on the tick.
    QPointer<AddSubtitlesSheet> self(this);
    Clock* clock = &model_->clock();
    // The lambda captures a guarded pointer and the clock instead of this, because the coroutine
    // can still be suspended when the sheet is destroyed.
    tick_ = TaskHandle::start([self, clock](CancelToken token) { return tick(self, clock, std::move(token)); });
    refresh();
}

AddSubtitlesSheet::~AddSubtitlesSheet() {
    tick_.cancel();
}

// The coroutine keeps its own copies of the arguments in its frame and uses no members directly.
// The sheet can go during any sleep, so self is tested again after each one before it is used.
QCoro::Task<void> AddSubtitlesSheet::tick(QPointer<AddSubtitlesSheet> self, Clock* clock, CancelToken token) {
    while (self) {
        co_await clock->sleep(Millis(1000), token);
        if (self) self->refreshStatus();
    }
}

// Makes the empty preview box and language row. refreshLanguages() fills both, and it relies on
// the row's layout being a QHBoxLayout.
QWidget* AddSubtitlesSheet::setUpArea() {
    auto* area = new QWidget;
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);
    preview_ = new RoundedBox(QColor::fromRgbF(0.08, 0.08, 0.08), 8, area);
    preview_->setMinimumHeight(100);
    previewLines_ = new QVBoxLayout(preview_);
    previewLines_->setSpacing(4);
    previewLines_->setAlignment(Qt::AlignCenter);
    column->addWidget(preview_);
    languageRow_ = new QWidget(area);
    auto* row = new QHBoxLayout(languageRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    column->addWidget(languageRow_);
    return area;
}

// Only the empty column is made here; refreshStages() adds one row per stage.
QWidget* AddSubtitlesSheet::stageArea() {
    auto* area = new QWidget;
    stagesLayout_ = new QVBoxLayout(area);
    stagesLayout_->setContentsMargins(20, 14, 20, 12);
    stagesLayout_->setSpacing(0);
    return area;
}

// The notice never changes. The stage name beside the spinner belongs to the other film's job and
// is set by refresh().
QWidget* AddSubtitlesSheet::busyArea() {
    auto* area = new QWidget;
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(20, 18, 20, 18);
    column->setSpacing(8);
    auto* notice = label(AddSubtitlesModel::kBusyNotice, 13, QFont::Normal, ui::Theme::secondaryText(), area);
    notice->setWordWrap(true);
    column->addWidget(notice);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(new ui::BusyIndicator(14, area));
    busyStage_ = label(QString(), 12, QFont::Normal, ui::Theme::tertiaryText(), area);
    row->addWidget(busyStage_, 1);
    column->addLayout(row);
    return area;
}

// Makes the outcome card, the release line and the checklist row once; refreshOutcome() replaces
// their content. card_ must stay a RoundedBox and the checklist's layout a QHBoxLayout, since both
// are cast back there.
QWidget* AddSubtitlesSheet::outcomeArea() {
    auto* area = new QWidget;
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(20, 18, 20, 18);
    column->setSpacing(14);
    auto* card = new RoundedBox(ui::Theme::controlBackground(), 11, area);
    card_ = card;
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(14);
    cardIcon_ = new QLabel(card);
    cardIcon_->setFixedSize(24, 25);
    cardIcon_->setAlignment(Qt::AlignBottom);
    row->addWidget(cardIcon_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    headline_ = new QLabel(card);
    headline_->setTextFormat(Qt::PlainText);
    QFont headlineFont = systemFont(15, QFont::Bold);
    headlineFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.1);
    headline_->setFont(headlineFont);
    headline_->setWordWrap(true);
    texts->addWidget(headline_);
    cardLines_ = new QVBoxLayout;
    cardLines_->setSpacing(4);
    texts->addLayout(cardLines_);
    row->addLayout(texts, 1);
    column->addWidget(card);
    matched_ = label(QString(), 11, QFont::Normal, ui::Theme::tertiaryText(), area);
    QFont mono = matched_->font();
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    matched_->setFont(mono);
    matched_->setContentsMargins(2, 0, 2, 0);
    // Release names can be long. The label's own width is ignored here, and refreshOutcome()
    // shortens the text to fit.
    matched_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(matched_);
    checklist_ = new QWidget(area);
    auto* checks = new QHBoxLayout(checklist_);
    checks->setContentsMargins(2, 0, 2, 0);
    checks->setSpacing(12);
    column->addWidget(checklist_);
    return area;
}

// Runs once from the constructor and then on each change the model reports. It reads everything
// from the model again, so it can be called at any time and any number of times.
void AddSubtitlesSheet::refresh() {
    using State = AddSubtitlesModel::State;
    const State state = model_->state();
    refreshStatus();
    close_->setText(model_->closeTitle());
    switch (state) {
    case State::idle:
        // The page is switched before its content is refilled, because refreshLanguages() looks at
        // page_ to decide whether new lines should fade in.
        showPage(0);
        refreshLanguages();
        break;
    case State::runningHere:
        showPage(1);
        refreshStages();
        break;
    case State::busyElsewhere:
        showPage(2);
        busyStage_->setText(model_->busyStageName());
        break;
    case State::failedHere:
    case State::doneHere:
        showPage(3);
        refreshOutcome();
        break;
    }

    note_->setText(model_->footerNote());
    note_->setVisible(!note_->text().isEmpty());
    // Asks isHidden(), not isVisible(): before the sheet itself is shown, isVisible() is false for
    // every child, and the filler would then appear next to a note. Exactly one of the two takes
    // up the space.
    filler_->setVisible(note_->isHidden());
    stop_->setVisible(model_->stopShown());
    stop_->setText(model_->stopTitle());
    stop_->setEnabled(model_->stopEnabled());
    redo_->setVisible(model_->redoShown());
    // Redo starts a run just as the primary button does, so it is disabled under the same
    // condition.
    redo_->setEnabled(model_->primaryEnabled());
    primary_->setVisible(!model_->primaryTitle().isEmpty());
    primary_->setText(model_->primaryTitle());
    primary_->setEnabled(model_->primaryEnabled());
    fitHeight();
    // Widgets just added to a shown sheet (the stage rows, the card's lines) are shown by their layout
    // only from the event loop, and until then count for nothing: fit again once they are.
    QMetaObject::invokeMethod(this, &AddSubtitlesSheet::fitHeight, Qt::QueuedConnection);
}

// The sheet's height is what its wrapped lines need at its fixed width (a top-level widget's own size
// hint does not ask them), so a two-line note or card line is never squeezed. Again once shown, when
// the labels have their final fonts.
void AddSubtitlesSheet::fitHeight() {
    // Polishing applies fonts and style sheets, and activate() carries out layout changes still
    // pending. Measured before these, the height could belong to the earlier content.
    ensurePolished();
    layout()->activate();
    // With a wrapping label in view, the height depends on the width: a note that breaks into two
    // lines at 480 needs more than its size hint says. Without one, the plain hint is enough.
    setFixedHeight(layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                 : layout()->totalSizeHint().height());
}

void AddSubtitlesSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    fitHeight();
}

void AddSubtitlesSheet::showPage(int index) {
    // Progress reports bring many refreshes on the same page. Returning here keeps them from
    // restarting the fade each time.
    if (index == page_) return;
    const bool first = page_ < 0;
    // A page left in the middle of its fade would keep its partial opacity and show it when it
    // comes back, so it is restored first.
    if (page_ >= 0) setOpacity(pages_[page_], 1.0);
    // Set before the fade starts, because fadePage() applies each value to whichever page page_
    // names.
    page_ = index;
    for (int i = 0; i < pages_.size(); ++i)
        pages_[i]->setVisible(i == index);
    // The sheet opens on its page at rest; a later page fades in.
    if (first) return;
    pageFade_->jumpTo(0.0);
    pageFade_->animateTo(1.0, kPageChange);
}

double AddSubtitlesSheet::pageOpacity() const {
    return pageFade_->value();
}

double AddSubtitlesSheet::languageOpacity() const {
    return languageFade_->value();
}

void AddSubtitlesSheet::fadePage(double opacity) {
    if (page_ < 0) return;
    // The set-up's preview lines carry shadow effects of their own, which an effect on the page would
    // not draw: that page fades through its language lines.
    if (page_ == 0) {
        fadeLanguages(opacity);
        return;
    }
    setOpacity(pages_[page_], opacity);
}

// On the set-up page the argument is replaced by the animators' own values, so either animator may
// call this. With the page fade at 0.4 and the language fade at 0.1, the lines are drawn at 0.1.
void AddSubtitlesSheet::fadeLanguages(double opacity) {
    // The lower of the two fades, when a language change comes while the page is still fading in.
    if (page_ == 0) opacity = std::min(pageFade_->value(), languageFade_->value());
    for (const auto& [text, shadow] : previewTexts_) {
        // Each preview label already uses its single graphics effect for the shadow, so text and
        // shadow fade through the alpha of their colours. At opacity 0.5 the shadow's 0.8 becomes
        // 0.4. The language row has no effect of its own and takes an opacity effect below.
        ui::setTextColour(text, ui::withAlpha(Qt::white, opacity));
        shadow->setColor(ui::withAlpha(kPreviewShadow, kPreviewShadow.alphaF() * opacity));
    }
    setOpacity(languageRow_, opacity);
}

void AddSubtitlesSheet::refreshStatus() {
    status_->setText(model_->statusTitle());
}

// Rebuilds the preview and the row of language controls together, so that the lines, the chosen
// entries and the menus always come from the same reading of the model.
void AddSubtitlesSheet::refreshLanguages() {
    const QStringList shown = model_->shownLanguages();
    const AddSubtitlesModel::Menu menu = model_->lineMenu();
    // With fr and en shown and en and de recent, this is "fr,en|en,de". The recents are part of it
    // because they head each menu and can change while the shown languages stay the same.
    QString shape = shown.join(u',') + u'|' + model_->job().recents().join(u',');
    // Without a difference the controls are left in place, so a refresh for some other reason does
    // not replace a box the user is working with.
    if (shape == languageShape_) return;
    // A built shape holds at least the "|", so an empty one means that nothing has been filled in
    // yet.
    const bool change = !languageShape_.isEmpty() && page_ == 0;
    languageShape_ = shape;

    clear(previewLines_);
    // The list holds plain pointers to the labels just given up for deletion. It must be emptied
    // before the event loop runs, or the next step of a fade would use deleted widgets.
    previewTexts_.clear();
    for (const QString& line : model_->previewLines()) {
        auto* text = label(line, 15, QFont::DemiBold, Qt::white, preview_);
        text->setAlignment(Qt::AlignCenter);
        auto* shadow = new QGraphicsDropShadowEffect(text);
        shadow->setColor(kPreviewShadow);
        shadow->setBlurRadius(2);
        shadow->setOffset(0, 1);
        text->setGraphicsEffect(shadow);
        previewLines_->addWidget(text);
        previewTexts_.append({text, shadow});
    }

    QLayout* row = languageRow_->layout();
    clear(row);
    pickers_.clear();
    // The old controls are on their way out, and only some are made again: swap and remove exist
    // with two languages, the second-language box with one. The others must read null.
    swap_ = remove_ = nullptr;
    second_ = nullptr;
    const auto fill = [&](QComboBox* box) {
        for (const auto& language : menu.head)
            box->addItem(language.name, language.code);
        // No recents, no divider: the menu would otherwise begin with one.
        if (!menu.head.isEmpty()) box->insertSeparator(box->count());
        for (const auto& language : menu.rest)
            box->addItem(language.name, language.code);
    };
    for (int line = 0; line < shown.size(); ++line) {
        if (line == 1) {
            swap_ = new QToolButton(languageRow_);
            swap_->setAutoRaise(true);
            swap_->setIcon(QIcon(ui::Icons::tinted(Symbol::arrowLeftArrowRight, QSize(14, 14), ui::Theme::primaryText(), 2)));
            swap_->setToolTip(QStringLiteral("Swap lines"));
            swap_->setAccessibleName(QStringLiteral("Swap lines"));
            connect(swap_, &QToolButton::clicked, model_, &AddSubtitlesModel::swapLines);
            row->addWidget(swap_);
        }
        auto* box = new QComboBox(languageRow_);
        box->setAccessibleName(QStringLiteral("Language"));
        box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        fill(box);
        // Entries are matched by code, not by name. A code found in neither part of the menu gives
        // index -1, and the box then shows no choice.
        box->setCurrentIndex(box->findData(shown[line]));
        // activated fires only for a choice made by the user, so setting the index in code writes
        // nothing to the model. The line number is captured by value because it belongs to this
        // build of the row.
        connect(box, &QComboBox::activated, model_, [this, box, line](int index) {
            model_->selectLanguage(box->itemData(index).toString(), line);
        });
        row->addWidget(box);
        pickers_.append(box);
    }
    if (shown.size() > 1) {
        remove_ = new QToolButton(languageRow_);
        remove_->setAutoRaise(true);
        remove_->setIcon(QIcon(ui::Icons::tinted(Symbol::xmarkCircleFill, QSize(14, 14), ui::Theme::secondaryText(), 2)));
        remove_->setToolTip(QStringLiteral("Remove the second language"));
        remove_->setAccessibleName(model_->removeAccessibleName());
        connect(remove_, &QToolButton::clicked, model_, &AddSubtitlesModel::removeSecondLanguage);
        row->addWidget(remove_);
    } else {
        second_ = new QComboBox(languageRow_);
        second_->setAccessibleName(QStringLiteral("Second language"));
        second_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        // The placeholder carries an empty code, which addSecondLanguage() ignores, so picking it
        // changes nothing.
        second_->addItem(QStringLiteral("Second language"), QString());
        second_->insertSeparator(1);
        for (const auto& language : model_->secondMenu())
            second_->addItem(language.name, language.code);
        second_->setCurrentIndex(0);
        connect(second_, &QComboBox::activated, model_, [this](int index) {
            // The code is read and the box reset before the model is called. That call may lead to
            // a refresh that rebuilds the row and sets second_ to null, so the box must not be
            // used afterwards.
            const QString code = second_->itemData(index).toString();
            second_->setCurrentIndex(0); // always reads "Second language"
            model_->addSecondLanguage(code);
        });
        row->addWidget(second_);
    }
    // Keeps the controls to the left. clear() removed the previous stretch along with the widgets,
    // so each rebuild adds one.
    static_cast<QHBoxLayout*>(row)->addStretch(1);
    // The first lines are shown as they are; a choice, swap or removal fades the new lines in.
    if (change) {
        languageFade_->jumpTo(0.0);
        languageFade_->animateTo(1.0, kLanguageChange);
    } else {
        // The first lines may be built while the page itself is fading in. fadeLanguages() then
        // uses the animators' values instead of this 1.0, so the new labels join at the page's
        // current opacity.
        fadeLanguages(1.0);
    }
}

// Rebuilds the stage rows from the model, but only when something visible in them has changed, so
// the spinner is not replaced on every report.
void AddSubtitlesSheet::refreshStages() {
    using Status = AddSubtitlesModel::Stage::Status;
    const QList<AddSubtitlesModel::Stage> stages = model_->stages();
    QString shape;
    // Each stage adds its name, status number and fact: a finished first stage without a fact
    // gives "Read the film0|", a current second one "Find subtitle files1|". The phase goes last,
    // so a new phase text alone also causes a rebuild.
    for (const auto& stage : stages)
        shape += stage.name + QString::number(int(stage.status)) + stage.fact.value_or(QString()) + u'|';
    shape += model_->job().phase();
    if (shape == stagesShape_) return;
    stagesShape_ = shape;
    clear(stagesLayout_);
    for (const auto& stage : stages) {
        // Made without a parent; adding the row to the column below gives it one.
        auto* row = new QWidget;
        row->setMinimumHeight(34);
        auto* line = new QHBoxLayout(row);
        const bool current = stage.status == Status::current;
        // The current row holds two lines, the stage and its phase, and gets 8 pixels above and
        // below to set it apart. The other rows rely on the minimum height.
        line->setContentsMargins(0, current ? 8 : 0, 0, current ? 8 : 0);
        line->setSpacing(12);
        QWidget* marker = nullptr;
        if (stage.status == Status::finished) {
            auto* check = new QLabel(row);
            check->setPixmap(ui::Icons::tinted(Symbol::checkmarkCircleFill, QSize(16, 16), ui::Theme::accentColor(), 2));
            marker = check;
        } else if (current) {
            marker = new ui::BusyIndicator(14, row);
        } else {
            auto* dot = new QLabel(row);
            QPixmap pixmap(QSize(12, 12));
            // 12 device pixels at a ratio of 2 make a dot of 6 by 6 in the painter's units, so the
            // ellipse below fills the pixmap exactly and stays sharp on dense screens.
            pixmap.setDevicePixelRatio(2);
            pixmap.fill(Qt::transparent);
            QPainter p(&pixmap);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(ui::withAlpha(ui::Theme::primaryText(), 0.18));
            p.drawEllipse(QRectF(0, 0, 6, 6));
            // The painter must let go of the pixmap before the label takes it.
            p.end();
            dot->setPixmap(pixmap);
            marker = dot;
        }
        auto* frame = new QWidget(row);
        // The three markers differ in size: 16, 14 and 6. Centring each in the same 18-pixel frame
        // lines up the stage names in all rows.
        frame->setFixedSize(18, 18);
        auto* frameLayout = new QVBoxLayout(frame);
        frameLayout->setContentsMargins(0, current ? 1 : 0, 0, 0);
        frameLayout->addWidget(marker, 0, Qt::AlignCenter);
        // Beside two lines of text the marker belongs with the first, so it is aligned to the top;
        // beside a single line it is centred.
        line->addWidget(frame, 0, current ? Qt::AlignTop : Qt::AlignVCenter);
        if (current) {
            auto* texts = new QVBoxLayout;
            texts->setSpacing(3);
            texts->addWidget(label(stage.name, 13, QFont::DemiBold, ui::Theme::primaryText(), row));
            auto* phase = label(model_->job().phase(), 12, QFont::Normal, ui::Theme::secondaryText(), row);
            phase->setWordWrap(true);
            texts->addWidget(phase);
            line->addLayout(texts, 1);
        } else {
            line->addWidget(label(stage.name, 13, QFont::Normal,
                                  stage.status == Status::finished ? ui::Theme::secondaryText()
                                                                   : ui::withAlpha(ui::Theme::primaryText(), 0.38),
                                  row),
                            1);
            if (stage.fact) line->addWidget(label(*stage.fact, 12, QFont::Normal, ui::Theme::tertiaryText(), row));
        }
        stagesLayout_->addWidget(row);
    }
}

// Unlike the language and stage pages, this one is refilled on each refresh without comparing.
// Everything set for one outcome must therefore be set or cleared for the next as well.
void AddSubtitlesSheet::refreshOutcome() {
    const AddSubtitlesModel::Outcome outcome = model_->outcome();
    auto* card = static_cast<RoundedBox*>(card_);
    if (outcome.success) {
        cardIcon_->setPixmap(ui::Icons::tinted(Symbol::checkmarkCircleFill, QSize(24, 24), ui::Theme::accentColor(), 2));
        card->setStroke(ui::withAlpha(ui::Theme::accentColor(), 0.45));
    } else {
        cardIcon_->setPixmap(ui::Icons::tinted(Symbol::exclamationmarkTriangleFill, QSize(24, 24), ui::warningOrange(), 2));
        // Clears the accent outline that an earlier success may have left on the same card.
        card->setStroke(std::nullopt);
    }
    headline_->setText(outcome.headline);
    clear(cardLines_);
    for (const QString& line : outcome.lines) {
        auto* text = label(line, 12.5, QFont::Normal, ui::Theme::secondaryText(), card_);
        text->setWordWrap(true);
        cardLines_->addWidget(text);
    }
    matched_->setVisible(outcome.matched.has_value());
    // The width is the sheet's 480 less the page's margins of 20 on both sides and the label's own
    // 2 on both sides: 480 - 40 - 4 = 436. Shortening in the middle keeps the beginning and the
    // end of the name readable.
    if (outcome.matched)
        matched_->setText(matched_->fontMetrics().elidedText(*outcome.matched, Qt::ElideMiddle, 436));
    checklist_->setVisible(!outcome.checklist.isEmpty());
    clear(checklist_->layout());
    for (const auto& entry : outcome.checklist) {
        auto* item = new QWidget(checklist_);
        auto* row = new QHBoxLayout(item);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        auto* icon = new QLabel(item);
        icon->setPixmap(entry.done ? ui::Icons::tinted(Symbol::checkmarkCircleFill, QSize(11, 11), ui::Theme::accentColor(), 2)
                                   : ui::Icons::tinted(Symbol::xmarkCircle, QSize(11, 11), ui::warningOrange(), 2));
        row->addWidget(icon);
        row->addWidget(label(entry.label, 12, QFont::Normal, ui::Theme::secondaryText(), item));
        checklist_->layout()->addWidget(item);
    }
    // Added again on each pass, since clear() took the last one, to keep the entries at the left.
    static_cast<QHBoxLayout*>(checklist_->layout())->addStretch(1);
}

// Builds the model and the sheet around a job, with the shared clock. The job must not be null, as
// it is dereferenced at once. It becomes a child of the sheet, so deleting the sheet deletes the
// job too; the caller must not delete the sheet while the job is still needed elsewhere.
AddSubtitlesSheet* makeAddSubtitlesSheet(const LibraryTitle& title, std::function<void()> onClose, SubtitleJob* job) {
    auto* sheet = new AddSubtitlesSheet(new AddSubtitlesModel(title, *job, std::move(onClose)));
    job->setParent(sheet);
    return sheet;
}

} // namespace qm::settings
