/*
 * Builds the main view, a toolbar above a stack with one wall per section, and keeps it in step
 * with a ShellModel. The picker, the shortcuts and the filter menu only change the model; its
 * section, filter and collections type signals then run showSection(), which updates the controls,
 * the walls and the date label. followed_ is the store whose dates and scrolling are shown at the
 * moment, and it is switched along with the section. Services and walls can be supplied after
 * construction through attach() and setWall().
 */
#include "shell/MainShellView.h"

#include <QActionGroup>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "playground/PlaygroundStore.h"
#include "shell/JobsButton.h"
#include "shell/WallSearchField.h"
#include "ui/SegmentedControl.h"
#include "ui/SymbolButton.h"
#include "ui/Theme.h"
#include "ui/ToolbarZones.h"

namespace qm::shell {

namespace {
// Gap between the date label and the right and bottom edges of the body.
constexpr int kDateInset = 14;

// This one position serves walls_, the stack's pages, the picker's segments and the number
// shortcuts, so they must all keep the order of all(). A section not in all() would give -1, which
// is no valid index into walls_.
int indexOf(ShellSection section) {
    return int(shellSection::all().indexOf(section));
}

// What a section shows until its wall is built: its symbol, its name and a line that says so.
class EmptyWall final : public QWidget {
  public:
    explicit EmptyWall(ShellSection section) : section_(section) {
        // paintEvent() draws only the symbol and text, so the background has to come from the
        // palette. As the text is painted, assistive tools get the section's name from the
        // accessible name.
        setAutoFillBackground(true);
        setAccessibleName(shellSection::label(section));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // All offsets count from the centre: the symbol spans 70 to 26 above it, the name 14 above
        // to 12 below, the line of text 16 to 38 below.
        const QPoint centre = rect().center();
        const QSize icon(44, 44);
        painter.drawPixmap(QPoint(centre.x() - icon.width() / 2, centre.y() - 70),
                           ui::Icons::tinted(shellSection::symbol(section_), icon, ui::Theme::tertiaryText(),
                                             devicePixelRatioF()));
        painter.setFont(ui::Theme::font(ui::Theme::TextStyle::title2, QFont::DemiBold));
        painter.setPen(ui::Theme::primaryText());
        painter.drawText(QRect(0, centre.y() - 14, width(), 26), Qt::AlignCenter,
                         shellSection::label(section_));
        painter.setFont(ui::Theme::font(ui::Theme::TextStyle::body));
        painter.setPen(ui::Theme::secondaryText());
        painter.drawText(QRect(0, centre.y() + 16, width(), 22), Qt::AlignCenter,
                         QStringLiteral("This wall is not part of this build yet."));
    }

  private:
    ShellSection section_;
};
} // namespace

// The view is first built whole without services and attach() adds them after, so everything made
// in the other constructor has to work while they are absent.
MainShellView::MainShellView(JobsModel::Sources jobs, CatalogStore* catalogStore, WallFactories walls,
                             std::unique_ptr<PlaygroundStore> movies, std::unique_ptr<PlaygroundStore> shows,
                             QWidget* parent)
    : MainShellView(std::move(walls), std::move(movies), std::move(shows), parent) {
    attach(jobs, catalogStore);
}

// A null store is replaced by a new one for its media type. model_ is given references to both
// stores, so they must be declared before it in the class: members are initialised in declaration
// order, whatever this list says.
MainShellView::MainShellView(WallFactories walls, std::unique_ptr<PlaygroundStore> movies,
                             std::unique_ptr<PlaygroundStore> shows, QWidget* parent)
    : QWidget(parent),
      movies_(movies ? std::move(movies) : std::make_unique<PlaygroundStore>(QStringLiteral("movie"))),
      shows_(shows ? std::move(shows) : std::make_unique<PlaygroundStore>(QStringLiteral("series"))),
      model_(std::make_unique<ShellModel>(*movies_, *shows_, nullptr)),
      jobs_(std::make_unique<JobsModel>(JobsModel::Sources{})) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The toolbar: jobs at the leading edge, the section picker in the middle, filter and search trailing.
    toolbar_ = new ui::ToolbarZones;
    // The button keeps a reference to the model. As a child widget it is deleted by QWidget's
    // destructor, after jobs_ has gone, so its teardown cannot count on the model.
    jobsButton_ = new JobsButton(*jobs_);
    toolbar_->addLeading(jobsButton_);
    QList<ui::SegmentedControl::Segment> segments;
    for (const ShellSection section : shellSection::all())
        segments.append({shellSection::label(section), shellSection::symbol(section)});
    picker_ = new ui::SegmentedControl(segments);
    picker_->setAccessibleName(QStringLiteral("Catalog"));
    toolbar_->addCentre(picker_);
    filterButton_ = new ui::SymbolButton(ui::Symbol::lineThreeHorizontalDecrease, 12, QSize(25, 25));
    filterButton_->setBordered(true);
    filterButton_->setAccessibleName(QStringLiteral("Filter"));
    filterMenu_ = new QMenu(this);
    toolbar_->addTrailing(filterButton_);
    search_ = new WallSearchField;
    toolbar_->addTrailing(search_);
    column->addWidget(toolbar_);

    // The walls, made once; only the one of the section shown is visible and active.
    body_ = new QWidget;
    stack_ = new QStackedLayout(body_);
    stack_->setContentsMargins(0, 0, 0, 0);
    for (const ShellSection section : shellSection::all()) {
        // A missing factory, or one that returns no widget, leaves an EmptyWall, so each section
        // has a page and the stack's indices match walls_.
        WallView view;
        if (section == ShellSection::collections && walls.collections)
            view = walls.collections(model_->collectionsType());
        if (section == ShellSection::movies && walls.browse) view = walls.browse(*movies_);
        if (section == ShellSection::shows && walls.browse) view = walls.browse(*shows_);
        if (!view.widget) view = emptyWall(section);
        walls_[std::size_t(indexOf(section))] = view;
        stack_->addWidget(view.widget);
    }
    // A child of the body but not a page of the stack, so it floats over the walls. No layout
    // places it, which is why the body's resizes are watched.
    dateLabel_ = new WallDateLabel(body_);
    body_->installEventFilter(this);
    column->addWidget(body_, 1);

    for (const ShellSection section : shellSection::all()) {
        // Qt's digit keys have consecutive codes, so the first section gets Ctrl+1 and the second
        // Ctrl+2; this works for up to nine sections. On macOS Qt::CTRL means the Command key.
        auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + indexOf(section))), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, section] { model_->setSection(section); });
    }
    connect(picker_, &ui::SegmentedControl::currentIndexChanged, this,
            [this](int index) { model_->setSection(shellSection::all().value(index)); });
    connect(filterButton_, &QAbstractButton::clicked, this, [this] {
        // Refilled at each click, so the entries and ticks match the model at that moment.
        fillFilterMenu();
        filterMenu_->popup(filterButton_->mapToGlobal(QPoint(0, filterButton_->height() + 4)));
    });
    connect(model_.get(), &ShellModel::sectionChanged, this, &MainShellView::showSection);
    connect(model_.get(), &ShellModel::filterChanged, this, &MainShellView::showSection);
    connect(model_.get(), &ShellModel::stillsOpenChanged, this,
            [this] { dateLabel_->setVisible(model_->dateLabelVisible()); });
    // The collections wall is kept when the type changes; it hears the new type before
    // showSection() calls its setActive.
    connect(model_.get(), &ShellModel::collectionsTypeChanged, this, [this] {
        const WallView& wall = walls_[std::size_t(indexOf(ShellSection::collections))];
        if (wall.setMediaType) wall.setMediaType(model_->collectionsType());
        showSection();
    });
    // The signals tell only of later changes, so the first state is applied by hand, once all the
    // widgets exist.
    showSection();
}

MainShellView::~MainShellView() = default;

void MainShellView::attach(JobsModel::Sources jobs, CatalogStore* catalogStore) {
    // jobs_ and model_ stay the same objects, so the button and the connections to them hold.
    jobs_->setSources(jobs);
    model_->setCatalogStore(catalogStore);
}

void MainShellView::setWall(ShellSection section, WallView view) {
    if (!view.widget) view = emptyWall(section);
    WallView& place = walls_[std::size_t(indexOf(section))];
    QWidget* old = place.widget;
    place = view;
    // The new widget takes the section's index and pushes the old one up by one; removing the old
    // one moves the later walls back. Replacing page 1 puts the old wall at 2 and the next at 3,
    // then the next returns to 2. The widget passed in must not be the one already there, as that
    // one is removed and deleted.
    stack_->insertWidget(indexOf(section), view.widget);
    if (old) {
        stack_->removeWidget(old);
        // removeWidget() only takes it out of the layout. Deletion waits for the event loop, so a
        // call that came from the old wall's own code can still return into it.
        old->deleteLater();
    }
    // The type may have been changed since this wall was made, so it is told the current one.
    if (section == ShellSection::collections && view.setMediaType) view.setMediaType(model_->collectionsType());
    showSection();
}

WallView MainShellView::emptyWall(ShellSection section) {
    // An empty wall has no callbacks, which is why setActive and setMediaType are tested before
    // they are called.
    return {new EmptyWall(section), {}, {}};
}

QWidget* MainShellView::wall(ShellSection section) const {
    return walls_[std::size_t(indexOf(section))].widget;
}

void MainShellView::fillFilterMenu() {
    filterMenu_->clear();
    auto* group = new QActionGroup(filterMenu_);
    group->setExclusive(true);
    // An entry takes its tick from the model and, when chosen, only sets the model; the button and
    // walls follow from its signals.
    const auto choice = [&](const QString& text, ui::Symbol symbol, bool checked,
                            std::function<void()> choose) {
        QAction* action = filterMenu_->addAction(ui::Icons::icon(symbol), text);
        action->setCheckable(true);
        action->setChecked(checked);
        group->addAction(action);
        connect(action, &QAction::triggered, this, std::move(choose));
    };
    // Collections are chosen by media type, so the wall filters below are left out there.
    if (model_->section() == ShellSection::collections) {
        for (const QString& type : {QStringLiteral("movie"), QStringLiteral("series")}) {
            const bool series = type == QLatin1String("series");
            // The lambda copies `type` because it runs when the entry is chosen, after the loop's
            // list has gone.
            choice(series ? QStringLiteral("TV Shows") : QStringLiteral("Movies"),
                   series ? ui::Symbol::tv : ui::Symbol::film, model_->collectionsType() == type,
                   [this, type] { model_->setCollectionsType(type); });
        }
        return;
    }
    choice(QStringLiteral("All Items"), ui::Symbol::squareGrid2x2, model_->filter() == WallFilter::All,
           [this] { model_->setFilter(WallFilter::All); });
    filterMenu_->addSeparator();
    choice(QStringLiteral("Plex Watchlist"), ui::Symbol::bookmark, model_->filter() == WallFilter::Watchlist,
           [this] { model_->setFilter(WallFilter::Watchlist); });
    choice(QStringLiteral("On Plex"), ui::Symbol::checkmarkCircle, model_->filter() == WallFilter::OnPlex,
           [this] { model_->setFilter(WallFilter::OnPlex); });
}

void MainShellView::showSection() {
    const ShellSection section = model_->section();
    picker_->setCurrentIndex(indexOf(section));
    stack_->setCurrentIndex(indexOf(section));
    // Each wall is told, not just the one shown, since the one being left has to hear that it is
    // no longer active.
    for (const ShellSection each : shellSection::all()) {
        const WallView& wall = walls_[std::size_t(indexOf(each))];
        if (wall.setActive) wall.setActive(model_->isActive(each));
    }
    const bool engaged = model_->filterEngaged();
    filterButton_->setFill(engaged ? ui::Theme::accentColor() : QColor());
    filterButton_->setColour(engaged ? QColor(Qt::white) : ui::Theme::primaryText());
    filterButton_->setToolTip(model_->filterTooltip());
    search_->setEnabled(model_->searchEnabled());
    followStore();
    // Comes after followStore(), so the label already has the new store's dates when it appears.
    dateLabel_->setVisible(model_->dateLabelVisible());
    // The walls are its siblings, so it is brought to the front in case a change in the stack put
    // one over it.
    dateLabel_->raise();
}

void MainShellView::followStore() {
    PlaygroundStore* store = &model_->currentStore();
    search_->model().setStore(store);
    // Without this return, every filter change would connect the same store once more.
    if (store == followed_) return;
    // Drops all connections from the old store to this view, so any further one has to be made
    // below, not in the constructor.
    if (followed_) disconnect(followed_, nullptr, this, nullptr);
    followed_ = store;
    const auto dates = [this] { dateLabel_->setDates(followed_ ? followed_->visibleDates() : QString()); };
    const auto scrolling = [this] { picker_->setCompact(followed_ && followed_->isScrolling()); };
    connect(store, &PlaygroundStore::visibleDatesChanged, this, dates);
    connect(store, &PlaygroundStore::isScrollingChanged, this, scrolling);
    // The store signals only changes; without these two calls the label and picker would keep the
    // previous store's state.
    dates();
    scrolling();
}

bool MainShellView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == body_ && event->type() == QEvent::Resize) placeDateLabel();
    // The base returns false, so the body still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void MainShellView::placeDateLabel() {
    const QSize size = dateLabel_->sizeHint();
    // In a body of 1000 by 600, a label of 120 by 24 lands at 866, 562.
    dateLabel_->setGeometry(body_->width() - kDateInset - size.width(),
                            body_->height() - kDateInset - size.height(), size.width(), size.height());
}

} // namespace qm::shell
