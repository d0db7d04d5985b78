/*
 * Builds and repaints one episode row: fixed content on the left, a changing indicator at the
 * trailing edge. The constructor lays out everything once; after that the phase and the hover
 * state feed indicator(), and refreshIndicator() shows or hides the trailing widgets to match.
 * Selection takes a separate path, since it only changes the painted background. An unreleased row
 * stops early in the constructor and has no trailing widgets, so code touching them must check
 * unreleased_ first.
 */
#include "pickers/EpisodeRowView.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/CachedImageView.h"
#include "ui/Icons.h"
#include "ui/PlainText.h"
#include "ui/PlexVerbPill.h"
#include "ui/BusyIndicator.h"
#include "ui/TextColour.h"
#include "ui/Theme.h"

namespace qm::pickers {

using ui::Symbol;
using ui::Theme::TextStyle;

namespace {
// The thumbnail's frame: the picture's edge, a faint white line inside it.
class Thumbnail : public ui::CachedImageView {
  public:
    using ui::CachedImageView::CachedImageView;

  protected:
    // The picture is painted first so that the line lies on top of it. Insetting by half a pixel
    // keeps the one-wide stroke inside the widget, and the radius of 6 must match the corner
    // radius that thumbnail() sets.
    void paintEvent(QPaintEvent* event) override {
        ui::CachedImageView::paintEvent(event);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(255, 255, 255, 20), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
};
} // namespace

ui::CachedImageView* thumbnail(const std::optional<QString>& link, QSize size, QWidget* parent) {
    auto* view = new Thumbnail(size, parent);
    view->setFixedSize(size);
    view->setCornerRadius(6);
    view->setPlaceholder([](QPainter& p, const QRectF& frame) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(ui::Theme::quaternaryFill());
        p.drawRoundedRect(frame, 6, 6);
        const QSize symbol(14, 14);
        const QPixmap tv = ui::Icons::tinted(Symbol::tv, symbol, ui::Theme::tertiaryText(), 2);
        p.drawPixmap(QPointF(frame.center().x() - symbol.width() / 2.0, frame.center().y() - symbol.height() / 2.0), tv);
    });
    // A missing link and an empty one both end as no URL, so an empty string never becomes a QUrl.
    std::optional<QUrl> url;
    if (link && !link->isEmpty()) url = QUrl(*link);
    view->setUrl(url);
    return view;
}

// The body reads episode_ and phase_ rather than the parameters, which have been moved from by
// then. onCancel is kept as a member, while onActivate lives in the click connection.
EpisodeRowView::EpisodeRowView(EpisodeMeta episode, std::optional<Phase> phase, bool unreleased,
                               std::function<void()> onActivate, std::function<void()> onCancel,
                               double thumbWidth, double thumbHeight, QWidget* parent)
    : ui::ClickableWidget(parent), episode_(std::move(episode)), phase_(std::move(phase)),
      unreleased_(unreleased), onCancel_(std::move(onCancel)) {
    setFocusPolicy(Qt::NoFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 5, 6, 5);
    row->setSpacing(12);
    row->addWidget(thumbnail(episode_.thumbnail, QSize(int(thumbWidth), int(thumbHeight)), this));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = new QLabel(EpisodeRow::title(episode_), this);
    title_->setFont(ui::Theme::font(TextStyle::callout, QFont::Medium));
    subtitle_ = new QLabel(EpisodeRow::subtitle(episode_, unreleased_, episode_.releasedLabel()), this);
    subtitle_->setFont(ui::Theme::font(TextStyle::caption));
    ui::setTextColour(subtitle_, ui::Theme::secondaryText());
    // Plain text shows any markup in a title as typed instead of rendering it.
    for (QLabel* label : {title_, subtitle_}) {
        label->setTextFormat(Qt::PlainText);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); // one line, cut at the edge
    }
    // Equal stretches above and below keep the two lines vertically centred beside the thumbnail.
    texts->addStretch(1);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    texts->addStretch(1);
    row->addLayout(texts, 1);
    setAccessibleName(EpisodeRow::title(episode_));

    if (unreleased_) {
        // Dimmed, and nothing happens on it.
        setInert(true);
        auto* dim = new QGraphicsOpacityEffect(this);
        dim->setOpacity(0.55);
        setGraphicsEffect(dim);
        // Leaving here keeps trailing_, pill_, cancel_, spinner_ and mark_ null and drops
        // onActivate unconnected.
        return;
    }

    setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint the row when the pointer enters or leaves, which the hover tint in
    // paintEvent needs.
    setAttribute(Qt::WA_Hover);
    connect(this, &EpisodeRowView::clicked, this, [onActivate = std::move(onActivate)] {
        if (onActivate) onActivate();
    });
    trailing_ = new QWidget(this);
    // Holds a place at the edge even when no indicator is visible; a wider one takes its room from
    // the texts.
    trailing_->setMinimumWidth(24);
    auto* indicator = new QHBoxLayout(trailing_);
    indicator->setContentsMargins(0, 0, 0, 0);
    indicator->setSpacing(8);
    pill_ = new ui::PlexVerbPill(QStringLiteral("Watch"), trailing_);
    // The pill is only a picture of a button: clicks pass through it and reach the row.
    pill_->setAttribute(Qt::WA_TransparentForMouseEvents);
    indicator->addWidget(pill_);
    auto* cancel = new QToolButton(trailing_);
    cancel->setAutoRaise(true);
    cancel->setIcon(QIcon(ui::Icons::tinted(Symbol::xmarkCircleFill, QSize(14, 14), ui::Theme::secondaryText(), 2)));
    cancel->setIconSize(QSize(14, 14));
    cancel->setToolTip(QStringLiteral("Cancel"));
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    // The button consumes its own clicks, so cancelling does not also activate the row.
    connect(cancel, &QToolButton::clicked, this, [this] {
        if (onCancel_) onCancel_();
    });
    cancel_ = cancel;
    indicator->addWidget(cancel);
    spinner_ = new ui::BusyIndicator(14, trailing_);
    indicator->addWidget(spinner_);
    mark_ = new QLabel(trailing_);
    indicator->addWidget(mark_);
    row->addWidget(trailing_, 0, Qt::AlignVCenter);
    refreshIndicator();
}

QString EpisodeRowView::titleText() const {
    return title_->text();
}

QString EpisodeRowView::subtitleText() const {
    return subtitle_->text();
}

// An unreleased row still stores the phase but shows no change.
void EpisodeRowView::setPhase(std::optional<Phase> phase) {
    if (phase_ == phase) return;
    phase_ = std::move(phase);
    refreshIndicator();
}

void EpisodeRowView::setSelectedRow(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

// Runs from the constructor, from setPhase and from hoverChanged. Pill, spinner and mark exclude
// one another; the cancel button appears only together with the spinner.
void EpisodeRowView::refreshIndicator() {
    // The pointers used below are null on an unreleased row.
    if (unreleased_) return;
    setToolTip(ui::plainToolTip(EpisodeRow::tooltip(episode_, phase_)));
    const EpisodeRow::Indicator shown = indicator();
    pill_->setVisible(shown == EpisodeRow::Indicator::watchPill);
    cancel_->setVisible(shown == EpisodeRow::Indicator::progressWithCancel);
    spinner_->setVisible(shown == EpisodeRow::Indicator::progress ||
                         shown == EpisodeRow::Indicator::progressWithCancel);
    mark_->setVisible(shown == EpisodeRow::Indicator::ready || shown == EpisodeRow::Indicator::failed);
    // The pixmap is set only for the two states that show the mark; otherwise the old one stays in
    // the hidden label.
    if (shown == EpisodeRow::Indicator::ready)
        mark_->setPixmap(ui::Icons::tinted(Symbol::checkmarkCircleFill, QSize(16, 16), ui::statusGreen(), 2));
    else if (shown == EpisodeRow::Indicator::failed)
        mark_->setPixmap(
            ui::Icons::tinted(Symbol::exclamationmarkTriangleFill, QSize(16, 16), ui::Theme::accentColor(), 2));
}

void EpisodeRowView::paintEvent(QPaintEvent*) {
    if (!(isHovered() || selected_)) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Selection wins over hover: a row that is both gets the accent at 18 %, not the text colour
    // at 5 %.
    QColor fill = selected_ ? ui::Theme::accentColor() : ui::Theme::primaryText();
    fill.setAlphaF(selected_ ? 0.18 : 0.05);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
}

} // namespace qm::pickers
