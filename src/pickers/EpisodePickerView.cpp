/*
 * Draws the picker model and turns clicks and keys into calls on it. The constructor builds the
 * header, the continue row and a stack of loading, failed and loaded pages once; after that the
 * model's `changed` runs `refresh`, which reads the model afresh and picks the page. Chips and
 * episode rows are rebuilt only when a string describing what they list differs from the last one,
 * and otherwise just take new phases and selection. Season, fold and selection live in the model,
 * so an action goes there and comes back through the signal. Showing the picker starts the load,
 * hiding it ends the wait.
 */
#include "pickers/EpisodePickerView.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStackedWidget>
#include <QToolButton>
#include <QTransform>
#include <QVBoxLayout>

#include "pickers/EpisodeRowView.h"
#include "ui/CachedImageView.h"
#include "ui/ExternalUrl.h"
#include "ui/Icons.h"
#include "ui/PlainText.h"
#include "ui/BusyIndicator.h"
#include "ui/TextColour.h"
#include "ui/Theme.h"

namespace qm::pickers {

using ui::Symbol;
using ui::Theme::TextStyle;

namespace {
// A season chip: "Season 2" and its episode count on a capsule; the shown season's is filled with the
// accent and outlined.
class SeasonChip : public QAbstractButton {
  public:
    SeasonChip(EpisodePickerModel::Chip chip, QWidget* parent) : QAbstractButton(parent), chip_(std::move(chip)) {
        setText(chip_.label);
        setToolTip(ui::plainToolTip(chip_.tooltip));
        setAccessibleName(chip_.label);
        setCursor(Qt::PointingHandCursor);
        setFont(ui::Theme::font(TextStyle::caption, QFont::Medium));
        // Chips refuse the focus, so the episode list keeps the keyboard after a click and the
        // arrow keys go on working.
        setFocusPolicy(Qt::NoFocus);
    }
    QSize sizeHint() const override {
        const QFontMetrics m(font());
        // 10 px of padding at each end and 4 between the texts, as `paintEvent` lays them out:
        // with a label 50 wide and a count of 20 the chip is 94 wide, the count running from 64 to
        // 84. Change both together.
        return {m.horizontalAdvance(chip_.label) + 4 + m.horizontalAdvance(chip_.countLabel) + 20, m.height() + 10};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const double r = capsule.height() / 2;
        if (chip_.current) {
            p.setBrush(ui::withAlpha(ui::Theme::accentColor(), 0.25));
            p.setPen(QPen(ui::withAlpha(ui::Theme::accentColor(), 0.6), 1));
        } else {
            p.setBrush(ui::withAlpha(ui::Theme::primaryText(), 0.06));
            p.setPen(Qt::NoPen);
        }
        p.drawRoundedRect(capsule, r, r);
        const QFontMetrics m(font());
        const QRect text = rect().adjusted(10, 0, -10, 0);
        p.setPen(chip_.current ? ui::Theme::primaryText() : ui::Theme::secondaryText());
        p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, chip_.label);
        p.setPen(ui::Theme::tertiaryText());
        p.drawText(text.adjusted(m.horizontalAdvance(chip_.label) + 4, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                   chip_.countLabel);
    }

  private:
    EpisodePickerModel::Chip chip_;
};

// The row that folds the season's upcoming episodes in and out.
class UpcomingRow : public QAbstractButton {
  public:
    // The fold doesn't flip itself: `open` is fixed for the life of the row, and a click reaches
    // `toggleFuture`, whose signal has the list rebuilt with a new row.
    UpcomingRow(QString label, bool open, QWidget* parent) : QAbstractButton(parent), open_(open) {
        setText(std::move(label));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setFont(ui::Theme::font(TextStyle::caption));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {200, QFontMetrics(font()).height() + 8}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRect area = rect().adjusted(8, 4, -8, -4);
        const QPixmap chevron = ui::Icons::tinted(Symbol::chevronRight, QSize(9, 9), ui::Theme::secondaryText(), 2);
        p.save();
        // The origin moves to the middle of the 9 by 9 chevron, so the quarter turn spins it in
        // place; `restore` then keeps the text from being turned too.
        p.translate(area.left() + 4.5, area.center().y() + 0.5);
        if (open_) p.rotate(90);
        p.drawPixmap(QPointF(-4.5, -4.5), chevron);
        p.restore();
        p.setPen(ui::Theme::secondaryText());
        p.drawText(area.adjusted(15, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
    }

  private:
    bool open_;
};
} // namespace

// ---- the continue row

ContinueRow::ContinueRow(QWidget* parent) : ui::ClickableWidget(parent) {
    setCursor(Qt::PointingHandCursor);
    // Has Qt repaint the row when the pointer enters or leaves, which the hover background in
    // `paintEvent` needs.
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    icon_ = new QLabel(this);
    icon_->setFixedSize(40, 40);
    icon_->setAlignment(Qt::AlignCenter);
    row->addWidget(icon_);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    // Plain text: episode and series titles come from the catalog.
    action_ = new QLabel(this);
    action_->setTextFormat(Qt::PlainText);
    action_->setFont(ui::Theme::font(TextStyle::caption, QFont::DemiBold));
    ui::setTextColour(action_, ui::Theme::secondaryText());
    episode_ = new QLabel(this);
    episode_->setTextFormat(Qt::PlainText);
    episode_->setFont(ui::Theme::font(TextStyle::callout, QFont::Medium));
    episode_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lines->addWidget(action_);
    lines->addWidget(episode_);
    row->addLayout(lines, 1);
    row->addSpacing(8);
    spinner_ = new ui::BusyIndicator(14, this);
    row->addWidget(spinner_);
    check_ = new QLabel(this);
    check_->setPixmap(ui::Icons::tinted(Symbol::checkmarkCircleFill, QSize(16, 16), ui::statusGreen(), 2));
    row->addWidget(check_);
}

void ContinueRow::setTarget(const WatchNowService::ContinueTarget& target) {
    const EpisodePickerModel::ContinueTexts texts = EpisodePickerModel::continueTexts(target);
    action_->setText(texts.action);
    episode_->setText(texts.episode);
    setToolTip(ui::plainToolTip(texts.tooltip));
    setAccessibleName(texts.action + QStringLiteral(", ") + texts.episode);
    // The symbol on an accent circle.
    QPixmap circle(QSize(80, 80));
    // 80 device pixels at a ratio of 2 make a 40 by 40 picture, the size of `icon_`; the painter
    // below works in those 40 units.
    circle.setDevicePixelRatio(2);
    circle.fill(Qt::transparent);
    {
        // The painter has a block of its own so that it ends before the pixmap is handed to the
        // label.
        QPainter p(&circle);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(ui::withAlpha(ui::Theme::accentColor(), 0.18));
        p.drawEllipse(QRectF(0, 0, 40, 40));
        const QPixmap symbol = ui::Icons::tinted(texts.failed ? Symbol::arrowClockwise : Symbol::playFill,
                                                 QSize(15, 15), ui::Theme::accentColor(), 2);
        p.drawPixmap(QPointF(12.5, 12.5), symbol);
    }
    icon_->setPixmap(circle);
    spinner_->setVisible(texts.progress);
    check_->setVisible(texts.ready);
}

QString ContinueRow::actionText() const {
    return action_->text();
}

QString ContinueRow::episodeText() const {
    return episode_->text();
}

void ContinueRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ui::withAlpha(ui::Theme::primaryText(), isHovered() ? 0.09 : 0.05));
    p.drawRoundedRect(QRectF(rect()), 10, 10);
}

// ---- the picker

EpisodePickerView::EpisodePickerView(EpisodePickerModel* model, QWidget* parent) : QWidget(parent), model_(model) {
    // The view becomes the model's parent and deletes it, so the model must live on the heap and
    // belong to nobody else.
    model_->setParent(this);
    setFixedSize(470, 540);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header
    auto* header = new QHBoxLayout;
    header->setContentsMargins(14, 12, 14, 10);
    header->setSpacing(12);
    const CatalogMeta& meta = model_->meta();
    header->addWidget(thumbnail(meta.posterURL, QSize(40, 60), this), 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setContentsMargins(0, 2, 0, 0);
    titles->setSpacing(3);
    auto* name = new QLabel(this);
    name->setTextFormat(Qt::PlainText); // the series' name, from the catalog
    name->setText(meta.name);
    name->setFont(ui::Theme::font(TextStyle::headline));
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    subtitle_ = new QLabel(this);
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setFont(ui::Theme::font(TextStyle::caption));
    subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ui::setTextColour(subtitle_, ui::Theme::secondaryText());
    titles->addWidget(name);
    titles->addWidget(subtitle_);
    titles->addStretch(1);
    header->addLayout(titles, 1);
    header->addSpacing(8);
    more_ = new QToolButton(this);
    more_->setAutoRaise(true);
    more_->setFixedSize(26, 26);
    more_->setIcon(QIcon(ui::Icons::tinted(Symbol::ellipsis, QSize(12, 12), ui::Theme::secondaryText(), 2)));
    more_->setToolTip(QStringLiteral("More"));
    more_->setAccessibleName(QStringLiteral("More"));
    more_->setPopupMode(QToolButton::InstantPopup);
    more_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    auto* menu = new QMenu(more_);
    // Filled each time it opens, so the entries match the library and the jobs at that moment
    // without `refresh` having to keep them up to date.
    connect(menu, &QMenu::aboutToShow, this, &EpisodePickerView::fillMore);
    more_->setMenu(menu);
    header->addWidget(more_, 0, Qt::AlignTop);
    column->addLayout(header);

    // Continue
    continueHolder_ = new QWidget(this);
    // The margins belong to a holder, so hiding it when there is no target also takes away the gap
    // of 10 below the row.
    auto* holder = new QVBoxLayout(continueHolder_);
    holder->setContentsMargins(12, 0, 12, 10);
    continue_ = new ContinueRow(continueHolder_);
    connect(continue_, &ContinueRow::clicked, model_, &EpisodePickerModel::activateContinue);
    holder->addWidget(continue_);
    column->addWidget(continueHolder_);

    // Content: loading, failed, loaded
    content_ = new QStackedWidget(this);
    // The order in which the pages are added gives their index: 0 loading, 1 failed, 2 loaded.
    // `refresh` picks them by these numbers.
    auto* loading = new QWidget(content_);
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addWidget(new ui::BusyIndicator(20, loading), 0, Qt::AlignCenter);
    content_->addWidget(loading);

    auto* failed = new QWidget(content_);
    auto* failedLayout = new QVBoxLayout(failed);
    failedLayout->addStretch(1);
    auto* failedText = new QLabel(QStringLiteral("Couldn't load episodes."), failed);
    ui::setTextColour(failedText, ui::Theme::secondaryText());
    failedLayout->addWidget(failedText, 0, Qt::AlignHCenter);
    failedLayout->addSpacing(8);
    auto* tryAgain = new QPushButton(QStringLiteral("Try Again"), failed);
    connect(tryAgain, &QPushButton::clicked, model_, &EpisodePickerModel::tryAgain);
    failedLayout->addWidget(tryAgain, 0, Qt::AlignHCenter);
    failedLayout->addStretch(1);
    content_->addWidget(failed);

    auto* loaded = new QWidget(content_);
    auto* loadedLayout = new QVBoxLayout(loaded);
    loadedLayout->setContentsMargins(0, 0, 0, 0);
    loadedLayout->setSpacing(8);
    strip_ = new QWidget(loaded);
    auto* stripLayout = new QHBoxLayout(strip_);
    stripLayout->setContentsMargins(14, 0, 14, 0);
    stripLayout->setSpacing(8);
    // The strip and the list show their scroll bars as the desktop's style shows them (a long season
    // or many seasons must say that they scroll).
    auto* stripScroll = new QScrollArea(loaded);
    stripScroll->setWidget(strip_);
    stripScroll->setWidgetResizable(true);
    stripScroll->setFrameShape(QFrame::NoFrame);
    stripScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    stripScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    loadedLayout->addWidget(stripScroll);
    stripArea_ = stripScroll;
    // The bar's range changes when the chips start or stop fitting, and the height has to follow.
    // The first call comes after `stripArea_` is set, as `fitSeasonStrip` reads it.
    connect(stripScroll->horizontalScrollBar(), &QScrollBar::rangeChanged, this, &EpisodePickerView::fitSeasonStrip);
    fitSeasonStrip();
    scroll_ = new QScrollArea(loaded);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_ = new QWidget;
    // The list widget takes the keyboard focus on behalf of its rows, and the filter installed
    // below sees its keys before the widget does.
    list_->setFocusPolicy(Qt::StrongFocus);
    list_->setAccessibleName(QStringLiteral("Episodes"));
    list_->installEventFilter(this);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(8, 0, 8, 8);
    listLayout_->setSpacing(2);
    scroll_->setWidget(list_);
    loadedLayout->addWidget(scroll_, 1);
    content_->addWidget(loaded);
    column->addWidget(content_, 1);

    connect(model_, &EpisodePickerModel::changed, this, &EpisodePickerView::refresh);
    connect(model_, &EpisodePickerModel::dismissRequested, this, &EpisodePickerView::dismissRequested);
    // Comes last because it touches widgets from all the parts above. The picker isn't visible
    // yet, so this call doesn't start a load; `showEvent` does.
    refresh();
}

void EpisodePickerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (model_->loading()) model_->startLoading();
}

void EpisodePickerView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Nobody waits for the list while the picker is hidden. An unfinished load leaves the model in
    // its loading state, so the next `showEvent` starts again.
    model_->stopLoading();
}

void EpisodePickerView::refresh() {
    // The header is set before the early returns below, since it has something to say on each
    // page, such as a running job while the list still loads.
    subtitle_->setText(model_->subtitle());
    more_->setVisible(model_->moreShown());
    const auto target = model_->continueTarget();
    continueHolder_->setVisible(target.has_value());
    if (target) continue_->setTarget(*target);

    if (model_->loading()) {
        content_->setCurrentIndex(0);
        if (isVisible()) model_->startLoading(); // the spinner shows again ("Try Again")
        return;
    }
    if (model_->loadFailed()) {
        content_->setCurrentIndex(1);
        return;
    }
    content_->setCurrentIndex(2);
    rebuildList();
}

// The list is rebuilt when what it lists changes (the season, the fold, the chips); a job that moves only
// changes its row's indicator, so the row under the pointer keeps its hover.
void EpisodePickerView::rebuildList() {
    // A fingerprint of what is listed. Season 2 of 2 shown, fold closed, 8 episodes aired and 2 to
    // come give "2|0|1,2*,|8|2"; opening the fold makes it "2|1|1,2*,|8|2" and so forces a
    // rebuild. Phases and selection are left out, as the loop at the end applies them.
    QString shape = QString::number(model_->currentSeason()) + QLatin1Char('|') +
                    QString::number(model_->showFuture()) + QLatin1Char('|');
    const QList<EpisodePickerModel::Chip> chips = model_->chips();
    for (const auto& chip : chips)
        shape += QString::number(chip.season) + (chip.current ? QStringLiteral("*") : QString()) + QLatin1Char(',');
    const std::vector<EpisodeMeta> aired = model_->airedEpisodes();
    const std::vector<EpisodeMeta> upcoming = model_->upcomingEpisodes();
    shape += QLatin1Char('|') + QString::number(aired.size()) + QLatin1Char('|') + QString::number(upcoming.size());

    if (shape != listShape_) {
        listShape_ = shape;
        // Chips
        // Later: the chip or row pressed may be what asked for this.
        const auto clear = [](QLayout* layout) {
            // `takeAt` hands over the layout item, and deleting that leaves its widget alive, so
            // both are ended here. The widget is hidden at once because it lives on until the
            // event loop runs again. The trailing stretch has no widget and is just deleted.
            while (QLayoutItem* item = layout->takeAt(0)) {
                if (QWidget* widget = item->widget()) {
                    widget->hide();
                    widget->deleteLater();
                }
                delete item;
            }
        };
        clear(strip_->layout());
        chipButtons_.clear();
        for (const auto& chip : chips) {
            auto* button = new SeasonChip(chip, strip_);
            const int season = chip.season;
            connect(button, &QAbstractButton::clicked, model_, [this, season] { model_->pressChip(season); });
            strip_->layout()->addWidget(button);
            chipButtons_.append(button);
        }
        static_cast<QHBoxLayout*>(strip_->layout())->addStretch(1);
        stripArea_->setVisible(!chips.isEmpty());

        // Rows
        clear(listLayout_);
        // The old rows are already due for deletion; keeping their pointers would have later
        // refreshes and the arrow keys reach widgets that are gone.
        rows_.clear();
        upcoming_ = nullptr;
        // The row callbacks are plain functions, with no connection for Qt to cut, so a guarded
        // pointer tells them whether the model is still there.
        QPointer<EpisodePickerModel> model(model_);
        // An upcoming episode gets no phase and empty callbacks, so its row can neither start nor
        // cancel a job. The lambdas keep their own copy of the episode, as the lists they come
        // from end with this call.
        const auto addRow = [&](const EpisodeMeta& episode, bool unreleased) {
            auto* row = new EpisodeRowView(
                episode, unreleased ? std::nullopt : model_->phase(episode), unreleased,
                unreleased ? std::function<void()>() : [model, episode] {
                    if (!model) return;
                    model->setSelection(episode.id);
                    model->activate(episode);
                },
                unreleased ? std::function<void()>() : [model, episode] {
                    if (model) model->cancel(episode);
                },
                96, 54, list_);
            listLayout_->addWidget(row);
            rows_.append(row);
        };
        for (const EpisodeMeta& episode : aired)
            addRow(episode, false);
        // The fold stands between the two groups. While it is closed the upcoming episodes get no
        // rows at all, so the arrow keys don't stop on them.
        if (!upcoming.empty()) {
            auto* fold = new UpcomingRow(model_->upcomingLabel(), model_->showFuture(), list_);
            connect(fold, &QAbstractButton::clicked, model_, &EpisodePickerModel::toggleFuture);
            listLayout_->addWidget(fold);
            upcoming_ = fold;
            if (model_->showFuture())
                for (const EpisodeMeta& episode : upcoming)
                    addRow(episode, true);
        }
        listLayout_->addStretch(1);
    }
    // Runs at each refresh of the loaded page, rebuilt or not: this is how a job's progress
    // reaches its row. An unset selection equals no id, so then no row is marked.
    for (EpisodeRowView* row : rows_) {
        if (!row->unreleased()) row->setPhase(model_->phase(row->episode()));
        row->setSelectedRow(model_->selection() == row->episode().id);
    }
}

void EpisodePickerView::fillMore() {
    QMenu* menu = more_->menu();
    menu->clear();
    if (model_->openInPlexShown())
        menu->addAction(QStringLiteral("Open in Plex"), model_, &EpisodePickerModel::openInPlex);
    if (model_->removeShown())
        menu->addAction(QStringLiteral("Remove from Plex"), model_, &EpisodePickerModel::removeFromPlex);
}

void EpisodePickerView::fitSeasonStrip() {
    QScrollBar* bar = stripArea_->horizontalScrollBar();
    // A style whose bars come and go over the content takes no room for them.
    const bool takesRoom = bar->maximum() > 0 && !style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, bar);
    // A chip is its text height plus 10, so 12 leaves 2 to spare, and the bar is added when it
    // takes room. With a text height of 14 that is 26, or 38 with a bar of 12.
    stripArea_->setFixedHeight(QFontMetrics(ui::Theme::font(TextStyle::caption, QFont::Medium)).height() + 12 +
                               (takesRoom ? bar->sizeHint().height() : 0));
}

void EpisodePickerView::moveSelection(int step) {
    QList<EpisodeRowView*> selectable;
    for (EpisodeRowView* row : rows_)
        selectable.append(row);
    if (selectable.isEmpty()) return;
    // Stays -1 as well when the selected episode has no row now, such as an upcoming one after the
    // fold was closed.
    int at = -1;
    for (int i = 0; i < selectable.size(); ++i)
        if (model_->selection() == selectable[i]->episode().id) at = i;
    // Without a selected row, Down enters at the top and Up at the bottom; otherwise the step
    // stops at the ends instead of wrapping. With 5 rows, Down from index 4 gives clamp(5, 0, 4) =
    // 4.
    at = at < 0 ? (step > 0 ? 0 : int(selectable.size()) - 1) : std::clamp(at + step, 0, int(selectable.size()) - 1);
    model_->setSelection(selectable[at]->episode().id);
    // `setSelection` refreshes the view before it returns. Should that rebuild the rows, the old
    // one can still be used here, as its deletion is only scheduled.
    scroll_->ensureWidgetVisible(selectable[at]);
}

bool EpisodePickerView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The model's answer is the filter's: a Return it did not handle goes on to the list
            // widget.
            return model_->returnPressed();
        // Up and Down are consumed even at the ends of the list, so the scroll area doesn't scroll
        // by itself as well.
        case Qt::Key_Down:
            moveSelection(1);
            return true;
        case Qt::Key_Up:
            moveSelection(-1);
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

EpisodePickerView* makeEpisodePicker(CatalogMeta meta, WatchNowService& watchNow, EpisodePickerModel::Services services,
                                     QWidget* parent) {
    // Ownership runs in a chain: the view takes the model, and the model takes the jobs. The jobs
    // must exist before the model, whose constructor connects to them, so they get their parent
    // afterwards. A `jobs` pointer passed in by the caller is replaced.
    auto* jobs = new WatchNowJobs(watchNow);
    services.jobs = jobs;
    EpisodePickerModel::Setup setup;
    setup.openURL = [](const QUrl& url) { ui::openExternalURL(url); };
    auto* model = new EpisodePickerModel(std::move(meta), services, std::move(setup));
    jobs->setParent(model);
    return new EpisodePickerView(model, parent);
}

} // namespace qm::pickers
