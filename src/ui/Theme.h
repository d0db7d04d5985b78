#pragma once

#include <QColor>
#include <QFont>

#include <array>

class QApplication;

namespace qm::ui {

// The program's one look: the accent colour, the dark palette the poster walls are made for, the text
// styles and the colours of the text hierarchy and the fills. Main thread.
namespace Theme {

// The accent as three floats (the walls hand it to their shaders), and as a colour made from them.
const std::array<float, 3>& accentRGB();
const QColor& accentColor();

// Fusion with the program's dark palette, the accent as the highlight, and the body font.
void applyAppearance(QApplication& app);

// Text styles, in pixels at 1x (one point of a desktop where a point is a pixel).
enum class TextStyle { title, title2, title3, headline, body, callout, caption };
QFont font(TextStyle style);
QFont font(TextStyle style, QFont::Weight weight);
// The system font at a size in pixels and a weight. Its digits are already of one width (the desktop
// fonts' figures are tabular), which the counters and times rely on.
QFont systemFont(double pixels, QFont::Weight weight = QFont::Normal);

// The text hierarchy and the fills over the window background.
QColor primaryText();
QColor secondaryText();
QColor tertiaryText();
QColor quaternaryText();
QColor quaternaryFill();
QColor separator();
QColor windowBackground();
QColor controlBackground();
QColor textBackground();

// A push button's style sheet for the bordered look of the views' secondary buttons ("Cancel",
// "Export Diagnostics…"): a quiet fill, a thin rim, rounded corners.
QString borderedButtonStyle();
// A label's style sheet for one line of status laid over a wall (what is loading, why it could not): the
// secondary text on a rounded plate of the window's background, so it reads over whatever is beneath.
QString statusLineStyle();

} // namespace Theme

} // namespace qm::ui
