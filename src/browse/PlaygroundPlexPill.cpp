/*
 * Shows a verb pill and a menu button over the poster the bridge reports as hovered. A hover
 * change runs place(), which gives the film to the verb; the verb asks plexVerb for its mode and
 * text, and its size hint then decides where it goes. Changes in the services refresh the verb,
 * and changes of its width run place() again. Both controls are children of the host and are
 * positioned by hand, outside any layout.
 */
#include "browse/PlaygroundPlexPill.h"

#include <QEnterEvent>
#include <initializer_list>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>

#include "browse/MosaicGPUBridge.h"
#include "catalog/CatalogStore.h"
#include "core/LibraryStore.h"
#include "playback/WatchNowService.h"
#include "ui/Glass.h"
#include "ui/PlexVerbPill.h"
#include "ui/Theme.h"
#include "walls/MosaicGPUView.h"

namespace qm {

PlaygroundPlexVerb::PlaygroundPlexVerb(BrowseServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), pill_(new ui::PlexVerbPill(QString(), this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pill_);
    pill_->setCursor(Qt::PointingHandCursor);
    pill_->setFocusPolicy(Qt::NoFocus); // a click leaves the keys with the wall
    connect(pill_, &ui::PlexVerbPill::sizeHintChanged, this, &PlaygroundPlexVerb::sizeHintChanged);
    connect(pill_, &QAbstractButton::clicked, this, [this] {
        // Acts on the mode of the last refresh, the one the pill was showing, then refreshes at
        // once instead of waiting for a service to signal.
        if (!film_.isNull()) plexVerb::perform(mode_, film_, services_);
        refresh();
    });
    // Makes the first service connections and the first refresh; nothing is connected yet for it
    // to undo.
    setServices(services_);
}

void PlaygroundPlexVerb::setServices(BrowseServices services) {
    // The old connections go first. A service present in both the old and the new set would
    // otherwise be connected twice and refresh the verb twice for each change.
    for (QObject* old : std::initializer_list<QObject*>{services_.watchNow, services_.library, services_.catalogStore})
        if (old) disconnect(old, nullptr, this, nullptr);
    services_ = std::move(services);
    if (services_.watchNow)
        connect(services_.watchNow, &WatchNowService::jobsChanged, this, &PlaygroundPlexVerb::refresh);
    if (services_.library) connect(services_.library, &LibraryStore::titlesChanged, this, &PlaygroundPlexVerb::refresh);
    if (services_.catalogStore)
        connect(services_.catalogStore, &CatalogStore::collectionsChanged, this, &PlaygroundPlexVerb::refresh);
    refresh();
}

void PlaygroundPlexVerb::setFilm(const PlaygroundFilm& film) {
    film_ = film;
    refresh();
}

void PlaygroundPlexVerb::refresh() {
    // A null film has no verb, and the services are not asked about it.
    mode_ = film_.isNull() ? PlexVerbMode::hidden : plexVerb::mode(film_, services_);
    const QString text = plexVerb::text(mode_);
    pill_->setVisible(mode_ != PlexVerbMode::hidden);
    // An empty text leaves the pill's last verb in place, and an unchanged one is not set again,
    // so frequent service signals do not disturb the pill.
    if (!text.isEmpty() && pill_->verb() != text) {
        pill_->setVerb(text);
        pill_->setToolTip(text);
        pill_->setAccessibleName(text);
    }
    adjustSize();
}

QSize PlaygroundPlexVerb::sizeHint() const {
    // An empty size while hidden keeps place() from reserving room for a verb that is not shown.
    return mode_ == PlexVerbMode::hidden ? QSize(0, 0) : pill_->sizeHint();
}

WallMenuButton::WallMenuButton(QWidget* parent) : QAbstractButton(parent) {
    setToolTip(QStringLiteral("More actions"));
    setAccessibleName(QStringLiteral("More actions"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(28, 28);
}

void WallMenuButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    // The half-point inset keeps the circle's edge inside the widget: in a 28-point square it runs
    // from 0.5 to 27.5.
    circle.addEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    ui::Glass::paint(p, circle, true);
    p.setPen(Qt::NoPen);
    p.setBrush(ui::Theme::primaryText());
    // Converted to QRectF before taking the centre, which gives 14 for a width of 28; the integer
    // QRect would give 13. The dots are then centred at 9, 14 and 19.
    const QPointF c = QRectF(rect()).center();
    for (int i = -1; i <= 1; ++i)
        p.drawEllipse(QPointF(c.x() + i * 5.0, c.y()), 1.6, 1.6);
}

void fillWallMenu(QMenu& menu, MosaicGPUBridge& bridge, const BrowseServices& services) {
    // Cleared first, so that a menu filled before does not gather its entries twice.
    menu.clear();
    ui::fillMenu(menu, plexVerb::menuActions(bridge, services).entries());
}

PlaygroundPlexPill::PlaygroundPlexPill(MosaicGPUBridge& bridge, BrowseServices services, QWidget* host)
    : QObject(host), bridge_(bridge), services_(services), host_(host),
      verb_(new PlaygroundPlexVerb(services, host)), menuButton_(new WallMenuButton(host)) {
    // Both stay hidden until the bridge reports a hover and place() has given them a position.
    verb_->hide();
    menuButton_->hide();
    verb_->installEventFilter(this);
    menuButton_->installEventFilter(this);
    connect(&bridge, &MosaicGPUBridge::hoverChanged, this, &PlaygroundPlexPill::place);
    // A verb placed at the width of its first frame would stay clipped to it.
    connect(verb_, &PlaygroundPlexVerb::sizeHintChanged, this, &PlaygroundPlexPill::place);
    connect(menuButton_, &QAbstractButton::clicked, this, &PlaygroundPlexPill::openMenu);
}

void PlaygroundPlexPill::setServices(const BrowseServices& services) {
    // Kept here as well as in the verb, because openMenu fills the menu from this copy.
    services_ = services;
    verb_->setServices(services);
}

void PlaygroundPlexPill::place() {
    const auto& hover = bridge_.hover();
    if (!hover) {
        // The pointer may be on a control: the hover comes back with the pointer's next move.
        verb_->hide();
        menuButton_->hide();
        return;
    }
    // place() also runs for every width change, so the film is set only when the record differs.
    // It must be set before the size hint is read below, which would otherwise belong to the
    // previous film.
    if (verb_->film().isNull() || !verb_->film().isSameRecord(hover->film)) verb_->setFilm(hover->film);
    // Leaves 10 points free below the verb, with a height of at least 1. For a poster at y 100 and
    // 300 tall the area ends at 390, so a verb 30 tall starts at 360.
    const QRectF area(hover->rect.x(), hover->rect.y(), hover->rect.width(), std::max(hover->rect.height() - 10, 1.0));
    const QSize verbSize = verb_->sizeHint();
    verb_->setGeometry(int(area.center().x() - verbSize.width() / 2.0), int(area.bottom() - verbSize.height()),
                       verbSize.width(), verbSize.height());
    verb_->setVisible(verb_->mode() != PlexVerbMode::hidden);
    // The button keeps 6 points from the top and right edges: with the right edge at 200 and a
    // width of 28, its x is 166.
    menuButton_->move(int(area.right() - 6 - menuButton_->width()), int(area.top() + 6));
    menuButton_->show();
    // Both are raised above their siblings, so the wall's view cannot cover them or take their
    // clicks.
    verb_->raise();
    menuButton_->raise();
}

void PlaygroundPlexPill::openMenu() {
    // The engine is told before exec, which runs its own event loop until the menu closes; the
    // poll goes on ticking in there, and the hover must already be held.
    bridge_.setMenuOpening();
    QMenu menu(host_);
    fillWallMenu(menu, bridge_, services_);
    if (menu.isEmpty()) return;
    menu.exec(menuButton_->mapToGlobal(QPoint(0, menuButton_->height() + 4)));
}

bool PlaygroundPlexPill::eventFilter(QObject* watched, QEvent* event) {
    // The controls lie over the wall's view, so entering one makes the view lose the pointer: tell the
    // engine the pointer is still on the poster beneath.
    if (event->type() == QEvent::Enter || event->type() == QEvent::HoverMove) {
        auto* w = qobject_cast<QWidget*>(watched);
        MosaicEngine* engine = bridge_.engine();
        if (w && engine && bridge_.view()) {
            // Uses the control's centre, not the pointer's own position, as a point over the
            // poster. The geometry is in the parent's coordinates, and mapFrom requires that
            // parent to be an ancestor of the view, so the host must contain the view.
            const QPoint at = bridge_.view()->mapFrom(w->parentWidget(), w->geometry().center());
            engine->postPointer({float(at.x()), float(at.y())});
        }
    }
    // The event is only observed; the control still receives it for its own hover handling.
    return QObject::eventFilter(watched, event);
}

} // namespace qm
