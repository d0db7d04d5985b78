#include "ui/FocusRingButton.h"

#include "ui/Theme.h"

namespace qm::ui {

FocusRingButton::FocusRingButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    // The ring is a rim two pixels wide in place of the thin one, the padding giving back the pixel it
    // takes, so the button keeps its size and its text its place.
    setStyleSheet(Theme::borderedButtonStyle() +
                  QStringLiteral(" QPushButton:focus { border: 2px solid %1; padding: 3px 11px; }")
                      .arg(Theme::accentColor().name()));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // Outside a dialog a push button takes Enter only as an "auto default" one.
    setAutoDefault(true);
}

} // namespace qm::ui
