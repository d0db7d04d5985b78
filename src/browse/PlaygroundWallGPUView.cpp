/*
 * Stacks the mosaic's surface and its overlays in one widget and passes Qt events on to the wall
 * model. The model is attached on the first show; after that, events on the surface arrive through
 * the event filter, while signals from the store and the bridge move the overlays. The hovered and
 * the picked poster live in the bridge, shared by this view and the model: a click on a series
 * makes the model set the picking, and the bridge's signal then opens the popover here. Closing
 * the popover clears the picking again, so the two stay in step.
 */
#include "browse/PlaygroundWallGPUView.h"

#include <QAccessible>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "browse/PlaygroundPlexPill.h"
#include "browse/PlaygroundPlexVerb.h"
#include "browse/PlaygroundStillsView.h"
#include "browse/WallLoadingTrain.h"
#include "playground/PlaygroundPerf.h"
#include "playground/PlaygroundStore.h"
#include "ui/Animator.h"
#include "ui/Popover.h"
#include "ui/Theme.h"
#include "walls/DebugKnobs.h"

namespace qm {

// Members are initialised in the header's order, so bridge_ exists before model_ takes a reference
// to it. The services argument is moved from by the time the body runs, which is why the body
// reads services_.
PlaygroundWallGPUView::PlaygroundWallGPUView(PlaygroundStore& store, BrowseServices services, Options options,
                                             QWidget* parent)
    : QWidget(parent), store_(store), services_(std::move(services)), options_(options),
      bridge_(new MosaicGPUBridge(options.bridge, this)),
      model_(new PlaygroundWallModel(store, *bridge_, options.clock, this)), pickAnchor_(new QWidget(this)) {
    auto* layout = new QVBoxLayout(this);
    // Without margins the surface's coordinates are also this widget's, so a poster's rect from
    // the bridge can serve directly as the geometry of a child such as pickAnchor_.
    layout->setContentsMargins(0, 0, 0, 0);
    // The bridge may have no surface. The wall then has no event filter and no accessible
    // description, and the code that needs a surface checks for null.
    if (QWidget* surface = bridge_->surface()) {
        layout->addWidget(surface);
        surface->installEventFilter(this);
        surface->setAccessibleName(store.catalogType() == u"series" ? QStringLiteral("TV Shows")
                                                                    : QStringLiteral("Movies"));
    }

    // Said as the screen says its failure: one line in the secondary colour in the middle.
    empty_ = new QLabel(this);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true); // a long search text
    empty_->setContentsMargins(40, 0, 40, 0);
    empty_->setFont(ui::Theme::font(ui::Theme::TextStyle::body));
    empty_->setTextFormat(Qt::PlainText); // the search text is the user's
    // The label covers the whole wall, so it has to let clicks and hovers through to the surface
    // beneath.
    empty_->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette ep = empty_->palette();
    ep.setColor(QPalette::WindowText, ui::Theme::secondaryText());
    empty_->setPalette(ep);
    const auto sayEmpty = [this] {
        empty_->setText(model_->emptyLine());
        empty_->setVisible(!model_->emptyLine().isEmpty());
    };
    connect(model_, &PlaygroundWallModel::emptyLineChanged, this, sayEmpty);
    // The model worked out its first line in its own constructor, before this connection existed,
    // so the label is filled once by hand.
    sayEmpty();
    train_ = new WallLoadingTrain(store, DebugKnobs::shared(), this);
    pill_ = new PlaygroundPlexPill(*bridge_, services_, this);
    pickAnchor_->setAttribute(Qt::WA_TransparentForMouseEvents);
    pickAnchor_->hide();

    connect(&store, &PlaygroundStore::stillsOpenChanged, this, &PlaygroundWallGPUView::stillsOpenChanged);
    connect(&store, &PlaygroundStore::focusedFilmIDChanged, this, &PlaygroundWallGPUView::describeFocus);
    describeFocus();
    connect(bridge_, &MosaicGPUBridge::pickingChanged, this, &PlaygroundWallGPUView::pickingChanged);
    // The train's result count and the performance counters are refreshed on the bridge's tick
    // rather than on store signals.
    connect(bridge_, &MosaicGPUBridge::ticked, this, [this] {
        train_->setResults(model_->wallCount());
        auto& counters = PlaygroundPerf::shared().counters();
        counters.films = qint64(store_.films().size());
        counters.pool = model_->wallCount();
    });
    // Covers a store whose stills are already open when the view is made; if they are closed, this
    // call returns without building the panel.
    stillsOpenChanged();
}

// Closes the popover while bridge_ and the other children still exist, since its closed handler
// uses the bridge. The QPointer is null if the popover has already gone.
PlaygroundWallGPUView::~PlaygroundWallGPUView() {
    if (popover_) popover_->close();
}

// The pill and an existing stills panel hold services of their own and must be told. A panel or
// episode picker made later reads services_.
void PlaygroundWallGPUView::setServices(const BrowseServices& services) {
    services_ = services;
    pill_->setServices(services);
    if (stills_) stills_->setServices(services);
}

void PlaygroundWallGPUView::setInPlex(const QSet<QString>& inPlex) {
    model_->setInPlex(inPlex);
}

void PlaygroundWallGPUView::setActive(bool active) {
    model_->setActive(active);
}

// Qt sends a show event each time the widget reappears, but attaching feeds the wall and restarts
// the fill, so it is done once.
void PlaygroundWallGPUView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (attached_) return;
    attached_ = true;
    model_->attached();
    layoutOverlays();
}

void PlaygroundWallGPUView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutOverlays();
}

// The overlays are outside the layout and need their geometry set by hand. The order of the calls
// is the stacking order: the stills panel is raised last, so it covers the rest.
void PlaygroundWallGPUView::layoutOverlays() {
    empty_->setGeometry(rect());
    empty_->raise();
    train_->setGeometry(rect());
    train_->raise();
    pill_->place();
    if (stills_) {
        stills_->setGeometry(rect());
        stills_->raise();
    }
}

// The panel is built on the first opening and kept afterwards. Closing fades it out and hides it
// at the end of the fade, so it stays visible while its opacity falls.
void PlaygroundWallGPUView::stillsOpenChanged() {
    const bool open = store_.stillsOpen();
    if (open && !stills_) {
        stills_ = new PlaygroundStillsView(store_, services_, options_.stills, this);
        auto* effect = new QGraphicsOpacityEffect(stills_);
        effect->setOpacity(0);
        stills_->setGraphicsEffect(effect);
        stillsFade_ = new ui::Animator(0, stills_);
        connect(stillsFade_, &ui::Animator::valueChanged, effect, [this, effect](double v) {
            effect->setOpacity(v);
            // The store is asked again because a fade-in also starts near 0: without that test,
            // opening would hide the panel on its first step.
            if (v <= 0.001 && !store_.stillsOpen()) stills_->hide();
        });
    }
    if (!stills_) return;
    if (open) {
        stills_->setGeometry(rect());
        stills_->show();
        stills_->raise();
    }
    stillsFade_->animateTo(open ? 1 : 0, ui::Timed{Millis(160), QEasingCurve(QEasingCurve::OutQuad)});
}

// Brings the popover in line with the bridge's picking. With no picking, or without the services
// an episode picker needs, an open popover is taken down.
void PlaygroundWallGPUView::pickingChanged() {
    const auto& picking = bridge_->picking();
    if (!picking || !services_.watchNow || !services_.episodePicker) {
        if (popover_) {
            // Signals are blocked so that this close does not run the closed handler and re-enter
            // the bridge. deleteLater matters because this can run inside the popover's own closed
            // signal.
            popover_->blockSignals(true);
            popover_->close();
            popover_->deleteLater();
            popover_ = nullptr;
        }
        return;
    }
    if (!popover_) {
        popover_ = new ui::Popover(this);
        // When the user dismisses the popover, clearing the picking comes back through
        // pickingChanged, which then deletes it.
        connect(popover_, &ui::Popover::closed, this, [this] {
            if (bridge_->picking()) bridge_->setPicking(std::nullopt);
        });
    }
    // The content is made anew for each picking, so moving from one series to another reuses the
    // popover with a new picker.
    QWidget* content =
        services_.episodePicker(plexVerb::catalogMeta(picking->film), *services_.watchNow, popover_);
    popover_->setContent(content);
    // The anchor is never shown; it lends the poster's rect to the popover, which needs a widget
    // to open below.
    pickAnchor_->setGeometry(picking->rect.toRect());
    popover_->showBelow(pickAnchor_);
}

void PlaygroundWallGPUView::describeFocus() {
    QWidget* surface = bridge_->surface();
    if (!surface) return;
    const QString title = model_->focusedTitle();
    // Focus signals that leave the title unchanged stop here, so a screen reader is not notified
    // again for the same text.
    if (surface->accessibleDescription() == title) return;
    surface->setAccessibleDescription(title);
    QAccessibleEvent changed(surface, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&changed);
}

void PlaygroundWallGPUView::openWallMenu(std::optional<QPoint> at) {
    QWidget* surface = bridge_->surface();
    if (!surface) return;
    // From the keyboard the menu opens under the poster the keys are on.
    if (!at) {
        const auto& hover = bridge_->hover();
        // Eight pixels in from the poster's lower left corner: a rect with left 100 and bottom 300
        // gives (108, 292). With no hovered poster, the middle of the wall is used.
        const QPoint local = hover ? QPoint(int(hover->rect.left()) + 8, int(hover->rect.bottom()) - 8)
                                   : surface->rect().center();
        at = surface->mapToGlobal(local);
    }
    QMenu menu(this);
    fillWallMenu(menu, *bridge_, services_);
    // exec() runs its own event loop until the menu closes, so the menu can live on the stack.
    if (!menu.isEmpty()) menu.exec(*at);
}

// Sees the surface's events before the surface does. Returning true keeps an event from it, as for
// the menu cases; the rest go on to it as usual.
bool PlaygroundWallGPUView::eventFilter(QObject* watched, QEvent* event) {
    if (watched && watched == bridge_->surface()) {
        switch (event->type()) {
        case QEvent::FocusIn: {
            // Tabbed into: the focused poster shows where the keys are.
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) model_->showKeyFocus();
            break;
        }
        case QEvent::FocusOut:
            model_->endKeyFocus();
            break;
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            pressAt_ = e->position().toPoint();
            break;
        }
        case QEvent::MouseButtonRelease: {
            auto* e = static_cast<QMouseEvent*>(event);
            // A release less than 6 pixels from the press, across plus down, is a click. From
            // (100, 100) to (103, 102) is 5 and counts; to (104, 102) is 6 and is taken as a drag.
            if (e->button() == Qt::LeftButton && (e->position().toPoint() - pressAt_).manhattanLength() < 6)
                model_->tapWall();
            break;
        }
        case QEvent::KeyPress: {
            // The menu key, or Shift+F10: the focused poster's menu, as a secondary click opens it.
            auto* e = static_cast<QKeyEvent*>(event);
            const bool menuKey = e->key() == Qt::Key_Menu && e->modifiers() == Qt::NoModifier;
            const bool shiftF10 = e->key() == Qt::Key_F10 && e->modifiers() == Qt::ShiftModifier;
            if (!menuKey && !shiftF10) break;
            openWallMenu(std::nullopt);
            return true;
        }
        case QEvent::ContextMenu: {
            auto* e = static_cast<QContextMenuEvent*>(event);
            if (e->reason() == QContextMenuEvent::Keyboard)
                openWallMenu(std::nullopt);
            else
                openWallMenu(e->globalPos());
            return true;
        }
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace qm
