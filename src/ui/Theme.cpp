/*
 * Holds the dark colours, the accent and the text sizes in one place and hands them out as an
 * application palette, as single colours and fonts, and as style sheets. The palette and the
 * colour functions read the same constants, so widgets drawn by the style match those that paint
 * themselves. Fonts are derived from the application's current font, so only size and weight are
 * set here.
 */
#include "ui/Theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace qm::ui::Theme {

namespace {
const QColor kText(242, 242, 245);
const QColor kWindow(30, 30, 32);
const QColor kControl(44, 44, 47);
const QColor kTextBackground(22, 22, 24);

QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(float(alpha));
    return colour;
}

double pixelsOf(TextStyle style) {
    switch (style) {
    case TextStyle::title:
        return 22;
    case TextStyle::title2:
        return 17;
    case TextStyle::title3:
        return 15;
    case TextStyle::headline:
        return 13;
    case TextStyle::body:
        return 13;
    case TextStyle::callout:
        return 12;
    case TextStyle::caption:
        return 10;
    }
    // Reached only by a value outside the enumerators; it then gets the body size.
    return 13;
}
} // namespace

const std::array<float, 3>& accentRGB() {
    static const std::array<float, 3> rgb{0.90f, 0.62f, 0.00f};
    return rgb;
}

// Made from the floats of accentRGB, so the two forms cannot drift apart; in 8-bit terms it is
// about 230, 158, 0.
const QColor& accentColor() {
    static const QColor colour = QColor::fromRgbF(accentRGB()[0], accentRGB()[1], accentRGB()[2], 1.0f);
    return colour;
}

// Rounds to whole pixels, so 12.5 becomes 13, and never goes below 1, because Qt refuses a pixel
// size of zero or less.
QFont systemFont(double pixels, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(std::max(1, int(pixels + 0.5)));
    font.setWeight(weight);
    return font;
}

// Headline and body are both 13 px, so the heavier weight is what tells them apart.
QFont font(TextStyle style) {
    return font(style, style == TextStyle::headline ? QFont::DemiBold : QFont::Normal);
}

QFont font(TextStyle style, QFont::Weight weight) {
    return systemFont(pixelsOf(style), weight);
}

void applyAppearance(QApplication& app) {
    // The factory returns null when the style is not available; the current style then stays and
    // the palette is still applied.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
    QPalette palette;
    palette.setColor(QPalette::Window, kWindow);
    palette.setColor(QPalette::WindowText, kText);
    palette.setColor(QPalette::Base, kTextBackground);
    palette.setColor(QPalette::AlternateBase, kControl);
    palette.setColor(QPalette::Text, kText);
    palette.setColor(QPalette::Button, kControl);
    palette.setColor(QPalette::ButtonText, kText);
    palette.setColor(QPalette::ToolTipBase, kControl);
    palette.setColor(QPalette::ToolTipText, kText);
    palette.setColor(QPalette::PlaceholderText, withAlpha(kText, 0.35));
    palette.setColor(QPalette::Highlight, accentColor());
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, accentColor());
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Light, QColor(70, 70, 74));
    palette.setColor(QPalette::Midlight, QColor(56, 56, 60));
    palette.setColor(QPalette::Mid, QColor(40, 40, 44));
    palette.setColor(QPalette::Dark, QColor(16, 16, 18));
    palette.setColor(QPalette::Shadow, Qt::black);
    // Must come after the calls above: setColor without a group writes the role for every group
    // and would overwrite these disabled colours.
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, withAlpha(kText, 0.3));
    QApplication::setPalette(palette);
    app.setFont(systemFont(pixelsOf(TextStyle::body)));
}

QColor primaryText() {
    return kText;
}
// The lower ranks of text are the one text colour at falling opacity (0.62, 0.38, 0.22), so they
// blend with whatever lies beneath them.
QColor secondaryText() {
    return withAlpha(kText, 0.62);
}
QColor tertiaryText() {
    return withAlpha(kText, 0.38);
}
QColor quaternaryText() {
    return withAlpha(kText, 0.22);
}
QColor quaternaryFill() {
    return withAlpha(Qt::white, 0.10);
}
QColor separator() {
    return withAlpha(Qt::white, 0.13);
}
QColor windowBackground() {
    return kWindow;
}
QColor controlBackground() {
    return kControl;
}
QColor textBackground() {
    return kTextBackground;
}

// The colours are written with their alpha, as in #21ffffff for the separator; the default name()
// would drop it and turn the faint fills solid white. The rim colour %1 also serves as the pressed
// background.
QString borderedButtonStyle() {
    return QStringLiteral("QPushButton { padding: 4px 12px; border-radius: 6px; border: 1px solid %1;"
                          " background: %2; color: %3; }"
                          " QPushButton:pressed { background: %1; }"
                          " QPushButton:disabled { color: %4; }")
        .arg(separator().name(QColor::HexArgb), quaternaryFill().name(QColor::HexArgb),
             primaryText().name(QColor::HexArgb), tertiaryText().name(QColor::HexArgb));
}

QString statusLineStyle() {
    QColor plate = windowBackground();
    // Nearly opaque: 8 % of what is underneath still shows through.
    plate.setAlphaF(0.92f);
    return QStringLiteral("QLabel { padding: 4px 14px; border-radius: 12px; background: %1; color: %2; }")
        .arg(plate.name(QColor::HexArgb), secondaryText().name(QColor::HexArgb));
}

} // namespace qm::ui::Theme
