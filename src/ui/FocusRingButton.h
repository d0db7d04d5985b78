#pragma once

#include <QPushButton>

namespace qm::ui {

// A bordered push button laid over a wall ("Try Again") that the keyboard reaches as it reaches the
// wall: a stop of the Tab chain (a click leaves the keys where they were), pressed by Enter as by Space,
// and ringed in the accent while it holds the keys, as the walls ring their focused poster.
class FocusRingButton : public QPushButton {
    Q_OBJECT
  public:
    explicit FocusRingButton(const QString& text, QWidget* parent = nullptr);
};

} // namespace qm::ui
