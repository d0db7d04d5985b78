/*
 * Draws the settings controls from the theme's colours and assembles their rows. The on/off row
 * holds a switch whose own checked state is the row's only record: a click flips it and the row
 * passes the change on through its signal, while a value set from code moves the knob silently.
 * The usage bar keeps a clamped fraction and repaints when it changes. The card hands out the
 * layout inside its painted box, so callers fill it after construction.
 */
#include "settings/SettingsControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/TextColour.h"
#include "ui/Theme.h"

namespace qm::settings {

using ui::Theme::TextStyle;

// ---- Switch

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    // Without this a click would neither flip isChecked() nor emit toggled, which SettingToggle
    // passes on.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The one-pixel inset leaves room for the outer half of the focus stroke. At the hinted 38 by
    // 22 the track is 36 by 20.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double r = track.height() / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? ui::Theme::accentColor() : ui::Theme::quaternaryFill().lighter(160));
    p.drawRoundedRect(track, r, r);
    // The knob keeps a gap of 2 inside the track: at the hinted size it is 16 across, with its
    // left edge at 3 when off and 19 when on.
    const double knob = track.height() - 4;
    const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    p.setBrush(isEnabled() ? QColor(Qt::white) : QColor(200, 200, 200));
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        p.setPen(QPen(ui::Theme::accentColor().lighter(130), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track, r, r);
    }
}

// ---- SettingToggle

SettingToggle::SettingToggle(const QString& title, const QString& detail, bool on, QWidget* parent)
    : QWidget(parent), switch_(new Switch(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = new QLabel(title, this);
    titleLabel->setWordWrap(true);
    auto* detailLabel = new QLabel(detail, this);
    detailLabel->setWordWrap(true);
    detailLabel->setFont(ui::Theme::font(TextStyle::callout));
    ui::setTextColour(detailLabel, ui::Theme::secondaryText());
    texts->addWidget(titleLabel);
    texts->addWidget(detailLabel);
    row->addLayout(texts, 1);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    // Only the switch shows; assistive technology hears the setting's name (not the detail).
    switch_->setAccessibleName(title);
    // Set before the connection below, so the starting value is not reported as a flip.
    switch_->setChecked(on);
    connect(switch_, &QAbstractButton::toggled, this, &SettingToggle::toggled);
}

bool SettingToggle::isOn() const {
    return switch_->isChecked();
}

// Signals are blocked during the change, so `toggled` stays silent and a value arriving from
// elsewhere is not sent back as the user's choice.
void SettingToggle::setOn(bool on) {
    if (switch_->isChecked() == on) return;
    const QSignalBlocker quiet(switch_);
    switch_->setChecked(on);
    switch_->update();
}

// ---- UsageBar

UsageBar::UsageBar(QColor colour, QWidget* parent) : QWidget(parent), colour_(std::move(colour)) {
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void UsageBar::setFraction(double fraction) {
    // Written so that NaN fails the comparison and becomes 0, as negative values do.
    const double value = fraction > 0 ? std::min(fraction, 1.0) : 0.0;
    if (value == fraction_) return;
    fraction_ = value;
    update();
}

void UsageBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF track(rect());
    const double r = track.height() / 2;
    p.setBrush(ui::Theme::quaternaryFill());
    p.drawRoundedRect(track, r, r);
    if (fraction_ <= 0) return;
    p.setBrush(colour_);
    p.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * fraction_, track.height()), r, r);
}

// ---- Card

namespace {
class CardBox : public QFrame {
  public:
    using QFrame::QFrame;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Half a pixel in on each side keeps the one-pixel outline wholly inside the widget.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setBrush(ui::Theme::controlBackground());
        p.setPen(QPen(ui::Theme::separator(), 1));
        p.drawRoundedRect(box, 10, 10);
    }
};
} // namespace

Card::Card(const QString& title, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* heading = new QLabel(title, this);
    heading->setFont(ui::Theme::font(TextStyle::headline));
    column->addWidget(heading);
    auto* box = new CardBox(this);
    // The layout belongs to the box, so widgets added through body() become the box's children and
    // sit on its background.
    body_ = new QVBoxLayout(box);
    body_->setContentsMargins(16, 16, 16, 16);
    column->addWidget(box);
}

// The holder owns both labels; the out pointers are valid only as long as it lives. Icon and text
// start empty for the caller to fill.
QWidget* symbolLabel(QWidget*& iconOut, QLabel*& textOut, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(holder);
    icon->setFixedSize(16, 16);
    auto* text = new QLabel(holder);
    text->setTextFormat(Qt::PlainText); // status lines name the user's server
    text->setWordWrap(true);
    // Keeps the icon beside the first line when the text wraps.
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(text, 1);
    iconOut = icon;
    textOut = text;
    return holder;
}

} // namespace qm::settings
