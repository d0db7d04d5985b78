/*
 * Builds and paints the details card, and runs the layer that puts it on screen. The layer's
 * refresh() answers each change of the hover state or of the model: it fades the card out when
 * there is no source to show, or else makes a card for the source if needed, places it by the
 * pointer and fades it in. A card's content is set once in its constructor, so the layer replaces
 * the card when the source or its failed mark differs.
 */
#include "pickers/SourceHoverCard.h"

#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "pickers/PickerWidgets.h"
#include "pickers/StreamPickerTexts.h"
#include "ui/Accessibility.h"
#include "ui/TextColour.h"
#include "ui/Theme.h"

namespace qm::pickers {

namespace {
constexpr int kShadow = 10; // room around the card for its shadow

QColor toneColour(pickerText::Tone tone) {
    switch (tone) {
    case pickerText::Tone::warning:
        return ui::warningOrange();
    case pickerText::Tone::secondary:
        return ui::Theme::secondaryText();
    case pickerText::Tone::good:
        return ui::statusGreen();
    }
    // A value matched by no case still gets a colour.
    return ui::Theme::secondaryText();
}
} // namespace

SourceHoverCard::SourceHoverCard(const StreamPickerProcessor::Choice& choice, bool failed, QWidget* parent)
    : QWidget(parent) {
    // The card may lie over cells; if it took the pointer, the cell beneath would get a leave and
    // the hover would end.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The widget is wider than the visible card by the shadow's room on both sides: 264 + 2 * 10 =
    // 284. place() works the margin back out of this width.
    setFixedWidth(kWidth + 2 * kShadow);
    auto* column = new QVBoxLayout(this);
    // Shadow room plus inner padding: 24 at the sides, 22 above and below.
    column->setContentsMargins(kShadow + 14, kShadow + 12, kShadow + 14, kShadow + 12);
    column->setSpacing(9);

    // Header: name and badge, then the summary line.
    auto* header = new QVBoxLayout;
    header->setSpacing(2);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    const auto name = pickerText::sourceName(choice.info);
    QFont nameFont = ui::Theme::systemFont(14, QFont::Bold);
    // Italics and the secondary colour set apart a name that sourceName() does not call plain.
    nameFont.setItalic(!name.plain);
    nameRow->addWidget(pickerLabel(name.text, nameFont, name.plain ? ui::Theme::primaryText() : ui::Theme::secondaryText(), this));
    if (const QString badge = pickerText::pictureBadge(choice.info); !badge.isEmpty()) {
        auto* b = pickerLabel(badge, ui::Theme::systemFont(10, QFont::Bold), ui::Theme::secondaryText(), this);
        b->setContentsMargins(5, 1, 5, 1);
        QColor fill = ui::Theme::secondaryText();
        fill.setAlphaF(0.14);
        b->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,%4); border-radius: 4px;")
                             .arg(fill.red())
                             .arg(fill.green())
                             .arg(fill.blue())
                             .arg(fill.alphaF()));
        nameRow->addWidget(b);
    }
    nameRow->addStretch();
    header->addLayout(nameRow);
    QFont figures = ui::Theme::systemFont(13);
    header->addWidget(pickerLabel(pickerText::cardSummary(choice), figures, ui::Theme::secondaryText(), this));
    column->addLayout(header);

    // Verdict.
    const pickerText::Verdict verdict = pickerText::verdict(choice, failed);
    auto* verdictRow = new QHBoxLayout;
    verdictRow->setSpacing(7);
    auto* dot = new QLabel(this);
    QPixmap dotPixmap(8, 8);
    // A new pixmap has undefined content, so it is cleared before the dot is drawn.
    dotPixmap.fill(Qt::transparent);
    {
        // The block ends the painter before the label takes the pixmap, which must not be copied
        // while it is painted on.
        QPainter p(&dotPixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(toneColour(verdict.tone));
        p.drawEllipse(QRectF(0, 0, 8, 8));
    }
    dot->setPixmap(dotPixmap);
    verdictRow->addWidget(dot);
    auto* verdictText = pickerLabel(verdict.text, ui::Theme::systemFont(13, QFont::DemiBold), toneColour(verdict.tone), this);
    verdictText->setWordWrap(true);
    verdictRow->addWidget(verdictText, 1);
    column->addLayout(verdictRow);

    // Facts.
    const auto facts = pickerText::cardFacts(choice);
    if (!facts.isEmpty()) {
        auto* table = new QGridLayout;
        table->setHorizontalSpacing(8);
        table->setVerticalSpacing(4);
        for (int i = 0; i < facts.size(); ++i) {
            auto* l = pickerLabel(facts[i].first, ui::Theme::systemFont(12), ui::Theme::secondaryText(), this);
            table->addWidget(l, i, 0, Qt::AlignLeft | Qt::AlignTop);
            auto* v = pickerLabel(facts[i].second, ui::Theme::systemFont(12), ui::Theme::primaryText(), this);
            v->setWordWrap(true);
            // Room for two lines: a line spacing of 15 gives 32, and longer values are cut there.
            v->setMaximumHeight(QFontMetrics(v->font()).lineSpacing() * 2 + 2);
            table->addWidget(v, i, 1);
        }
        table->setColumnStretch(1, 1);
        column->addLayout(table);
    }

    column->addWidget(hairline(this));

    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    auto* file = pickerLabel(pickerText::unbreakableName(choice.candidate.filename), mono, ui::Theme::secondaryText(), this);
    file->setWordWrap(true);
    file->setMaximumHeight(QFontMetrics(mono).lineSpacing() * 3 + 2);
    column->addWidget(file);
    // Gives the card its height now, because place() measures it before it is first shown.
    adjustSize();
}

void SourceHoverCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(kShadow, kShadow, -kShadow, -kShadow);
    // A soft shadow below the card, then the card and its hairline.
    for (int i = kShadow; i > 0; i -= 2) {
        // The rings go from 10 down to 2 in steps of 2 and lie over each other, so the shade grows
        // towards the card: the alpha is 0 at 10, 3 at 8 and 12 at 2.
        QColor shade(0, 0, 0, int(0.18 * 255 * (1.0 - double(i) / kShadow) / 3));
        p.setPen(Qt::NoPen);
        p.setBrush(shade);
        // Each ring sits 6 lower than the card. At 8 it would reach 14 below it, where there is
        // room for 10, so it is cut to the widget.
        p.drawRoundedRect(card.adjusted(-i, -i + 6, i, i + 6).intersected(QRectF(rect())), 10 + i, 10 + i);
    }
    QPainterPath shape;
    shape.addRoundedRect(card, 10, 10);
    QColor fill = ui::Theme::controlBackground();
    if (!ui::Accessibility::reduceTransparency()) fill.setAlphaF(0.96);
    p.fillPath(shape, fill);
    p.strokePath(shape, QPen(ui::Theme::separator(), 0.5));
}

SourceHoverLayer::SourceHoverLayer(StreamPickerModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    fadeAnimation_.setDuration(120);
    fadeAnimation_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&fadeAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        if (fade_) fade_->setOpacity(value.toDouble());
    });
    connect(&fadeAnimation_, &QVariantAnimation::finished, this, [this] {
        // A fade-in ends here as well, so the card is hidden only if the hover state no longer
        // wants it.
        if (card_ && !model_.hover().shown()) card_->hide();
    });
    connect(&model_.hover(), &SourceHover::changed, this, &SourceHoverLayer::refresh);
    connect(&model_, &StreamPickerModel::changed, this, &SourceHoverLayer::refresh);
}

void SourceHoverLayer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The placement depends on the layer's size, so a new size needs a new position.
    place();
}

void SourceHoverLayer::refresh() {
    const SourceHover& hover = model_.hover();
    const auto choice = hover.shown() ? model_.choice(hover.hovered()) : std::nullopt;
    if (!choice) {
        if (card_ && card_->isVisible()) {
            if (ui::Accessibility::reduceMotion()) {
                card_->hide();
            } else if (fadeAnimation_.state() != QAbstractAnimation::Running || fadeAnimation_.endValue().toDouble() != 0.0) {
                fadeAnimation_.stop();
                // Starts from the present opacity, so a card caught at 0.4 while fading in goes
                // down from 0.4 without a jump.
                fadeAnimation_.setStartValue(fade_ ? fade_->opacity() : 1.0);
                fadeAnimation_.setEndValue(0.0);
                fadeAnimation_.start();
            }
        }
        return;
    }
    const bool failed = model_.failed().contains(choice->id());
    const bool wasShown = card_ && card_->isVisible();
    if (!card_ || cardFor_ != choice->id() || cardFailed_ != failed) {
        // This deletes the card's opacity effect too, so fade_ dangles until it is set again just
        // below.
        delete card_;
        card_ = new SourceHoverCard(*choice, failed, this);
        fade_ = new QGraphicsOpacityEffect(card_);
        // A card that replaces a visible one starts opaque, since the fade-in below runs only for
        // a card that was not visible.
        fade_->setOpacity(wasShown || ui::Accessibility::reduceMotion() ? 1.0 : 0.0);
        card_->setGraphicsEffect(fade_);
        cardFor_ = choice->id();
        cardFailed_ = failed;
    }
    place();
    card_->show();
    card_->raise();
    if (!wasShown && !ui::Accessibility::reduceMotion()) {
        fadeAnimation_.stop();
        fadeAnimation_.setStartValue(fade_->opacity());
        fadeAnimation_.setEndValue(1.0);
        fadeAnimation_.start();
    } else if (fade_ && fadeAnimation_.state() == QAbstractAnimation::Running &&
               fadeAnimation_.endValue().toDouble() == 0.0) {
        fadeAnimation_.stop();
        fade_->setOpacity(1.0);
    }
}

void SourceHoverLayer::place() {
    if (!card_) return;
    // The card's frame holds its shadow's margin: place the visible card, then shift by the margin.
    const int margin = (card_->width() - SourceHoverCard::kWidth) / 2;
    const QSizeF visible(card_->width() - 2 * margin, card_->height() - 2 * margin);
    const QPointF at = pickerText::cardPlacement(model_.hover().pointer(), visible, QSizeF(size()));
    // A placement of (100, 50) moves the widget to (90, 40), which puts the visible card's corner
    // at (100, 50).
    card_->move(int(at.x()) - margin, int(at.y()) - margin);
}

} // namespace qm::pickers
