/*
 * Paints the control in two layers: the parent draws the track and the sliding thumb, and one
 * child button per segment draws its text or symbol on top. A click ends in setCurrentIndex, which
 * moves the checked state, starts the thumb's spring and emits the signal. setCompact starts the
 * other animator, and each change of its value measures and places the segments again. The segment
 * and button lists are filled once, in the constructor, and share one index, which the widths,
 * tooltips and painting rely on.
 */
#include "ui/SegmentedControl.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "ui/Theme.h"

namespace qm::ui {

namespace {
constexpr int kInset = 2;
constexpr int kTextPadding = 14;
constexpr int kSymbolWidth = 36;
constexpr int kSymbolSize = 15;

QFont segmentFont() {
    return Theme::systemFont(12.5, QFont::Medium);
}
} // namespace

class SegmentedControl::SegmentButton final : public QAbstractButton {
  public:
    SegmentButton(SegmentedControl* control, int index)
        : QAbstractButton(control), control_(control), index_(index) {
        setCheckable(true);
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const Segment& segment = control_->segments_[index_];
        const double compactness = control_->compactness_.value();
        const QColor colour = isChecked() ? Theme::primaryText() : Theme::secondaryText();
        // Text and symbol cross-fade: at compactness 0.25 the text is drawn at 0.75 opacity and
        // the symbol over it at 0.25. At 0 or 1 only one of them is drawn.
        if (compactness < 1.0) {
            painter.setOpacity(1.0 - compactness);
            painter.setFont(segmentFont());
            painter.setPen(colour);
            painter.drawText(rect(), Qt::AlignCenter, segment.text);
        }
        if (compactness > 0.0) {
            painter.setOpacity(compactness);
            const QSize size(kSymbolSize, kSymbolSize);
            const QPixmap pixmap = Icons::tinted(segment.symbol, size, colour, devicePixelRatioF());
            // Centred by the logical size, because a pixmap's own width() counts device pixels.
            painter.drawPixmap(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), pixmap);
        }
        if (hasFocus()) {
            // The passes above leave the painter at their own opacity, so without this the focus
            // ring would fade during a change of form.
            painter.setOpacity(1.0);
            painter.setPen(QPen(Theme::accentColor(), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
        }
    }

  private:
    SegmentedControl* control_;
    int index_;
};

SegmentedControl::SegmentedControl(QList<Segment> segments, QWidget* parent)
    : QWidget(parent), segments_(std::move(segments)), compactness_(0, this), thumb_(0, this) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    for (int i = 0; i < segments_.size(); ++i) {
        auto* button = new SegmentButton(this, i);
        button->setAccessibleName(segments_[i].text);
        button->setChecked(i == current_);
        connect(button, &QAbstractButton::clicked, this, [this, i] { setCurrentIndex(i); });
        buttons_.append(button);
    }
    // A new compactness changes sizeHint, so the parent layout is told. The buttons are placed at
    // once as well, because no resize event comes if the control keeps its size.
    connect(&compactness_, &Animator::valueChanged, this, [this] {
        updateGeometry();
        layoutSegments();
        update();
    });
    // The thumb's place affects no geometry, so a repaint is enough.
    connect(&thumb_, &Animator::valueChanged, this, qOverload<>(&QWidget::update));
    layoutSegments();
}

// Null when the index is out of range, since value() then returns a default.
QAbstractButton* SegmentedControl::segmentButton(int index) const {
    return buttons_.value(index);
}

void SegmentedControl::setCurrentIndex(int index) {
    if (index < 0 || index >= segments_.size()) return;
    // Runs before the check for the current index: a click on the chosen segment has already
    // unchecked its checkable button, and this checks it again.
    for (int i = 0; i < buttons_.size(); ++i)
        buttons_[i]->setChecked(i == index);
    if (index == current_) return;
    current_ = index;
    thumb_.animateTo(index, Spring{0.25, 0.9});
    Q_EMIT currentIndexChanged(index);
}

void SegmentedControl::setCompact(bool compact, Spring spring) {
    // Returning here keeps a running animation from being restarted by a repeated call.
    if (compact_ == compact) return;
    compact_ = compact;
    for (int i = 0; i < buttons_.size(); ++i)
        buttons_[i]->setToolTip(compact ? segments_[i].text : QString());
    compactness_.animateTo(compact ? 1.0 : 0.0, spring);
}

// Blends from the padded text width to the symbol width and rounds to a whole pixel. A text of 50
// px gives 78 at compactness 0, 57 at 0.5 and 36 at 1.
int SegmentedControl::segmentWidth(int index, double compactness) const {
    const QFontMetrics metrics(segmentFont());
    const int textWidth = metrics.horizontalAdvance(segments_[index].text) + 2 * kTextPadding;
    return int(textWidth + (kSymbolWidth - textWidth) * compactness + 0.5);
}

// Adds up the same rounded widths that layoutSegments uses, so at this size the last button ends
// exactly kInset before the right edge.
QSize SegmentedControl::sizeHint() const {
    int width = 2 * kInset;
    for (int i = 0; i < segments_.size(); ++i)
        width += segmentWidth(i, compactness_.value());
    return {width, kHeight};
}

void SegmentedControl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutSegments();
}

void SegmentedControl::layoutSegments() {
    int x = kInset;
    for (int i = 0; i < buttons_.size(); ++i) {
        const int w = segmentWidth(i, compactness_.value());
        buttons_[i]->setGeometry(x, kInset, w, height() - 2 * kInset);
        x += w;
    }
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(track, Theme::quaternaryFill());
    // Without buttons the clamp below would have an upper bound of -1, under its lower bound, and
    // there would be no rectangle to read.
    if (buttons_.isEmpty()) return;
    // The thumb slides between the segments' rectangles.
    const double place = std::clamp(thumb_.value(), 0.0, double(buttons_.size() - 1));
    // With three segments, place 1.25 gives lower 1, upper 2 and t 0.25: the thumb is a quarter of
    // the way from the second to the third, in position and in width. On the last segment upper
    // equals lower and t is 0.
    const int lower = int(place);
    const int upper = std::min(lower + 1, int(buttons_.size()) - 1);
    const double t = place - lower;
    const QRectF a = buttons_[lower]->geometry();
    const QRectF b = buttons_[upper]->geometry();
    const QRectF thumb(a.left() + (b.left() - a.left()) * t, a.top(), a.width() + (b.width() - a.width()) * t,
                       a.height());
    QPainterPath thumbPath;
    thumbPath.addRoundedRect(thumb, 6.5, 6.5);
    painter.fillPath(thumbPath, QColor(255, 255, 255, 46));
}

} // namespace qm::ui
