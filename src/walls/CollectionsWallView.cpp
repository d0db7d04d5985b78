/*
 * Shows the lists of one media type as a wall of cards and keeps it in step with the catalog. The
 * constructor picks a drawing surface, puts the bridge on it, then lays labels, chrome, spinner
 * and failure plate over it. Changes in the store, the directory or the default size lead to
 * dealIfChanged, which compares a signature with the one last dealt and gives the bridge new
 * entries if they differ. Showing the view asks the directory to build its rows. Keys move the
 * bridge's focus from list to list, and Return acts through the chrome model.
 */
#include "walls/CollectionsWallView.h"

#include <QAccessible>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/Tasks.h"
#include "ui/BusyIndicator.h"
#include "ui/FocusRingButton.h"
#include "ui/Theme.h"
#include "walls/CollectionsWallChrome.h"
#include "walls/CollectionsWallDeal.h"
#include "walls/MosaicPlaceholderView.h"

namespace qm {

CollectionsWallView::CollectionsWallView(CollectionsWallServices services, QString mediaType, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), mediaType_(std::move(mediaType)) {
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, ui::Theme::windowBackground());
    setPalette(palette);

    // Without a shared poster source the view owns one, and services_.posters points to it so that
    // the code below needs no second case.
    if (!services_.posters) {
        ownPosters_ = std::make_unique<ImageCachePosters>();
        services_.posters = ownPosters_.get();
    }
    MosaicHost* host = nullptr;
    // One of the two surfaces is made. surface_ and host are the same object, once as a widget to
    // place and focus, once as the host the bridge drives.
    if (MosaicGPUView::openGLAvailable()) {
        view_ = new MosaicGPUView(this, services_.view);
        view_->cellShape = CollectionsWallBridge::kCellShape;
        view_->fan = CollectionsWallBridge::kFan;
        surface_ = view_;
        host = view_;
    } else {
        placeholder_ = new MosaicPlaceholderView(this);
        surface_ = placeholder_;
        host = placeholder_;
    }

    QPointer<CinemetaLists> lists = services_.lists;
    // The bridge may ask for previews late, so the callback holds a guarded pointer and answers
    // with an empty list when the directory is gone.
    bridge_ = std::make_unique<CollectionsWallBridge>(
        *host, *services_.posters,
        [lists](CatalogListRow row) -> QCoro::Task<QStringList> {
            if (!lists) co_return QStringList();
            co_return co_await lists->previewPosters(std::move(row));
        },
        services_.clock ? *services_.clock : Clock::shared(), services_.poll);
    // Made before the chrome, which keeps a reference to it.
    chromeModel_ = std::make_unique<CollectionsWallChromeModel>(services_.actions);
    // The wall's surface holds the keys; a screen reader names it and reads the focused list's title.
    setFocusPolicy(Qt::StrongFocus);
    // Focus given to this view lands on the surface. Keys the surface does not accept come up to
    // keyPressEvent, and the event filter sees its focus changes.
    setFocusProxy(surface_);
    surface_->setAccessibleName(QStringLiteral("Collections"));
    surface_->installEventFilter(this);
    connect(bridge_.get(), &CollectionsWallBridge::keyFocusChanged, this,
            &CollectionsWallView::describeFocus);
    labels_ = new CollectionsWallLabels(*bridge_, this);
    chrome_ = new CollectionsWallChrome(*bridge_, *chromeModel_, surface_, this);
    // The small indicator over the wall while the list directory is still being built.
    spinner_ = new ui::BusyIndicator(18, this);
    // The spinner lies over the cards, so clicks and hovering have to pass through it.
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    spinner_->setAccessibleName(QStringLiteral("Loading lists"));
    // While the catalog cannot be reached: the message, its reason and the button, on one plate at the
    // foot of the section, the lists it has standing above.
    unreachablePlate_ = new QWidget(this);
    unreachablePlate_->setObjectName(QStringLiteral("unreachablePlate"));
    unreachablePlate_->setAttribute(Qt::WA_StyledBackground);
    QColor plate = ui::Theme::windowBackground();
    plate.setAlphaF(0.92f);
    // The selector names the plate so that its labels and button do not take on the same
    // background. HexArgb keeps the alpha, where 0.92 becomes EB; the plain colour name would drop
    // it.
    unreachablePlate_->setStyleSheet(
        QStringLiteral("QWidget#unreachablePlate { border-radius: 12px; background: %1; }")
            .arg(plate.name(QColor::HexArgb)));
    auto* plateLayout = new QVBoxLayout(unreachablePlate_);
    plateLayout->setContentsMargins(18, 10, 18, 12);
    plateLayout->setSpacing(4);
    unreachable_ = new QLabel(QStringLiteral("Couldn’t load the catalog."), unreachablePlate_);
    unreachable_->setAlignment(Qt::AlignCenter);
    unreachable_->setFont(ui::Theme::font(ui::Theme::TextStyle::body));
    QPalette secondary = unreachable_->palette();
    secondary.setColor(QPalette::WindowText, ui::Theme::secondaryText());
    unreachable_->setPalette(secondary);
    reason_ = new QLabel(unreachablePlate_);
    reason_->setAlignment(Qt::AlignCenter);
    reason_->setFont(ui::Theme::font(ui::Theme::TextStyle::callout));
    reason_->setPalette(secondary);
    tryAgain_ = new ui::FocusRingButton(QStringLiteral("Try Again"), unreachablePlate_);
    plateLayout->addWidget(unreachable_);
    plateLayout->addWidget(reason_);
    plateLayout->addSpacing(10);
    plateLayout->addWidget(tryAgain_, 0, Qt::AlignHCenter);
    connect(tryAgain_, &QPushButton::clicked, this, [this] {
        if (services_.lists) services_.lists->tryAgain();
    });

    // The store and the directory may each be absent. Their signals are then left unconnected, and
    // dealLists gives an empty wall.
    if (CatalogStore* store = services_.actions.store)
        connect(store, &CatalogStore::collectionsChanged, this, &CollectionsWallView::dealIfChanged);
    if (lists) {
        connect(lists, &CinemetaLists::rowsByTypeChanged, this, &CollectionsWallView::dealIfChanged);
        connect(lists, &CinemetaLists::sectionsChanged, this,
                [this] { spinner_->setVisible(showsSpinner()); });
        connect(lists, &CinemetaLists::previewDue, bridge_.get(), &CollectionsWallBridge::previewDue);
        connect(lists, &CinemetaLists::unreachableChanged, this, &CollectionsWallView::followReach);
        connect(lists, &CinemetaLists::troubleChanged, this, &CollectionsWallView::followReach);
        // A hidden wall ignores the request, since showEvent calls buildRows anyway when it is
        // next shown.
        connect(lists, &CinemetaLists::rebuildDue, this, [this] {
            if (isVisible()) buildRows();
        });
    }
    // The signals report only later changes, so the state the directory already has is read once
    // here. The spinner and the first deal below follow for the same reason.
    followReach();
    connect(chromeModel_.get(), &CollectionsWallChromeModel::defaultSizeChanged, this,
            &CollectionsWallView::dealIfChanged);
    spinner_->setVisible(showsSpinner());
    dealLists();
}

CollectionsWallView::~CollectionsWallView() {
    // Stops a row build started by this view. The widgets below are deleted by hand because
    // QWidget would delete its children only after the members, bridge_ among them, were gone.
    lifetime_.cancel();
    // The chrome and the labels read the bridge: they go first.
    delete chrome_;
    delete labels_;
}

// The flag is kept as well as passed on, so that showEvent can apply it to the surface again.
void CollectionsWallView::setActive(bool active) {
    active_ = active;
    showSurface();
}

void CollectionsWallView::showSurface() {
    if (view_) view_->setShowing(active_);
    if (placeholder_) placeholder_->setShowing(active_);
}

void CollectionsWallView::setMediaType(QString mediaType) {
    if (mediaType_ == mediaType) return;
    mediaType_ = std::move(mediaType);
    // The media type is the first part of the signature, so a new type leads to a deal even when
    // the row counts are equal.
    dealIfChanged();
}

bool CollectionsWallView::showsSpinner() const {
    // With no directory at all the spinner stays on, just as with one that has no sections yet.
    return !services_.lists || services_.lists->sections().isEmpty();
}

QString CollectionsWallView::dealSignature() const {
    // Reads the same rows, collections and default size as dealLists. Anything new that affects
    // the deal has to enter both, or the wall would not follow its changes.
    const CatalogStore* store = services_.actions.store;
    const qsizetype rows = services_.lists ? services_.lists->rowsByType().value(mediaType_).size() : 0;
    return collectionsWallDealSignature(mediaType_, rows,
                                        store ? store->collections() : QList<CatalogCollection>(),
                                        chromeModel_->defaultSize());
}

void CollectionsWallView::dealIfChanged() {
    if (dealSignature() != dealt_) dealLists();
}

void CollectionsWallView::dealLists() {
    // Recorded before the bridge is called, so that a signal arriving during the deal is compared
    // with the new signature and does not deal the same lists again.
    dealt_ = dealSignature();
    const CatalogStore* store = services_.actions.store;
    const QList<CatalogListRow> rows =
        services_.lists ? services_.lists->rowsByType().value(mediaType_) : QList<CatalogListRow>();
    // Without a store the wall is empty even if the directory has rows, because entries are built
    // by looking each row up in the store.
    bridge_->deal(store ? collectionsWallEntries(rows, *store, chromeModel_->defaultSize())
                        : QList<CollectionsWallEntry>(),
                  mediaType_);
}

void CollectionsWallView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    showSurface();
    // Runs on each showing, which is cheap: buildRows returns at once when the rows are loaded or
    // being built.
    buildRows();
}

void CollectionsWallView::buildRows() {
    // The directory builds its rows once; while Cinemeta stayed out of reach, a later showing (or the
    // network coming back) asks again.
    if (!services_.lists || services_.lists->loaded() || services_.lists->buildingRows()) return;
    QPointer<CinemetaLists> lists = services_.lists;
    QPointer<CatalogStore> store = services_.actions.store;
    TaskHandle::start(
        [lists, store](CancelToken) -> QCoro::Task<void> {
            // Both pointers are checked when the task runs, as either object may be gone by then.
            // Without a store nothing is built.
            if (lists && store) co_await lists->buildRows(store->collections());
        },
        lifetime_);
}

void CollectionsWallView::describeFocus() {
    const std::optional<CollectionsWallEntry> entry = bridge_->keyFocusEntry();
    const QString title = entry ? entry->row.title : QString();
    // An unchanged title stops here, so a screen reader is not told the same thing twice. With no
    // list in focus the title is empty, which clears the description.
    if (surface_->accessibleDescription() == title) return;
    surface_->setAccessibleDescription(title);
    QAccessibleEvent changed(surface_, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&changed);
}

void CollectionsWallView::keyPressEvent(QKeyEvent* event) {
    const auto page = [this](MosaicPage p) {
        // The host may have no engine, in which case the paging keys do nothing.
        if (MosaicEngine* engine = bridge_->host().engine()) engine->postPage(p);
    };
    switch (event->key()) {
    case Qt::Key_Left:
        bridge_->moveKeyFocus(MosaicKeyMove::left);
        break;
    case Qt::Key_Right:
        bridge_->moveKeyFocus(MosaicKeyMove::right);
        break;
    case Qt::Key_Up:
        bridge_->moveKeyFocus(MosaicKeyMove::up);
        break;
    case Qt::Key_Down:
        bridge_->moveKeyFocus(MosaicKeyMove::down);
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Return takes the same path as a tap on the verb, so it subscribes or removes the focused
        // list. With no list in focus the key is still used up but has no effect.
        if (const std::optional<CollectionsWallEntry> entry = bridge_->keyFocusEntry())
            chromeModel_->tapVerb(*entry, bridge_->host().engine());
        break;
    case Qt::Key_PageUp:
        page(MosaicPage::up);
        break;
    case Qt::Key_PageDown:
        page(MosaicPage::down);
        break;
    case Qt::Key_Home:
        page(MosaicPage::home);
        break;
    case Qt::Key_End:
        page(MosaicPage::end);
        break;
    default:
        // Other keys skip the accept below, so they can travel on to the parent widgets.
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

// Tab goes from list to list; past the last (or before the first) it leaves the wall.
bool CollectionsWallView::focusNextPrevChild(bool next) {
    // Qt passes a Tab pressed on the surface up to its parent, which brings it here. The focus
    // test leaves Tab alone when another child, such as Try Again, holds the focus. A false result
    // from moveKeyFocus means there is no further list, and Qt's usual order takes over.
    if (surface_->hasFocus() && bridge_->moveKeyFocus(next ? MosaicKeyMove::next : MosaicKeyMove::previous))
        return true;
    return QWidget::focusNextPrevChild(next);
}

bool CollectionsWallView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == surface_) {
        if (event->type() == QEvent::FocusIn) {
            // Tabbed into from outside: the lists are gone through in reading order, from the first one
            // forwards and from the last one backwards, however the last pass left the wall.
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            // Other reasons, such as a click or the window becoming active, do not choose a list
            // here.
            if (reason == Qt::TabFocusReason)
                bridge_->enterKeyFocus(true);
            else if (reason == Qt::BacktabFocusReason)
                bridge_->enterKeyFocus(false);
        } else if (event->type() == QEvent::FocusOut) {
            // Leaving the surface ends the list focus whatever the reason, so no list stays marked
            // while the keys go elsewhere.
            bridge_->endKeyFocus();
        }
    }
    // The event is only watched, not consumed here, so the surface still handles its own focus
    // change.
    return QWidget::eventFilter(watched, event);
}

void CollectionsWallView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    surface_->setGeometry(rect());
    // The labels cover the same area as the surface, so both share one set of coordinates.
    labels_->setGeometry(rect());
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
    placeUnreachableLine();
    // Each raise puts its widget above the ones before it. The chrome comes last, so that its
    // controls are on top and get the pointer.
    labels_->raise();
    spinner_->raise();
    unreachablePlate_->raise();
    chrome_->raise();
}

void CollectionsWallView::placeUnreachableLine() {
    // Under the wall's lists, at the foot of the section.
    const QSize plate = unreachablePlate_->sizeHint();
    // Centred, with 28 pixels below it: a 300 by 100 plate in an 800 by 600 section stands at 250,
    // 472.
    unreachablePlate_->setGeometry((width() - plate.width()) / 2, height() - plate.height() - 28,
                                   plate.width(), plate.height());
}

void CollectionsWallView::followReach() {
    const bool unreachable = services_.lists && services_.lists->unreachable();
    // With no online check given, the network counts as up when the reason is chosen.
    const QString reason = unreachable ? catalogFailureReason(!services_.online || services_.online(),
                                                              services_.lists->trouble())
                                       : QString();
    reason_->setText(reason);
    // An empty reason is hidden so that its line takes no room in the plate.
    reason_->setVisible(!reason.isEmpty());
    // "Try Again" pressed by keys goes once the catalog answers: the keys come back to the wall, not to
    // whatever follows the button in the window.
    if (!unreachable && tryAgain_->hasFocus()) setFocus(Qt::OtherFocusReason);
    // Hidden only after the focus has moved, because Qt passes the focus on by itself when a
    // focused button disappears.
    unreachablePlate_->setVisible(unreachable);
    // The plate is placed again because its size hint changes with the reason's text and
    // visibility.
    placeUnreachableLine();
}

} // namespace qm
