/*
 * Lays out a toolbar of fixed height in three zones, each a bare widget with its own horizontal
 * layout. No outer layout holds the zones: placeZones() sets their geometry by hand. It runs after
 * each addition, on each resize and whenever a zone asks for a new layout.
 */
#include "ui/ToolbarZones.h"

#include <QEvent>
#include <QHBoxLayout>

namespace qm::ui {

namespace {
QWidget* zone(QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(ToolbarZones::kSpacing);
    return widget;
}
} // namespace

ToolbarZones::ToolbarZones(QWidget* parent)
    : QWidget(parent), leading_(zone(this)), centre_(zone(this)), trailing_(zone(this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ToolbarZones::addLeading(QWidget* widget) {
    static_cast<QHBoxLayout*>(leading_->layout())->addWidget(widget);
    placeZones();
}

void ToolbarZones::addCentre(QWidget* widget) {
    static_cast<QHBoxLayout*>(centre_->layout())->addWidget(widget);
    placeZones();
}

void ToolbarZones::addTrailing(QWidget* widget) {
    static_cast<QHBoxLayout*>(trailing_->layout())->addWidget(widget);
    placeZones();
}

void ToolbarZones::addTrailingSpacing(int width) {
    static_cast<QHBoxLayout*>(trailing_->layout())->addSpacing(width);
    placeZones();
}

// Two margins and four gaps come on top of the zones: widths of 100, 200 and 80 give 380 + 24 + 32
// = 436. It is also the minimum, so a parent layout that respects it leaves room for all three.
QSize ToolbarZones::sizeHint() const {
    const int width = leading_->sizeHint().width() + centre_->sizeHint().width() +
                      trailing_->sizeHint().width() + 2 * kMargin + 4 * kSpacing;
    return {width, kHeight};
}

QSize ToolbarZones::minimumSizeHint() const {
    return sizeHint();
}

void ToolbarZones::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeZones();
}

bool ToolbarZones::event(QEvent* event) {
    // A zone's content changed size (a control grew, a label changed): lay the bar out again.
    if (event->type() == QEvent::LayoutRequest) placeZones();
    return QWidget::event(event);
}

void ToolbarZones::placeZones() {
    const int h = height() > 0 ? height() : kHeight;
    const auto place = [h](QWidget* z, int x) {
        const QSize hint = z->sizeHint();
        z->setGeometry(x, (h - hint.height()) / 2, hint.width(), hint.height());
    };
    const int leadingWidth = leading_->sizeHint().width();
    const int trailingWidth = trailing_->sizeHint().width();
    const int centreWidth = centre_->sizeHint().width();
    place(leading_, kMargin);
    place(trailing_, width() - kMargin - trailingWidth);
    // In the middle of the bar, but never over either side.
    const int lowest = kMargin + leadingWidth + kSpacing;
    const int highest = width() - kMargin - trailingWidth - kSpacing - centreWidth;
    int x = (width() - centreWidth) / 2;
    // With a width of 600, a leading zone of 100, a centre of 200 and a trailing zone of 250, the
    // middle would be x = 200, but highest is 130 and wins. The lower bound is applied last, so
    // when the two conflict the centre keeps clear of the leading zone.
    x = std::max(lowest, std::min(x, highest));
    place(centre_, x);
    // The zones' hints feed sizeHint(), so the parent layout has to be told that it may have
    // changed.
    updateGeometry();
}

} // namespace qm::ui
