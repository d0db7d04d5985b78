#pragma once

#include <QBrush>
#include <QPainterPath>

class QPainter;

namespace qm::ui {

// The glass behind the floating chrome (pills, the date label, the walls' buttons): a translucent
// fill over whatever lies beneath, with a faint rim. With reduced transparency it is the opaque
// secondary background instead. `interactive` is accepted for the views that ask for the interactive
// variant; this desktop draws both alike.
namespace Glass {

QBrush fill(bool reduceTransparency);
// Fills `shape` with the glass; reduceTransparency is read from the user's setting.
void paint(QPainter& painter, const QPainterPath& shape, bool interactive = false);
// A capsule filling `rect` (the usual shape of the chrome).
QPainterPath capsule(const QRectF& rect);

} // namespace Glass

} // namespace qm::ui
