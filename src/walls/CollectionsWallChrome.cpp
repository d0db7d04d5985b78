/*
 * Puts widgets over the collections wall: the list titles, painted into the frames the bridge
 * works out, and a verb pill and a size button over the hovered list. The bridge's signals drive
 * both. On a hover change refresh() updates the controls and sets the targets of two animators,
 * whose values move the chrome through place(). Clicks and size choices go to the model with the
 * entry they concern, and pointer events over the controls are passed on to the engine so that the
 * wall keeps its hover.
 */
#include "walls/CollectionsWallChrome.h"

#include <QActionGroup>
#include <QCursor>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include "ui/Glass.h"
#include "ui/PlexVerbPill.h"
#include "ui/Theme.h"

namespace qm {

namespace {

const QString kSizeHelp = QStringLiteral("How many titles this list holds");

} // namespace

// ---- labels

CollectionsWallLabels::CollectionsWallLabels(CollectionsWallBridge& bridge, QWidget* parent)
    : QWidget(parent), bridge_(bridge) {
    // The labels lie over the wall, so without this they would take the pointer events meant for
    // it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(&bridge_, &CollectionsWallBridge::labelsChanged, this, qOverload<>(&QWidget::update));
    connect(&bridge_, &CollectionsWallBridge::labelScrollChanged, this, qOverload<>(&QWidget::update));
}

void CollectionsWallLabels::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFont font = ui::Theme::systemFont(13, QFont::DemiBold);
    painter.setFont(font);
    QColor colour = ui::Theme::primaryText();
    colour.setAlphaF(0.95f);
    painter.setPen(colour);
    const QFontMetricsF metrics(font);
    for (const CollectionsWallBridge::ShelfLabel& label : bridge_.labels()) {
        // Frames are in content coordinates: one at y = 402 with a scroll of 300 is painted at
        // 102. Scrolling therefore needs only a repaint, not new labels.
        const QRectF frame = label.frame.translated(0, -bridge_.labelScroll());
        if (!frame.intersects(rect())) continue;
        const QRectF text = frame.adjusted(5, 0, 0, 0);
        // The title sits at the bottom of the cell, in the strip that the bridge's cardSize()
        // leaves free of covers.
        painter.drawText(text, Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine,
                         metrics.elidedText(label.title, Qt::ElideRight, text.width()));
    }
}

// ---- size button

CollectionsWallSizeButton::CollectionsWallSizeButton(QWidget* parent) : QAbstractButton(parent) {
    setToolTip(kSizeHelp);
    setAccessibleName(kSizeHelp);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kSide, kSide);
}

void CollectionsWallSizeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    ui::Glass::paint(painter, circle, /*interactive*/ true);
    if (isDown()) painter.fillPath(circle, QColor(255, 255, 255, 24));
    painter.setFont(ui::Theme::systemFont(12.5, QFont::DemiBold));
    painter.setPen(ui::Theme::primaryText());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// ---- chrome

CollectionsWallChrome::CollectionsWallChrome(CollectionsWallBridge& bridge, CollectionsWallChromeModel& model,
                                             QWidget* wall, QWidget* parent)
    : QWidget(parent), bridge_(bridge), model_(model), wall_(wall),
      verb_(new ui::PlexVerbPill(QString(), this)), size_(new CollectionsWallSizeButton(this)), x_(0, this),
      y_(0, this) {
    setAttribute(Qt::WA_TranslucentBackground);
    for (QWidget* control : {static_cast<QWidget*>(verb_), static_cast<QWidget*>(size_)}) {
        // Without tracking, move events come only while a button is held, and forwardPointer()
        // would miss plain pointer movement.
        control->setMouseTracking(true);
        control->installEventFilter(this);
        control->setFocusPolicy(Qt::NoFocus); // a click leaves the keys with the wall
    }
    connect(verb_, &QAbstractButton::clicked, this, [this] {
        if (const auto& hover = bridge_.hover()) model_.tapVerb(hover->entry, bridge_.host().engine());
    });
    // Opens on the press rather than the click, as menu buttons do.
    connect(size_, &QAbstractButton::pressed, this, &CollectionsWallChrome::openSizeMenu);
    connect(&bridge_, &CollectionsWallBridge::hoverChanged, this, &CollectionsWallChrome::refresh);
    connect(&model_, &CollectionsWallChromeModel::confirmationChanged, this, &CollectionsWallChrome::refresh);
    connect(&x_, &ui::Animator::valueChanged, this, &CollectionsWallChrome::place);
    connect(&y_, &ui::Animator::valueChanged, this, &CollectionsWallChrome::place);
    hide();
}

void CollectionsWallChrome::refresh() {
    const auto& hover = bridge_.hover();
    if (!hover) {
        shownRect_.reset();
        hide();
        return;
    }
    const QRectF layer = CollectionsWallChromeModel::chromeRect(hover->rect);
    // Chrome that was hidden appears right at its list; chrome already showing glides over from
    // the previous one. An unchanged rect leaves a running animation alone, for instance when only
    // the verb changed.
    if (!shownRect_ || !isVisible()) {
        x_.jumpTo(layer.x());
        y_.jumpTo(layer.y());
    } else if (*shownRect_ != hover->rect) {
        x_.animateTo(layer.x(), kFollow);
        y_.animateTo(layer.y(), kFollow);
    }
    shownRect_ = hover->rect;
    verb_->setVerb(model_.verbText(hover->entry));
    verb_->setToolTip(model_.verbHelp(hover->entry));
    size_->setText(QString::number(hover->entry.size));
    // Text and size are set before the layout, since layoutControls() measures the pill and works
    // from the chrome's width and height. Called directly because an unchanged size brings no
    // resize event.
    resize(qRound(layer.width()), qRound(layer.height()));
    layoutControls();
    place();
    show();
    raise();
}

void CollectionsWallChrome::place() {
    // The animated position is relative to the wall, while move() wants the parent's coordinates.
    // mapTo() requires the parent to be an ancestor of the wall.
    const QPoint origin = wall_->mapTo(parentWidget(), QPoint(0, 0));
    move(origin + QPoint(qRound(x_.value()), qRound(y_.value())));
}

void CollectionsWallChrome::resizeEvent(QResizeEvent*) {
    layoutControls();
}

// A new verb changes the pill's width (over its spring): the pill and the mask follow it, or the mask
// of the old verb cut the new one's text.
bool CollectionsWallChrome::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) layoutControls();
    return QWidget::event(event);
}

void CollectionsWallChrome::layoutControls() {
    verb_->adjustSize();
    verb_->move((width() - verb_->width()) / 2, height() - 6 - verb_->height());
    size_->move(width() - 10 - size_->width(), 10);
    // Only the controls belong to the widget's shape, so the pointer reaches the wall between
    // them. The mask must be set anew after every move or resize of a control.
    setMask(childrenRegion());
}

void CollectionsWallChrome::openSizeMenu() {
    const auto& hover = bridge_.hover();
    if (!hover) return;
    MosaicEngine* engine = bridge_.host().engine();
    if (engine) engine->setMenuOpening();
    // A copy, because the hover can change or end while the menu is open; the choice still applies
    // to the list it was opened for.
    const CollectionsWallEntry entry = hover->entry;
    if (menu_) menu_->deleteLater();
    menu_ = new QMenu(this);
    menu_->setAttribute(Qt::WA_DeleteOnClose);
    menu_->setTitle(QStringLiteral("Titles"));
    // An action group is exclusive by default, so one size is ticked at a time.
    auto* group = new QActionGroup(menu_);
    for (const qint64 option : CollectionsWallChromeModel::sizeOptions(entry.size)) {
        QAction* action = menu_->addAction(CollectionsWallChromeModel::sizeOptionText(option));
        action->setCheckable(true);
        action->setChecked(option == entry.size);
        group->addAction(action);
        connect(action, &QAction::triggered, this,
                [this, entry, option] { model_.chooseSize(entry, option, bridge_.host().engine()); });
    }
    // The popup takes over the mouse, so the button may not see the release and would stay drawn
    // as pressed.
    size_->setDown(false);
    menu_->popup(size_->mapToGlobal(QPoint(0, size_->height() + 4)));
}

bool CollectionsWallChrome::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Enter:
    case QEvent::MouseMove:
    case QEvent::Leave:
        forwardPointer(static_cast<QWidget*>(watched), event);
        break;
    default:
        break;
    }
    // The event is only observed, so the control still handles its own hover and clicks.
    return QWidget::eventFilter(watched, event);
}

// The controls stand over the hovered cell: the wall hears of the pointer there as if the controls were
// not in the way, so the list stays hovered while the user reaches for them.
void CollectionsWallChrome::forwardPointer(QWidget* control, QEvent* event) {
    MosaicEngine* engine = bridge_.host().engine();
    if (!engine || !wall_->isActiveWindow()) return;
    const QPoint inWall = wall_->mapFromGlobal(QCursor::pos());
    if (event->type() == QEvent::MouseMove) {
        // A move carries its own position, which is mapped from the control to the wall. Enter and
        // Leave go by the cursor's position instead, as a Leave event has none.
        const QPointF local = static_cast<QMouseEvent*>(event)->position();
        const QPointF mapped = wall_->mapFromGlobal(control->mapToGlobal(local));
        engine->postPointer({float(mapped.x()), float(mapped.y())});
    } else if (wall_->rect().contains(inWall)) {
        engine->postPointer({float(inWall.x()), float(inWall.y())});
    } else {
        engine->postPointerLeft();
    }
}

} // namespace qm
